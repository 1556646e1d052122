#pragma once
// The two JSON forms that carry a player's look on the wire: the look clips object ("lookclips")
// and the morph weights object ("morphs"). Both come from other machines, so reading clamps every
// number and ignores what it doesn't know.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// The clip names a script chose for a body: by role (idle, walk, run, sprint, crouch,
// crouch_walk, jump, fly), the speeds by gait (walk, run, sprint), the sprint threshold and the
// scale.
struct BodyClipMap {
    std::map<std::string, std::string> clips;
    std::map<std::string, float> speeds;
    float sprint_from = 0.0f;
    float scale = 1.0f;

    bool operator==(const BodyClipMap&) const = default;
};

// The number clamped to low..high; a value that isn't a number, or isn't finite, reads as low.
float ClampFinite(const nlohmann::json& number, float low, float high);

// A look clips object: only the eight roles (names of at most 64 bytes), speeds only for walk, run
// and sprint (0.3..100), "sprint_from" (0..200) and "scale" (0.05..20); anything else is ignored.
BodyClipMap ReadLookClips(const nlohmann::json& value);
// Each member only when it differs from the empty map's: the empty map writes {}.
nlohmann::json WriteLookClips(const BodyClipMap& map);

// Morph weights in key order: names of at most 32 bytes, at most 32 weights, each clamped to
// -1..1 (0 when it isn't finite); a value that isn't an object gives none.
std::map<std::string, float> ReadMorphs(const nlohmann::json& value);
nlohmann::json WriteMorphs(const std::map<std::string, float>& weights);

} // namespace kx
