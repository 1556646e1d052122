#pragma once
// Multiplayer: hosting and joining, game messages and state snapshots.
#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class Network {
public:
    struct Impl;

    static constexpr uint16_t kDefaultPort = 27960;

    Network();
    // Destroys the private state, then the address text.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool Connected() const;

    uint16_t port = kDefaultPort;
    // The session's two timing values (seconds); the multiplayer layer gives them their
    // figures when it sets up a host.
    float snapshot_interval = 0.0f;
    float timeout = 0.0f;
    std::string address;

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// Whether the transport library has been started in this process.
bool NetworkTransportStarted();

} // namespace kx
