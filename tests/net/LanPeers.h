#pragma once
// Helpers of the LAN and lobby tests: a bare UDP socket on 127.0.0.1 that plays another engine or
// the lobby server, and a free UDP port for a test's own LAN listener.
#include <enet/enet.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace nettest {

inline ENetAddress Loopback(int port) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    return address;
}

// One datagram received by a bare socket.
struct Datagram {
    ENetAddress from{};
    std::string bytes;
    // The JSON after a prefix of that many bytes; null when it doesn't parse.
    nlohmann::json Json(size_t prefix) const {
        if (bytes.size() < prefix) return nullptr;
        return nlohmann::json::parse(bytes.begin() + static_cast<long>(prefix), bytes.end(), nullptr, false);
    }
};

class UdpEnd {
public:
    // Bound to 127.0.0.1 at the port (0: one the system picks).
    explicit UdpEnd(int port = 0, bool reuse = false) {
        socket_ = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        if (reuse) enet_socket_set_option(socket_, ENET_SOCKOPT_REUSEADDR, 1);
        enet_socket_set_option(socket_, ENET_SOCKOPT_NONBLOCK, 1);
        ENetAddress at = Loopback(port);
        bound_ = enet_socket_bind(socket_, &at) == 0;
        ENetAddress got{};
        if (bound_ && enet_socket_get_address(socket_, &got) == 0) port_ = got.port;
    }
    UdpEnd(const UdpEnd&) = delete;
    ~UdpEnd() { enet_socket_destroy(socket_); }
    bool Bound() const { return bound_; }
    int Port() const { return port_; }
    void Send(int to, const std::string& text) const { SendTo(Loopback(to), text); }
    void SendTo(const ENetAddress& to, const std::string& text) const {
        ENetBuffer buffer;
        buffer.data = const_cast<char*>(text.data());
        buffer.dataLength = text.size();
        enet_socket_send(socket_, &to, &buffer, 1);
    }
    // Every datagram waiting now.
    std::vector<Datagram> Drain() {
        std::vector<Datagram> got;
        char buffer[4096];
        for (;;) {
            ENetBuffer into;
            into.data = buffer;
            into.dataLength = sizeof buffer;
            Datagram d;
            const int n = enet_socket_receive(socket_, &d.from, &into, 1);
            if (n <= 0) break;
            d.bytes.assign(buffer, static_cast<size_t>(n));
            got.push_back(std::move(d));
        }
        return got;
    }

private:
    ENetSocket socket_ = ENET_SOCKET_NULL;
    bool bound_ = false;
    int port_ = 0;
};

// A UDP port nobody on 127.0.0.1 holds at this moment.
inline int FreeUdpPort() {
    UdpEnd probe;
    return probe.Port();
}

// Calls the step until the condition holds (true) or five seconds passed (false).
inline bool Within5s(const std::function<void()>& step, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The stand-in lobby server of tools/ run as a process of its own on 127.0.0.1 with ports the
// system picks; stopped (by its id) when the object goes.
class StandinLobby {
public:
    explicit StandinLobby(const std::vector<std::string>& options = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<std::string> args = {"python3", std::string(KX_SOURCE_DIR) + "/tools/lobby_standin.py",
                                             "--port", "0", "--relay-port", "0"};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* read = ::fdopen(out[0], "r");
        char line[256] = {};
        if (read && std::fgets(line, sizeof line, read)) std::sscanf(line, "lobby 127.0.0.1:%d relay %d", &port_, &relay_);
        if (read) std::fclose(read);
    }
    StandinLobby(const StandinLobby&) = delete;
    ~StandinLobby() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int Port() const { return port_; }
    int RelayPort() const { return relay_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int relay_ = 0;
};

} // namespace nettest
