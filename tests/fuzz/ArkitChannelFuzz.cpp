// libFuzzer target: any bytes as a morph-target, column or script name. The channels it names
// are within 0..51, each once, and every one mirrors and names back.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "gameplay/ArkitChannels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    std::set<std::int32_t> seen;
    for (const std::int32_t c : kx::ArkitChannelIndex(name)) {
        if (c < 0 || c >= kx::kArkitChannelCount || !seen.insert(c).second) __builtin_trap();
        if (kx::MirrorArkitChannel(kx::MirrorArkitChannel(c)) != c) __builtin_trap();
        if (*kx::ArkitChannelName(c) == '\0') __builtin_trap();
    }
    return 0;
}
