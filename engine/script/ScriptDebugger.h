#pragma once
// The Lua debugger's server (Debug Adapter Protocol over loopback TCP).
#include <atomic>
#include <thread>

namespace kx {

class ScriptDebugger {
public:
    ScriptDebugger() = default;
    // Stops the server, closes both sockets and joins its thread.
    ~ScriptDebugger();
    ScriptDebugger(const ScriptDebugger&) = delete;
    ScriptDebugger& operator=(const ScriptDebugger&) = delete;

    void Stop();
    bool Listening() const { return listen_socket_ >= 0; }

    int port = 0;

private:
    std::atomic<bool> stop_{false};
    int listen_socket_ = -1;
    int client_socket_ = -1;
    std::thread thread_;
};

} // namespace kx
