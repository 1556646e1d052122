#pragma once
// The live link's loopback TCP server for edits sent from the modelling tool.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

class LiveLinkServer {
public:
    static constexpr int kInvalidSocket = -1;

    LiveLinkServer() = default;
    ~LiveLinkServer() { Stop(); }
    LiveLinkServer(const LiveLinkServer&) = delete;
    LiveLinkServer& operator=(const LiveLinkServer&) = delete;

    // Closes every socket and ends the socket library's use.
    void Stop();
    bool Listening() const { return listen_socket != kInvalidSocket; }

    int listen_socket = kInvalidSocket;
    std::vector<int> clients;
    int32_t next_id = 1;
    uint16_t port = 0;
    uint64_t bytes_received = 0;
    bool level_changed = false;
    std::string level_name;
    int32_t edits_applied = 0;
};

} // namespace kx
