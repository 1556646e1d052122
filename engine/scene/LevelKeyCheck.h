#pragma once
// What one glTF load tells the game maker about the engine keys it doesn't understand. The
// loader reads every key forgivingly (a key it doesn't know, or a value it can't use, takes the
// default); this check says so, one warning a mistake:
//  - a "kx_" key the engine doesn't read in that place, with the nearest key it does read
//    (once per key a load);
//  - a value of the wrong type, or a word outside an enumerated key's words, with the value
//    the engine uses instead (once per key and value a load);
//  - a kx_script that holds a path to a .lua file instead of the script's text;
//  - a number no level means (not finite, or past a million), with the number of the key's
//    range used instead (once per key and value);
//  - lamp strengths in the physical units of Blender's default glTF export (once a load, when
//    every lamp of a kind has them).
// Main thread only, like the load.
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "scene/LevelKeys.h"

namespace kx {

class LevelKeyCheck {
public:
    // `folder` is the glTF file's folder, where kx_script paths are looked for.
    explicit LevelKeyCheck(std::string folder = {}) : folder_(std::move(folder)) {}

    // The keys of one extras object of that place; `owner` names it in the lines (the
    // object's, material's or scene's name).
    void Check(KeyPlace place, const std::string& owner, const nlohmann::json& extras);

    // The extras with every number of a numeric key brought into that key's range (see
    // KeyNumberRange), with one warning a key and hostile value naming the owner, the key and
    // the number used: `extras` itself when every number was in range, else `clamped`, a copy.
    const nlohmann::json& Clamp(KeyPlace place, const std::string& owner, const nlohmann::json& extras,
                                nlohmann::json& clamped);

    enum class LampKind { Sun, Spot, Point };
    // A glTF lamp's strength as the file gives it, noted for ReportLamps.
    void Lamp(const std::string& owner, LampKind kind, double intensity);
    // At the end of the load, once: when every sun, or every point and spot lamp, is stronger
    // than Blender's own numbers go, the first of them is named as looking like physical units.
    // A single strong lamp among weaker ones is a bright lamp, not the export's units.
    void ReportLamps();
    // The "kx_" keys seen so far, known or not.
    int EngineKeys() const { return engine_keys_; }

    void SetFolder(std::string folder) { folder_ = std::move(folder); }

private:
    void UnknownKey(KeyPlace place, const std::string& owner, const std::string& key);
    void Value(const std::string& owner, const LevelKey& key, const nlohmann::json& value);
    void ClampValue(const std::string& owner, const LevelKey& key, nlohmann::json& value);
    void ScriptPath(const std::string& owner, const nlohmann::json& extras);
    // True the first time a text is seen by this load.
    bool First(std::string text);

    // The lamps of one kind (suns, or point and spot lamps) a load met.
    struct LampTally {
        int count = 0;
        int strong = 0;         // above the kind's physical-units threshold
        std::string first;      // the first strong one
        double intensity = 0.0;
    };

    std::string folder_;
    std::set<std::string> reported_;
    bool lamps_reported_ = false;
    int engine_keys_ = 0;
    LampTally suns_;
    LampTally lamps_;
};

// The known key of that place closest to `key` by edits (a letter added, left out, changed or
// two swapped), or "" when none is close enough to be the one meant.
std::string NearestLevelKey(KeyPlace place, std::string_view key);

// Blender 3.4's glTF export with Lighting Mode "Standard" writes a point or spot lamp's watts as
// candela, W * 683 / (4 pi): a 200 W lamp becomes about 10,870 cd; and a sun's strength as lux,
// times 683 (a sun of 3 writes 2,049). "Raw" writes Blender's numbers as they are.
constexpr double kStandardCandelaPerWatt = 683.0 / (4.0 * 3.14159265358979323846);
// Above these, a glTF lamp's strength is taken for physical units (lux for a sun, candela for
// a point or spot lamp) rather than Blender's own numbers: a sun's strength past 200, and a
// lamp's past what a 40 W lamp writes in "Standard" (about 2,170; as watts, a floodlight).
constexpr double kPhysicalSunStrength = 200.0;
constexpr double kPhysicalLampStrength = 40.0 * kStandardCandelaPerWatt;

} // namespace kx
