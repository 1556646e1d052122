#pragma once
// The modelling tool's end of a live link, for the tests: a loopback connection that sends lines
// and raw bytes and reads what the engine answers, and a server listening on a port of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/LiveLink.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "platform/Sockets.h"
#include "scene/Scene.h"

namespace kx::test {

// A loopback port nobody listens on now.
inline int FreeTcpPort() {
    const platform::SocketHandle s = platform::ListenOnLoopback(0, 1, nullptr);
    const int port = platform::LocalPort(s);
    platform::CloseSocket(s);
    return port;
}

class LivePeer {
public:
    explicit LivePeer(int port) : socket(platform::ConnectToLoopback(port)) { platform::SetNoDelay(socket); }
    ~LivePeer() { Close(); }
    LivePeer(const LivePeer&) = delete;
    LivePeer& operator=(const LivePeer&) = delete;

    void Send(const std::string& bytes) const {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const long long n = platform::SendSome(socket, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0) << "the engine's end went away";
            at += static_cast<std::size_t>(n);
        }
    }
    void SendLine(const nlohmann::json& message) const { Send(message.dump() + "\n"); }
    void SendLine(const std::string& line) const { Send(line + "\n"); }
    void SendLine(const char* line) const { Send(std::string(line) + "\n"); }
    // A blob header and its raw bytes.
    void SendChunk(const std::string& id, uint64_t total, uint64_t offset, const std::string& bytes) const {
        SendLine(nlohmann::json{{"op", "blob"}, {"id", id}, {"total", total}, {"offset", offset}, {"bytes", bytes.size()}});
        Send(bytes);
    }
    // Whatever has come, without waiting; false once the engine closed the connection.
    bool Drain() {
        char buffer[65536];
        for (;;) {
            std::size_t count = 0;
            switch (platform::ReceiveWithoutWaiting(socket, buffer, sizeof buffer, &count)) {
            case platform::ReceiveStatus::Data: received.append(buffer, count); break;
            case platform::ReceiveStatus::WouldBlock: return true;
            default: return false;
            }
        }
    }
    // The complete lines that came, taken.
    std::vector<std::string> Lines() {
        Drain();
        std::vector<std::string> lines;
        for (std::size_t nl = received.find('\n'); nl != std::string::npos; nl = received.find('\n')) {
            lines.push_back(received.substr(0, nl));
            received.erase(0, nl + 1);
        }
        return lines;
    }
    void Close() {
        platform::CloseSocket(socket);
        socket = platform::kInvalidSocket;
    }

    platform::SocketHandle socket;
    std::string received;
};

// A server on a free port with a scene and a physics world to poll with.
struct LiveLinkRig {
    LiveLinkRig() {
        port = FreeTcpPort();
        ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
        listening = server.Listen();
    }
    // A frame's poll, and more while the server stopped at its budget: the tests that call it look
    // at what a whole send does, whatever a machine's speed makes of one frame's 2 ms.
    int Poll() {
        int applied = server.Poll(scene, physics);
        for (int i = 0; i < 10000 && server.StoppedAtBudget(); ++i) applied += server.Poll(scene, physics);
        return applied;
    }
    // One frame's poll alone.
    int PollOnce() { return server.Poll(scene, physics); }

    Scene scene;
    PhysicsWorld physics;
    Navigation navigation;
    LiveLinkServer server;
    int port = 0;
    bool listening = false;
};

} // namespace kx::test
