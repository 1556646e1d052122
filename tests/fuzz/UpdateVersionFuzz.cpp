// libFuzzer target: any bytes as an offered and a running version (split at the first line feed).
// Newer is never true both ways, nor for a version against itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dist/Update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string offered = text.substr(0, split);
    const std::string running = split == std::string::npos ? std::string() : text.substr(split + 1);
    kx::update::ParseVersion(offered);
    if (kx::update::VersionNewer(offered, running) && kx::update::VersionNewer(running, offered)) __builtin_trap();
    if (kx::update::VersionNewer(offered, offered)) __builtin_trap();
    return 0;
}
