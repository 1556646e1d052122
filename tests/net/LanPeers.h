#pragma once
// Helpers of the LAN and lobby tests: a bare UDP socket on 127.0.0.1 that plays another engine or
// the lobby server, and a free UDP port for a test's own LAN listener.
#include <enet/enet.h>

#include <chrono>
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

} // namespace nettest
