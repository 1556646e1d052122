#include "script/ScriptDebugger.h"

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

} // namespace kx
