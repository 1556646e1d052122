#pragma once
// The engine's one logging function. Level words are exactly "info ", "warn " and "error".
#include <filesystem>
#include <string>

namespace kx {

void Log(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kx
