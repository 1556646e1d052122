/*
 * Reads, checks and writes the player's options through one table, kFields, which ties each JSON
 * key to a member of the record and, for numbers, to a range. Load and Set both store values
 * through Take, which checks only the type, and then call Validate, which brings the record within
 * its limits. Load reports what was refused or adjusted; Set instead notes the key in changed_keys
 * until TakeChangedKeys empties it. The last part builds the colour filter matrix from the three
 * filter settings.
 */
#include "ui/AccessibilitySettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/SettingsWarnings.h"

namespace kx {

namespace {

using json = nlohmann::json;
using Self = AccessibilitySettings;

// The values index kWanted, so both must keep the same order.
enum class Kind { Flag, Number, Name };

// One setting: its key, its member and, for a number, its range.
struct Field {
    // Of the three member pointers only the one that fits the kind is set; the others stay null,
    // so check the kind before following one.
    const char* key;
    Kind kind;
    bool Self::*flag = nullptr;
    float Self::*number = nullptr;
    std::string Self::*name = nullptr;
    float lo = 0.0f, hi = 0.0f;
};

constexpr Field Flag(const char* key, bool Self::*m) { return {key, Kind::Flag, m, nullptr, nullptr}; }
constexpr Field Number(const char* key, float Self::*m, float lo, float hi) {
    return {key, Kind::Number, nullptr, m, nullptr, lo, hi};
}
constexpr Field Name(const char* key, std::string Self::*m) { return {key, Kind::Name, nullptr, nullptr, m}; }

// The order here is the order of Keys() and of the warnings. A new name setting also needs its
// allowed values in Validate and in AllowedNames, whose last line otherwise describes it as a
// colour.
constexpr Field kFields[] = {
    Flag("subtitles", &Self::subtitles),
    Number("subtitle_size", &Self::subtitle_size, 0.75f, 2.0f),
    Number("subtitle_background", &Self::subtitle_background, 0.0f, 1.0f),
    Flag("speaker_names", &Self::speaker_names),
    Flag("speaker_colors", &Self::speaker_colors),
    Flag("captions", &Self::captions),
    Flag("direction_indicators", &Self::direction_indicators),
    Name("color_filter", &Self::color_filter),
    Name("color_filter_mode", &Self::color_filter_mode),
    Number("color_filter_strength", &Self::color_filter_strength, 0.0f, 1.0f),
    Flag("high_contrast", &Self::high_contrast),
    Number("text_scale", &Self::text_scale, 0.8f, 2.0f),
    Name("crosshair", &Self::crosshair),
    Number("crosshair_size", &Self::crosshair_size, 0.5f, 3.0f),
    Name("crosshair_color", &Self::crosshair_color),
    Flag("crosshair_outline", &Self::crosshair_outline),
    Flag("auto_sprint", &Self::auto_sprint),
    Number("timing_scale", &Self::timing_scale, 1.0f, 3.0f),
    Flag("aim_assist", &Self::aim_assist),
    Number("aim_assist_strength", &Self::aim_assist_strength, 0.0f, 1.0f),
    Flag("aim_assist_mouse", &Self::aim_assist_mouse),
    Number("shake_scale", &Self::shake_scale, 0.0f, 1.0f),
    Number("head_bob_scale", &Self::head_bob_scale, 0.0f, 1.0f),
    Flag("reduce_flashing", &Self::reduce_flashing),
    Flag("narration", &Self::narration),
    Number("narration_rate", &Self::narration_rate, -10.0f, 10.0f),
    Number("narration_volume", &Self::narration_volume, 0.0f, 1.0f),
};
static_assert(std::size(kFields) == 27, "27 accessibility settings");

// The table is short, so a linear search does; null means the key is unknown.
const Field* FindField(std::string_view key) {
    for (const Field& f : kFields)
        if (key == f.key) return &f;
    return nullptr;
}

// What a field's kind reads, for the warning about a value of another type.
constexpr const char* kWanted[] = {"true or false", "a number", "a text"};

// The names a name field allows, as its warning lists them.
const char* AllowedNames(std::string_view key) {
    if (key == "color_filter") return "\"none\", \"protanopia\", \"deuteranopia\", \"tritanopia\"";
    if (key == "color_filter_mode") return "\"correct\", \"simulate\"";
    if (key == "crosshair") return "\"dot\", \"cross\", \"circle\", \"none\"";
    return "the colours written \"#rrggbb\"";
}

// A value of the file that Validate changed: a number clamped to its range, a name not among
// those allowed, a colour not written "#rrggbb".
void TellAdjusted(const Field& f, const json& written, const Self& taken, const Self& now) {
    const std::string key = std::string("accessibility.") + f.key;
    // The value after Take is compared with the value after Validate, not with the JSON, so
    // rounding from double to float isn't reported as a change. A timing_scale of 5 is taken as 5
    // and becomes 3, which is reported.
    if (f.kind == Kind::Number && taken.*(f.number) != now.*(f.number))
        WarnSettingRange(key, written, f.lo, f.hi, now.*(f.number));
    else if (f.kind == Kind::Name && taken.*(f.name) != now.*(f.name))
        WarnSettingChoice(key, written, AllowedNames(f.key), SettingShown(now.Get(f.key)));
}

// A name that must be one of the allowed ones exactly, else its default.
void KeepAllowed(std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* name : allowed)
        if (value == name) return;
    // The first name listed is the fallback, so each list in Validate must start with the member's
    // default.
    value = *allowed.begin();
}

using Matrix = std::array<std::array<float, 3>, 3>;  // [row][column]

// The rows of this matrix and of the three deficiency matrices each add up to 1, apart from
// rounding, so white and greys keep their colour.
constexpr Matrix kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
constexpr Matrix kProtanopia = {{{0.152286f, 1.052583f, -0.204868f},
                                 {0.114503f, 0.786281f, 0.099216f},
                                 {-0.003882f, -0.048116f, 1.051998f}}};
constexpr Matrix kDeuteranopia = {{{0.367322f, 0.860646f, -0.227968f},
                                   {0.280085f, 0.672501f, 0.047413f},
                                   {-0.011820f, 0.042940f, 0.968881f}}};
constexpr Matrix kTritanopia = {{{1.255528f, -0.076749f, -0.178779f},
                                 {-0.078411f, 0.930809f, 0.147602f},
                                 {0.004733f, 0.691367f, 0.303900f}}};
// Where the colour a deficiency loses goes: into the channels the player still sees.
constexpr Matrix kShiftRedGreen = {{{0, 0, 0}, {0.7f, 1, 0}, {0.7f, 0, 1}}};
// The zero third row leaves blue as it was, while 0.7 of the lost blue is added to red and to
// green.
constexpr Matrix kShiftBlue = {{{1, 0, 0.7f}, {0, 1, 0.7f}, {0, 0, 0}}};

// Turns row-and-column indexing into the flat column order: the element at row 0, column 2 lands
// at index 6.
FilterMatrix Columns(const Matrix& m) {
    FilterMatrix out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[static_cast<size_t>(c * 3 + r)] = m[r][c];
    return out;
}

} // namespace

