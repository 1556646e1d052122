#pragma once
// The Lua debugger's server (Debug Adapter Protocol over loopback TCP). The script host hands
// it every chunk it loads, the scripts' printed lines and the level's Lua state; the protocol
// and its requests aren't in the engine yet, so those calls keep nothing.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct lua_State;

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

    // The message handler of protected calls while the debugger is attached: the message with
    // a stack traceback.
    static int OnLuaError(lua_State* L);
    // The level's Lua state, from its scripts' start to their stop.
    void Attach(lua_State* L);
    void Detach();
    // A chunk the host loaded (name, its file's absolute UTF-8 path or "", the source).
    void RegisterChunk(const std::string& chunk, const std::string& path, const std::string& source);
    // Text for the front end's output view ("stdout" for print).
    void SendOutput(const std::string& text, const std::string& category);
    // The per-frame poll of the script update.
    void Poll();
    // The script whose callback runs now.
    void SetCurrentCall(const std::string& who);

    // How the variables view shows engine values (set by the host when its scripts start).
    std::function<std::string(lua_State*, int)> describe_userdata;
    std::function<bool(lua_State*, int)> inspect_userdata;

    int port = 0;

private:
    std::atomic<bool> stop_{false};
    int listen_socket_ = -1;
    int client_socket_ = -1;
    std::thread thread_;
    lua_State* state_ = nullptr;
};

} // namespace kx
