#pragma once
// The running executable's build identity, for the version line and crash reports.
#include <string>

namespace kx {

// The executable's GNU build-id as upper-case hex text, or empty when it carries none.
std::string BuildId();

} // namespace kx
