#include "net/Bots.h"

#include "core/Log.h"

namespace kx {

int RunBots(const AppOptions& options) {
    if (options.join_address.empty()) {
        Log(LogLevel::Error, "--bots needs --join address[:port]");
        return 1;
    }
    Log(LogLevel::Error, "Multiplayer: network bots are not available in this build (%d for %s:%d)",
        options.bots, options.join_address.c_str(), options.join_port);
    return 1;
}

} // namespace kx