const std::vector<std::string>& AccessibilitySettings::Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const Field& f : kFields) k.emplace_back(f.key);
        return k;
    }();
    return keys;
}

// Stores the value without applying its range or allowed names, so the caller must run Validate
// afterwards. On false the member is untouched.
bool AccessibilitySettings::Take(std::string_view key, const json& value) {
    const Field* f = FindField(key);
    if (!f) return false;
    switch (f->kind) {
    case Kind::Flag:
        // There is no conversion between types: 1 or "true" is refused for a flag.
        if (!value.is_boolean()) return false;
        this->*(f->flag) = value.get<bool>();
        return true;
    case Kind::Number: {
        if (!value.is_number()) return false;
        // Only a finite number reaches the clamp: a NaN would pass it and stay.
        const double v = value.get<double>();
        if (!std::isfinite(v)) return false;
        // Converting a double beyond the range of float is undefined behaviour, so the value is
        // bounded first. Validate then applies the setting's real range.
        this->*(f->number) = static_cast<float>(std::clamp(v, -1.0e30, 1.0e30));
        return true;
    }
    case Kind::Name:
        if (!value.is_string()) return false;
        this->*(f->name) = value.get<std::string>();
        return true;
    }
    return false;
}

void AccessibilitySettings::Load(const json& value) {
    if (!value.is_object()) {
        // A null value is passed over silently; any other non-object is reported.
        if (!value.is_null()) WarnSettingType("accessibility", value, "an object", "every setting as it is");
        return;
    }
    // Keys absent from the object keep their current value, and keys the table doesn't know are
    // not looked at. The warning reads Get after the failed Take, so it shows the value that stays
    // in use.
    for (const Field& f : kFields)
        if (const auto it = value.find(f.key); it != value.end() && !Take(f.key, *it))
            WarnSettingType(std::string("accessibility.") + f.key, *it, kWanted[int(f.kind)], SettingShown(Get(f.key)));
    // The copy must be made between Take and Validate, since it is the only record of what the
    // file asked for.
    const AccessibilitySettings taken = *this;
    Validate();
    // Only keys present in the file are compared, so a default is never reported as the player's
    // mistake.
    for (const Field& f : kFields)
        if (const auto it = value.find(f.key); it != value.end()) TellAdjusted(f, *it, taken, *this);
}

