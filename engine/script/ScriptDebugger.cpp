#include "script/ScriptDebugger.h"

#include "script/LuaBinding.h"

namespace kx {

ScriptDebugger::~ScriptDebugger() { Stop(); }

void ScriptDebugger::Stop() {
    stop_ = true;
    // The server opens no socket yet (the debugger's protocol is not in the engine), so
    // there is nothing to close; the thread is joined when one runs.
    client_socket_ = -1;
    listen_socket_ = -1;
    if (thread_.joinable()) thread_.join();
}

int ScriptDebugger::OnLuaError(lua_State* L) { return lua::TracebackHandler(L); }

void ScriptDebugger::Attach(lua_State* L) { state_ = L; }

void ScriptDebugger::Detach() { state_ = nullptr; }

// Breakpoints find chunks by their files once the protocol is served; nothing keeps them yet.
void ScriptDebugger::RegisterChunk(const std::string&, const std::string&, const std::string&) {}

void ScriptDebugger::SendOutput(const std::string&, const std::string&) {}

void ScriptDebugger::Poll() {}

void ScriptDebugger::SetCurrentCall(const std::string&) {}

} // namespace kx
