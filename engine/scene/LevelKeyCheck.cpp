/*
 * Compares the kx_ keys in a level's extras with the engine's key table, logs what the engine
 * won't take, and brings numbers into their keys' ranges. Check only reports, going from each key
 * to its value or to the search for a place or name that fits; Clamp hands back the values to use,
 * copying the extras only when one must change. Reports about keys and values go through one
 * shared set of texts already said, so the same mistake on many objects gives one line. Lamps are
 * tallied one by one and judged as a whole, so ReportLamps belongs after the Lamp calls.
 */
#include "scene/LevelKeyCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/NearestName.h"
#include "scene/Utf8Path.h"

namespace kx {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// UnknownKey tries the places in this order and names only the first other one that has the key.
constexpr KeyPlace kPlaces[] = {KeyPlace::Scene, KeyPlace::Node, KeyPlace::Material, KeyPlace::Light};

// Where a key was found, in "read only from ..., not from <this>".
const char* FoundOn(KeyPlace place) {
    switch (place) {
    case KeyPlace::Scene: return "the scene's";
    case KeyPlace::Node: return "an object's";
    case KeyPlace::Material: return "a material's";
    case KeyPlace::Light: return "a lamp's own data";
    }
    return "?";
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A value as a line shows it: a text quoted and cut short, anything else as its kind.
std::string Describe(const json& value) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // A text of 41 bytes or more becomes its first 37 and three dots, so at most 40 are shown.
        if (text.size() > 40) text = text.substr(0, 37) + "...";
        return "the text \"" + text + "\"";
    }
    if (value.is_array()) return "an array of " + std::to_string(value.size());
    if (value.is_object()) return "a property group";
    if (value.is_null()) return "empty";
    return value.dump();
}

// Booleans pass as numbers, and through WrongType numbers pass as flags: both 1 and true suit
// either kind of key.
bool Numeric(const json& v) { return v.is_number() || v.is_boolean(); }

