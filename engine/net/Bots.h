#pragma once
// Network-only bot clients run in this process instead of the engine (--bots N).
#include "core/AppOptions.h"

namespace kx {

// Returns the process exit code: 1 when no --join address was given.
int RunBots(const AppOptions& options);

} // namespace kx
