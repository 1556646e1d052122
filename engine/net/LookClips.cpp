// Reading and writing the look clips and morph weights objects.
#include "net/LookClips.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace kx {

namespace {

constexpr size_t kClipNameBytes = 64;
constexpr size_t kMorphNameBytes = 32;
constexpr size_t kMaxMorphs = 32;
constexpr const char* kRoles[] = {"idle", "walk", "run", "sprint", "crouch", "crouch_walk", "jump", "fly"};
constexpr const char* kGaits[] = {"walk", "run", "sprint"};

// Walks the known roles and not the object's own keys, so the map holds at most eight names
// however large the object is.
void ReadRoleClips(const nlohmann::json& clips, BodyClipMap& map) {
    if (!clips.is_object()) return;
    for (const char* role : kRoles) {
        const auto it = clips.find(role);
        // A name that is too long is dropped, not cut, since a shortened one would name another
        // clip.
        if (it != clips.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kClipNameBytes)
            map.clips[role] = it->get<std::string>();
    }
}

void ReadGaitSpeeds(const nlohmann::json& speeds, BodyClipMap& map) {
    if (!speeds.is_object()) return;
    for (const char* gait : kGaits) {
        const auto it = speeds.find(gait);
        // The type is tested here as well because ClampFinite would turn text into 0.3, whereas a
        // gait without a number has to stay out of the map.
        if (it != speeds.end() && it->is_number()) map.speeds[gait] = ClampFinite(*it, 0.3f, 100.0f);
    }
}

} // namespace

// Clamps as a double before narrowing, so a value too large for a float still lands on the limit:
// 1e300 within 0.3 to 100 gives 100.
float ClampFinite(const nlohmann::json& number, float low, float high) {
    if (!number.is_number()) return low;
    const double value = number.get<double>();
    if (!std::isfinite(value)) return low;
    return static_cast<float>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

BodyClipMap ReadLookClips(const nlohmann::json& value) {
    BodyClipMap map;
    if (!value.is_object()) return map;
    if (const auto clips = value.find("clips"); clips != value.end()) ReadRoleClips(*clips, map);
    if (const auto speeds = value.find("speeds"); speeds != value.end()) ReadGaitSpeeds(*speeds, map);
    if (const auto from = value.find("sprint_from"); from != value.end() && from->is_number())
        map.sprint_from = ClampFinite(*from, 0.0f, 200.0f);
    // Text under "scale" keeps the default 1; without the type test it would shrink the body to
    // 0.05.
    if (const auto scale = value.find("scale"); scale != value.end() && scale->is_number())
        map.scale = ClampFinite(*scale, 0.05f, 20.0f);
    return map;
}

// What is left out here is what ReadLookClips fills in by itself, so the defaults in BodyClipMap
// and these tests must change together.
nlohmann::json WriteLookClips(const BodyClipMap& map) {
    nlohmann::json out = nlohmann::json::object();
    if (!map.clips.empty()) out["clips"] = map.clips;
    if (!map.speeds.empty()) out["speeds"] = map.speeds;
    if (map.sprint_from > 0.0f) out["sprint_from"] = map.sprint_from;
    if (map.scale != 1.0f) out["scale"] = map.scale;
    return out;
}

std::map<std::string, float> ReadMorphs(const nlohmann::json& value) {
    std::map<std::string, float> weights;
    if (!value.is_object()) return weights;
    // nlohmann's objects iterate in key order, the order the weights are taken in.
    for (const auto& [name, weight] : value.items()) {
        // Counts the weights accepted so far, so skipped entries don't use up the limit.
        if (weights.size() >= kMaxMorphs) break;
        if (!weight.is_number() || name.size() > kMorphNameBytes) continue;
        const double w = weight.get<double>();
        weights[name] = std::isfinite(w) ? static_cast<float>(std::clamp(w, -1.0, 1.0)) : 0.0f;
    }
    return weights;
}

nlohmann::json WriteMorphs(const std::map<std::string, float>& weights) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, weight] : weights) out[name] = weight;
    return out;
}

} // namespace kx