// Only the first n elements are looked at, so an array of four numbers still passes as a Vec3.
bool NumbersAtLeast(const json& v, size_t n) {
    if (!v.is_array() || v.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (!Numeric(v[i])) return false;
    return true;
}

// What the value should have been, or null when it is one the reader takes.
const char* WrongType(KeyType type, const json& value) {
    // Only the JSON type is judged here. Ranges are left to Clamp, choices to Value, and a File
    // key's text isn't looked up on disk.
    switch (type) {
    case KeyType::Flag: return Numeric(value) ? nullptr : "true or false";
    case KeyType::Integer:
    case KeyType::Number: return Numeric(value) ? nullptr : "a number";
    case KeyType::Text:
    case KeyType::File: return value.is_string() ? nullptr : "a text";
    case KeyType::Vec2: return NumbersAtLeast(value, 2) ? nullptr : "2 numbers";
    case KeyType::Vec3: return NumbersAtLeast(value, 3) ? nullptr : "3 numbers";
    case KeyType::Vec4: return NumbersAtLeast(value, 4) ? nullptr : "4 numbers";
    default: return nullptr;  // the readers of lists and groups take what they can use
    }
}

std::string ChoiceList(const char* choices) {
    std::string out(choices);
    // The search resumes at the replaced spot, which now holds a comma, so it moves on: "a|b|c"
    // becomes "a, b, c".
    for (size_t at = out.find('|'); at != std::string::npos; at = out.find('|', at)) out.replace(at, 1, ", ");
    return out;
}

bool EndsWithLua(const std::string& text) {
    // The length test keeps the substr start from wrapping below zero, and means a bare ".lua"
    // doesn't count as a file name.
    return text.size() > 4 && Lower(text.substr(text.size() - 4)) == ".lua";
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool IsFile(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload, a path that can't be examined counts as no file instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

bool InRange(const json& v, NumberRange range) {
    // Nested arrays are followed down, and an empty array is in range. Anything that is neither
    // array nor number also counts as in range, so Clamp leaves wrong types alone and Value
    // reports them.
    if (v.is_array()) return std::all_of(v.begin(), v.end(), [&](const json& e) { return InRange(e, range); });
    if (!v.is_number()) return true;
    const double d = v.get<double>();
    return d >= range.low && d <= range.high;  // NaN is in no range
}

// What a NaN becomes: the key's own default when that is one number, else the nearest of the
// range to 0.
float NotANumberGives(const LevelKey& key, NumberRange range) {
    const std::string text = key.fallback.Text();
    char* end = nullptr;
    float fallback = std::strtof(text.c_str(), &end);
    // The whole text must read as one finite number. A default such as "1 1 1" stops strtof after
    // the first 1, so 0 is taken and then clamped: a range of 2 to 5 gives 2.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(fallback)) fallback = 0.0f;
    return std::clamp(fallback, range.low, range.high);
}

std::string Shown(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

std::string NearestLevelKey(KeyPlace place, std::string_view key) {
    const size_t core = key.size() > 3 ? key.size() - 3 : key.size();  // after "kx_"
    std::vector<const char*> known;
    for (const LevelKeyGroup& group : LevelKeyGroups())
        if (group.place == place)
            for (const LevelKey& k : group.keys) known.push_back(k.name);
    // The edit allowance comes from the length without the prefix, so the three letters that kx_
    // keys share don't earn a short key extra edits.
    return NearestName(key, known, AllowedEdits(core));
}

// True only the first time a text is seen. Callers begin it with "key ", "value " or "range " to
// keep the three kinds of report apart, and leave the owner out, so only the first owner is named.
bool LevelKeyCheck::First(std::string text) { return reported_.insert(std::move(text)).second; }

void LevelKeyCheck::Check(KeyPlace place, const std::string& owner, const json& extras) {
    if (!extras.is_object()) return;
    for (auto it = extras.begin(); it != extras.end(); ++it) {
        const std::string& key = it.key();
        if (key.compare(0, 3, "kx_") != 0) continue;
        // Counts every kx_ key met, known or not, and again for each object that carries it.
        ++engine_keys_;
        if (const LevelKey* known = FindLevelKey(place, key)) Value(owner, *known, it.value());
        else UnknownKey(place, owner, key);
    }
    // Runs after the loop because it judges two keys together, including the case where one is
    // missing.
    if (place == KeyPlace::Node) ScriptPath(owner, extras);
}

// The result refers either to extras or to the caller's clamped, so it is valid only while that
// object lives and stays unchanged. The loop walks extras and writes to the copy, so its iterator
// stays valid.
const json& LevelKeyCheck::Clamp(KeyPlace place, const std::string& owner, const json& extras, json& clamped) {
    if (!extras.is_object()) return extras;
    bool copied = false;
    for (auto it = extras.begin(); it != extras.end(); ++it) {
        const LevelKey* known = it.key().compare(0, 3, "kx_") == 0 ? FindLevelKey(place, it.key()) : nullptr;
        NumberRange range{};
        if (!known || !KeyNumberRange(*known, range) || InRange(it.value(), range)) continue;
        // Copied at the first value out of range only: a second copy would undo the values already
        // brought in.
        if (!copied) clamped = extras;
        copied = true;
        ClampValue(owner, *known, clamped[it.key()]);
    }
    return copied ? clamped : extras;
}

// Brings one number, or every number of an array (arrays of arrays too), into the key's range.
void LevelKeyCheck::ClampValue(const std::string& owner, const LevelKey& key, json& value) {
    NumberRange range{};
    if (!KeyNumberRange(key, range)) return;
    if (value.is_array()) {
        for (json& element : value) ClampValue(owner, key, element);
        return;
    }
    if (!value.is_number() || InRange(value, range)) return;
    const double given = value.get<double>();
    // NaN is handled apart because it compares false with both limits, so std::clamp would pass it
    // through.
    const float used = std::isnan(given) ? NotANumberGives(key, range)
                                         : static_cast<float>(std::clamp(given, double(range.low), double(range.high)));
    // An integer stays an integer in the JSON: 12 in a range of 0 to 10 is stored as 10, not 10.0.
    if (value.is_number_integer()) value = static_cast<std::int64_t>(std::llround(used));
    else value = used;
    // A number no level means (not finite, or past a million) is named; an ordinary number just
    // outside its key's range is brought in silently, as the readers have always done.
    const bool hostile = !std::isfinite(given) || std::fabs(given) > kLevelNumberLimit;
    // Shown keeps six significant digits, so 2000001 and 2000002 both read 2e+06 and share one
    // warning.
    if (hostile && First(std::string("range ") + key.name + "=" + Shown(given)))
        Log(LogLevel::Warn, "%s: %s %s %s, outside %s to %s: %s is used", owner.c_str(), key.name,
            key.type == KeyType::Number || key.type == KeyType::Integer ? "is" : "holds", Shown(given).c_str(),
            Shown(range.low).c_str(), Shown(range.high).c_str(), Shown(used).c_str());
}

void LevelKeyCheck::UnknownKey(KeyPlace place, const std::string& owner, const std::string& key) {
    // The place isn't part of the text, so a key unknown on both a material and an object is
    // reported for the first alone.
    if (!First("key " + key)) return;
    for (KeyPlace other : kPlaces) {
        if (other == place || !FindLevelKey(other, key)) continue;
        Log(LogLevel::Warn, "%s: %s is read only from %s, not from %s", owner.c_str(), key.c_str(), KeyPlaceName(other),
            FoundOn(place));
        return;
    }
    // Reached when no other place has the key either; the suggestion comes only from keys of the
    // place it was found on.
    const std::string nearest = NearestLevelKey(place, key);
    if (nearest.empty())
        Log(LogLevel::Warn, "%s: %s is not a key the engine reads", owner.c_str(), key.c_str());
    else
        Log(LogLevel::Warn, "%s: %s is not a key the engine reads (%s?)", owner.c_str(), key.c_str(), nearest.c_str());
}

void LevelKeyCheck::Value(const std::string& owner, const LevelKey& key, const json& value) {
    // A wrong type ends the check here, so the choices below are compared only for a value of the
    // right type.
    if (const char* wanted = WrongType(key.type, value)) {
        if (!First(std::string("value ") + key.name + "=" + value.dump())) return;
        Log(LogLevel::Warn, "%s: %s is %s, not %s: %s is used", owner.c_str(), key.name, Describe(value).c_str(), wanted,
            key.fallback.Text().c_str());
        return;
    }
    if (!key.choices || !key.otherwise || !value.is_string()) return;
    const std::string& word = value.get_ref<const std::string&>();
    // An empty text passes without a warning, as if no choice had been made.
    if (word.empty() || IsKeyChoice(key, word)) return;
    if (!First(std::string("value ") + key.name + "=" + value.dump())) return;
    Log(LogLevel::Warn, "%s: %s is \"%s\", not one of %s: %s is used", owner.c_str(), key.name, word.c_str(),
        ChoiceList(key.choices).c_str(), key.otherwise);
}

void LevelKeyCheck::ScriptPath(const std::string& owner, const json& extras) {
    auto text = [&](const char* key) {
        auto it = extras.find(key);
        return it != extras.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string script = Trimmed(text("kx_script"));
    const std::string name = text("kx_script_name");
    const size_t open = name.rfind('(');
    if (script.empty()) {
        // At least one character must stand between the brackets. For "door (door.lua)" the
        // bracket is at 5 and the size is 15, so 8 characters from 6 give "door.lua". Searching
        // from the end lets the name hold brackets of its own.
        if (open != std::string::npos && name.size() > open + 2 && name.back() == ')')
            Log(LogLevel::Warn, "%s: kx_script_name links %s, but kx_script holds no script: the object runs none",
                owner.c_str(), name.substr(open + 1, name.size() - open - 2).c_str());
        return;
    }
    // A line break, more than 260 bytes or another ending means the text is taken for a script,
    // not a path.
    if (script.find('\n') != std::string::npos || script.size() > 260 || !EndsWithLua(script)) return;
    const fs::path given = PathFromUtf8(script);
    const fs::path folder = PathFromUtf8(folder_);
    const fs::path file = given.filename();
    // The path as given, then its bare file name in three likely folders. An absolute path
    // replaces the folder in the first join, so it is tried as it stands.
    const fs::path candidates[] = {folder / given, folder / "scripts" / file, folder.parent_path() / "scripts" / file,
                                   folder / file};
    // Without a file at one of these places nothing is said, since a one-line script may also end
    // in ".lua".
    if (std::none_of(std::begin(candidates), std::end(candidates), IsFile)) return;
    Log(LogLevel::Warn,
        "%s: kx_script is the path \"%s\", not a script: put the script's text in kx_script and the file in "
        "kx_script_name as \"%s (%s)\"",
        owner.c_str(), script.c_str(), owner.c_str(), Utf8FromPath(file).c_str());
}

void LevelKeyCheck::Lamp(const std::string& owner, LampKind kind, double intensity) {
    const bool sun = kind == LampKind::Sun;
    LampTally& tally = sun ? suns_ : lamps_;
    ++tally.count;
    // Written as a negated comparison so that a NaN intensity counts as a lamp but not as a strong
    // one.
    if (!(intensity > (sun ? kPhysicalSunStrength : kPhysicalLampStrength))) return;
    // Only the first strong lamp's name and strength are kept, as the example the warning gives.
    if (tally.strong++ == 0) {
        tally.first = owner;
        tally.intensity = intensity;
    }
}

void LevelKeyCheck::ReportLamps() {
    if (lamps_reported_) return;
    for (const LampTally* tally : {&lamps_, &suns_}) {
        // Every lamp of the kind must be strong: with two strong out of three, nothing is said.
        // Suns are judged separately, and only if the other lamps gave no warning.
        if (tally->count == 0 || tally->strong < tally->count) continue;
        // Set only when a warning is logged, so a call that found nothing can be repeated after
        // more lamps are counted.
        lamps_reported_ = true;
        Log(LogLevel::Warn,
            "%s: its strength %g looks like physical units (%s, as Blender's glTF export writes lamps with Lighting "
            "Mode \"Standard\"); the engine reads Blender's own numbers: export with Lighting Mode \"Raw "
            "(Deprecated)\"",
            tally->first.c_str(), tally->intensity, tally == &suns_ ? "lux" : "candela");
        return;
    }
}

} // namespace kx