json AccessibilitySettings::ToJson() const {
    json out = json::object();
    for (const Field& f : kFields) out[f.key] = Get(f.key);
    return out;
}

json AccessibilitySettings::Get(std::string_view key) const {
    const Field* f = FindField(key);
    if (!f) return nullptr;
    switch (f->kind) {
    case Kind::Flag: return this->*(f->flag);
    // Widening to double shows the float's exact value: 0.6f comes out as about 0.60000002.
    case Kind::Number: return static_cast<double>(this->*(f->number));
    case Kind::Name: return this->*(f->name);
    }
    return nullptr;
}

// A value of the right type succeeds even when Validate replaces it: setting crosshair to "star"
// returns true and stores "dot". The key is recorded even if the value ends up the same.
bool AccessibilitySettings::Set(std::string_view key, const json& value) {
    if (!Take(key, value)) return false;
    Validate();
    // The search keeps each key once, at the place of its first change.
    if (std::find(changed_keys.begin(), changed_keys.end(), key) == changed_keys.end())
        changed_keys.emplace_back(key);
    return true;
}

void AccessibilitySettings::Validate() {
    for (const Field& f : kFields)
        if (f.kind == Kind::Number) this->*(f.number) = std::clamp(this->*(f.number), f.lo, f.hi);
    KeepAllowed(color_filter, {"none", "protanopia", "deuteranopia", "tritanopia"});
    KeepAllowed(color_filter_mode, {"correct", "simulate"});
    KeepAllowed(crosshair, {"dot", "cross", "circle", "none"});
    // Only the length and the leading # are checked here; CrosshairColor deals with the digits.
    if (crosshair_color.size() != 7 || crosshair_color[0] != '#') crosshair_color = "#ffffff";
}

std::array<float, 4> AccessibilitySettings::CrosshairColor() const {
    unsigned rgb[3] = {255, 255, 255};
    // The member is public and may not have been through Validate, so the length is checked before
    // indexing. "#ff8000" gives 1, about 0.502 and 0.
    if (crosshair_color.size() == 7)
        for (int i = 0; i < 3; ++i) {
            // Each pair that reads replaces its 255; the others stay.
            const char pair[3] = {crosshair_color[1 + 2 * i], crosshair_color[2 + 2 * i], '\0'};
            unsigned v = 0;
            if (std::sscanf(pair, "%02x", &v) == 1) rgb[i] = v;
        }
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, 230.0f / 255.0f};
}

FilterMatrix AccessibilitySettings::ColorMatrix() const {
    return ColorFilterMatrix(color_filter, color_filter_mode, color_filter_strength);
}

std::vector<std::string> AccessibilitySettings::TakeChangedKeys() {
    std::vector<std::string> keys;
    // The swap hands the list over and leaves the member empty, so a second call in a row returns
    // nothing.
    keys.swap(changed_keys);
    return keys;
}

FilterMatrix ColorFilterMatrix(std::string_view filter, std::string_view mode, float strength) {
    const Matrix* s = filter == "protanopia"     ? &kProtanopia
                      : filter == "deuteranopia" ? &kDeuteranopia
                      : filter == "tritanopia"   ? &kTritanopia
                                                 : nullptr;
    // Without a known filter the mode and strength play no part.
    if (!s) return Columns(kIdentity);
    Matrix t = *s;
    if (mode != "simulate") {
        // T = I + E (I - S)
        const Matrix& e = filter == "tritanopia" ? kShiftBlue : kShiftRedGreen;
        // I - S is the part of a colour the deficiency loses, and E moves it into other channels
        // before it is added to the original. For protanopia, pure red keeps red at 1 and gains
        // about 0.479 green and 0.597 blue.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < 3; ++k) sum += e[r][k] * (kIdentity[k][c] - (*s)[k][c]);
                t[r][c] = kIdentity[r][c] + sum;
            }
    }
    // A strength that isn't finite counts as 0, which gives the unfiltered picture; infinity
    // doesn't mean full strength.
    const float a = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
    Matrix out{};
    // Each element is blended in a straight line between the identity and the filter, so 0.5 lies
    // halfway.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = a * t[r][c] + (1.0f - a) * kIdentity[r][c];
    return Columns(out);
}

} // namespace kx
