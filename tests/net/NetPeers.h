#pragma once
// Helpers of the network's tests: Network objects stepped together on 127.0.0.1, and a bare ENet
// end (a client or a host) that the test drives itself to see the wire as another engine would.
#include <enet/enet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/NetworkImpl.h"

namespace nettest {

// Steps every network until the condition holds (true) or five seconds passed (false).
inline bool StepUntil(std::initializer_list<kx::Network*> nets, const std::function<bool()>& done, float dt = 0.016f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        for (kx::Network* n : nets) n->Update(dt, {});
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The port a hosting network listens on.
inline int PortOf(kx::Network& net) { return net.impl().host ? net.impl().host->address.port : 0; }

// Hosts on a port the system picks; the port, or 0 when hosting failed.
inline int HostAnywhere(kx::Network& net, int max_players = 8) {
    return net.Host(0, max_players) ? PortOf(net) : 0;
}

struct Packet {
    int channel = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> bytes;
    // The JSON of a kind-0 packet, else null.
    nlohmann::json Json() const {
        if (bytes.empty() || bytes[0] != 0) return nullptr;
        return nlohmann::json::parse(bytes.begin() + 1, bytes.end(), nullptr, false);
    }
};

// One bare ENet end with one peer of interest.
class RawEnd {
public:
    // A client connected (once serviced) to 127.0.0.1:port.
    static RawEnd Client(int port) {
        RawEnd end(enet_host_create(nullptr, 1, 3, 0, 0));
        ENetAddress to{};
        enet_address_set_host_ip(&to, "127.0.0.1");
        to.port = static_cast<enet_uint16>(port);
        end.peer = enet_host_connect(end.host, &to, 3, 0);
        return end;
    }
    // A host on a free port of 127.0.0.1.
    static RawEnd Host() {
        ENetAddress at{};
        enet_address_set_host_ip(&at, "127.0.0.1");
        at.port = 0;
        return RawEnd(enet_host_create(&at, 4, 3, 0, 0));
    }
    RawEnd(RawEnd&& other) noexcept
        : host(other.host), peer(other.peer), connected(other.connected), disconnected(other.disconnected),
          received(std::move(other.received)) {
        other.host = nullptr;
    }
    RawEnd(const RawEnd&) = delete;
    ~RawEnd() {
        if (host) enet_host_destroy(host);
    }

    // Services ENet once, keeping what arrived.
    void Service() {
        ENetEvent e;
        while (host && enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) {
                peer = e.peer;
                connected = true;
            } else if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
                disconnected = true;
            } else if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                received.push_back({e.channelID, e.packet->flags,
                                    std::vector<uint8_t>(e.packet->data, e.packet->data + e.packet->dataLength)});
                enet_packet_destroy(e.packet);
            }
        }
    }
    // The first received JSON message of the type; null when none came.
    nlohmann::json Message(const std::string& type) const {
        for (const Packet& p : received) {
            const nlohmann::json j = p.Json();
            if (j.is_object() && j.value("t", "") == type) return j;
        }
        return nullptr;
    }
    void SendBytes(const std::vector<uint8_t>& bytes, int channel = 0, uint32_t flags = ENET_PACKET_FLAG_RELIABLE) {
        enet_peer_send(peer, static_cast<enet_uint8>(channel), enet_packet_create(bytes.data(), bytes.size(), flags));
        enet_host_flush(host);
    }
    void SendText(const std::string& text) {
        std::vector<uint8_t> bytes{0};
        bytes.insert(bytes.end(), text.begin(), text.end());
        SendBytes(bytes);
    }
    void SendJson(const nlohmann::json& message) { SendText(message.dump()); }

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    bool connected = false;
    bool disconnected = false;
    std::vector<Packet> received;
    int Port() const { return host ? host->address.port : 0; }

private:
    explicit RawEnd(ENetHost* made) : host(made) {}
};

// Steps the networks and services the raw ends until the condition holds or five seconds pass.
inline bool StepAll(std::initializer_list<kx::Network*> nets, std::initializer_list<RawEnd*> ends,
                    const std::function<bool()>& done, float dt = 0.016f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        for (kx::Network* n : nets) n->Update(dt, {});
        for (RawEnd* e : ends) e->Service();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

} // namespace nettest
