// libFuzzer target: any text as the look clips, morphs and tether members another machine sends.
// Whatever it holds, what is read stays within the limits the readers promise, and reading what
// they write gives the same values back.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "net/LookClips.h"
#include "net/NetworkImpl.h"

namespace {

void CheckLookClips(const nlohmann::json& value) {
    const kx::BodyClipMap map = kx::ReadLookClips(value);
    if (map.clips.size() > 8 || map.speeds.size() > 3) __builtin_trap();
    for (const auto& [role, clip] : map.clips)
        if (clip.size() > 64) __builtin_trap();
    for (const auto& [gait, speed] : map.speeds)
        if (!(speed >= 0.3f && speed <= 100.0f)) __builtin_trap();
    if (!(map.sprint_from >= 0.0f && map.sprint_from <= 200.0f) || !(map.scale >= 0.05f && map.scale <= 20.0f))
        __builtin_trap();
    if (!(kx::ReadLookClips(kx::WriteLookClips(map)) == map)) __builtin_trap();
}

void CheckMorphs(const nlohmann::json& value) {
    const std::map<std::string, float> weights = kx::ReadMorphs(value);
    if (weights.size() > 32) __builtin_trap();
    for (const auto& [name, weight] : weights)
        if (name.size() > 32 || !(weight >= -1.0f && weight <= 1.0f)) __builtin_trap();
    if (kx::ReadMorphs(kx::WriteMorphs(weights)) != weights) __builtin_trap();
}

void CheckTether(const nlohmann::json& value) {
    const kx::Network::Tether tether = kx::ReadTether(value);
    if (!(tether.length >= 0.1f && tether.length <= 1000.0f)) __builtin_trap();
    const kx::Network::Tether back = kx::ReadTether(kx::WriteTether(tether));
    if (back.on != tether.on || back.length != tether.length) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json value = kx::net::ParsePeerJson(reinterpret_cast<const char*>(data), size);
    if (value.is_discarded()) return 0;
    CheckLookClips(value);
    CheckLookClips(value.is_object() && value.contains("lookclips") ? value["lookclips"] : value);
    CheckMorphs(value);
    CheckTether(value);
    return 0;
}
