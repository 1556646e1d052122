// libFuzzer target: any bytes as an installed version and a range (split at the first line
// feed), through the version tests. They must finish in time linear in the texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dist/Mods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string actual = text.substr(0, split);
    const std::string range = split == std::string::npos ? std::string() : text.substr(split + 1);
    kx::VersionSatisfies(actual, range);
    kx::VersionSatisfies(range, actual);
    const int order = kx::CompareVersions(actual, range);
    if (order != -kx::CompareVersions(range, actual)) __builtin_trap();
    kx::ParseVersion(range);
    return 0;
}
