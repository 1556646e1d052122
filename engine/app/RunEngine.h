#pragma once
// Builds the application object, runs it with the options and returns its exit code.
#include "base/AppOptions.h"

namespace kx {

int RunApplication(const AppOptions& options);

} // namespace kx
