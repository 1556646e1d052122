/*
 * Fills, names and blends weather records that are handled both as named floats and as one flat
 * array indexed by field number. Setting colours writes all eight slots of a set, which lets the
 * blend work slot by slot whatever the count. Blending treats numbers, colour sets, switches and
 * the rain box differently, so a field belongs to exactly one of those groups. The preset and
 * palette tables are function-local statics, built on the first call and handed out by const
 * reference. The field order and key functions describe the same record as a list and by name, and
 * they depend on the field numbers matching the struct layout.
 */
#include "gameplay/WeatherPresets.h"

#include <algorithm>
#include <cmath>

namespace kx {

namespace {

using namespace preset_field;

glm::vec3 ColourAt(const float* slots, int slot) {
    const float* c = slots + slot * 3;
    return {c[0], c[1], c[2]};
}

// The own colour is copied into the slots when the list is empty, so changing it afterwards
// doesn't reach them until the colours are set again.
void SetColours(float* slots, float& count, const float* own, const std::vector<glm::vec3>& colours) {
    const int n = static_cast<int>(std::min<size_t>(colours.size(), WeatherPreset::kColourSlots));
    for (int k = 0; k < WeatherPreset::kColourSlots; ++k) {
        // Three colours fill the slots as 0, 1, 2, 0, 1, 2, 0, 1. The n > 0 test also keeps k % n
        // from dividing by zero.
        const glm::vec3 c = n > 0 ? colours[static_cast<size_t>(k % n)] : glm::vec3(own[0], own[1], own[2]);
        slots[k * 3 + 0] = c.x;
        slots[k * 3 + 1] = c.y;
        slots[k * 3 + 2] = c.z;
    }
    count = static_cast<float>(n);
}

// t isn't clamped here: values outside 0..1 extrapolate past a or b.
float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// A colour set (eight slots and the count starting at `first`, `countField`): linear when both
// use as many colours, else taken whole from the nearer side.
void BlendColourSet(const WeatherPreset& a, const WeatherPreset& b, float t, int first, int countField,
                    WeatherPreset& out) {
    // Equal counts mean both sets repeat with the same period, so slot i pairs matching colours.
    // With 3 against 6 colours at t = 0.4, all of a's slots and its count are taken. Two counts of
    // 0 also match, and the records' own colours held in the slots fade into each other.
    const bool same = a[countField] == b[countField];
    const WeatherPreset& nearer = t < 0.5f ? a : b;
    for (int i = first; i < first + WeatherPreset::kColourSlots * 3; ++i)
        out[i] = same ? Lerp(a[i], b[i], t) : nearer[i];
    out[countField] = same ? a[countField] : nearer[countField];
}

// Fields without a parameter, such as the colours, wetness, sizes and rain box, keep the struct's
// defaults.
WeatherPreset MakePreset(float cover, float density, float fog, float rain, float snow, float wind, float light,
                         float sky, float saturation, float lightning, float cirrus, float towers) {
    WeatherPreset p;
    p.cover = cover;
    p.density = density;
    p.fog = fog;
    p.rain = rain;
    p.snow = snow;
    p.wind = wind;
    p.light = light;
    p.sky = sky;
    p.saturation = saturation;
    p.lightning = lightning;
    p.cirrus = cirrus;
    p.towers = towers;
    return p;
}

} // namespace

// Clamping keeps the read inside the 24 floats: slot -1 reads slot 0 and slot 9 reads slot 7.
glm::vec3 WeatherPreset::RainColour(int slot) const { return ColourAt(rain_colors, std::clamp(slot, 0, 7)); }
glm::vec3 WeatherPreset::DustColour(int slot) const { return ColourAt(dust_colors, std::clamp(slot, 0, 7)); }

void WeatherPreset::SetRainColours(const std::vector<glm::vec3>& colours) {
    SetColours(rain_colors, rain_color_count, rain_color, colours);
}

void WeatherPreset::SetDustColours(const std::vector<glm::vec3>& colours) {
    SetColours(dust_colors, dust_color_count, dust_color, colours);
}

float WeatherPreset::EffectiveRainArea() const {
    // Zero or less means unset here, whereas for the distance 0 is a real value and only negatives
    // are unset.
    if (rain_area > 0.0f) return rain_area;
    return rain_glyphs > 0.5f ? 30.0f : 16.0f;
}

float WeatherPreset::EffectiveRainDistance() const {
    if (rain_distance >= 0.0f) return rain_distance;
    // Equal snow and rain still count as rain, so a record with neither gets the rain reach.
    if (snow > rain) return 0.0f;
    return rain_glyphs > 0.5f ? 150.0f : 120.0f;
}

const PresetMap& BuiltInPresets() {
    static const PresetMap presets = {
        {"clear", MakePreset(0.12f, 0.8f, 0.0f, 0.0f, 0.0f, 0.25f, 1.0f, 1.0f, 1.0f, 0.0f, 0.35f, 1.0f)},
        {"cloudy", MakePreset(0.55f, 1.0f, 0.0f, 0.0f, 0.0f, 0.4f, 1.0f, 0.95f, 0.95f, 0.0f, 0.5f, 1.2f)},
        {"overcast", MakePreset(1.1f, 1.4f, 0.006f, 0.0f, 0.0f, 0.5f, 0.8f, 0.7f, 0.8f, 0.0f, 0.85f, 1.1f)},
        {"foggy", MakePreset(1.05f, 1.2f, 0.05f, 0.0f, 0.0f, 0.08f, 0.75f, 0.75f, 0.75f, 0.0f, 0.2f, 0.6f)},
        {"rain", MakePreset(1.15f, 1.7f, 0.012f, 0.6f, 0.0f, 0.6f, 0.6f, 0.6f, 0.75f, 0.0f, 0.7f, 1.5f)},
        {"storm", MakePreset(1.3f, 2.3f, 0.02f, 1.0f, 0.0f, 1.0f, 0.4f, 0.45f, 0.65f, 4.0f, 0.9f, 2.4f)},
        {"snow", MakePreset(1.1f, 1.4f, 0.015f, 0.0f, 0.6f, 0.3f, 0.6f, 0.85f, 0.8f, 0.0f, 0.75f, 1.1f)},
        {"blizzard", MakePreset(1.3f, 2.0f, 0.06f, 0.0f, 1.0f, 1.2f, 0.55f, 0.8f, 0.7f, 0.0f, 0.8f, 1.3f)},
    };
    return presets;
}

const PaletteMap& BuiltInPalettes() {
    static const PaletteMap palettes = [] {
        const std::vector<glm::vec3> neon = {{1.0f, 0.1f, 0.75f}, {0.05f, 0.95f, 1.0f}, {0.45f, 1.0f, 0.12f}};
        const std::vector<glm::vec3> rwb = {{1.0f, 0.12f, 0.12f}, {0.85f, 0.85f, 1.0f}, {0.12f, 0.45f, 1.0f}};
        std::vector<glm::vec3> interleaved;
        // Alternates the two lists, giving six colours; in eight slots the first two then appear
        // twice. Both lists must hold at least three entries.
        for (size_t i = 0; i < 3; ++i) {
            interleaved.push_back(neon[i]);
            interleaved.push_back(rwb[i]);
        }
        return PaletteMap{
            {"neon", neon},
            {"red_white_blue", rwb},
            {"neon_rwb", interleaved},
            {"sand", {{0.82f, 0.66f, 0.45f}, {0.7f, 0.52f, 0.34f}, {0.9f, 0.78f, 0.6f}}},
            {"toxic", {{0.45f, 1.0f, 0.1f}, {0.2f, 0.9f, 0.3f}, {0.75f, 1.0f, 0.2f}}},
        };
    }();
    return palettes;
}

// Each field has to be covered by one of the steps below; one left out would keep its default
// instead of blending.
WeatherPreset BlendPresets(const WeatherPreset& a, const WeatherPreset& b, float t) {
    WeatherPreset out;
    for (int i = 0; i <= kRainGlyphs; ++i) out[i] = Lerp(a[i], b[i], t);
    for (int i : {kDustGlyphs, kDustSize, kDustGlow, kRainSize, kCirrus, kTowers}) out[i] = Lerp(a[i], b[i], t);
    BlendColourSet(a, b, t, kRainColours, kRainColourCount, out);
    BlendColourSet(a, b, t, kDustColours, kDustColourCount, out);
    const WeatherPreset& nearer = t < 0.5f ? a : b;
    // These are switches, not amounts. Halfway from puffs (0) to characters (2), a linear blend
    // would give 1, which reads as grains.
    for (int i : {kDustStyle, kRainStyleLocked, kDustStyleLocked}) out[i] = nearer[i];
    // Raw values can't be blended because 0 and negatives stand for defaults. Between unset glyph
    // rain (30) and unset plain rain (16), the middle is 23. The result is stored as an explicit
    // value, so it doesn't jump when the blended glyph field crosses 0.5.
    out.rain_area = Lerp(a.EffectiveRainArea(), b.EffectiveRainArea(), t);
    out.rain_distance = Lerp(a.EffectiveRainDistance(), b.EffectiveRainDistance(), t);
    return out;
}

bool AppendPaletteColours(const PaletteMap& palettes, const std::vector<std::string>& names,
                          std::vector<glm::vec3>& colours) {
    bool all = true;
    for (const std::string& name : names) {
        const auto found = palettes.find(name);
        if (found == palettes.end()) {
            // The loop goes on after an unknown name, so later palettes are still added.
            all = false;
            continue;
        }
        for (const glm::vec3& c : found->second) {
            // Colours already in the list count towards the limit: with six held, a palette of
            // three adds two. A full list only ends this palette's loop, so the remaining names
            // are still checked.
            if (colours.size() >= WeatherPreset::kColourSlots) break;
            colours.push_back(c);
        }
    }
    return all;
}

std::vector<glm::vec3> ResolvePaletteColours(const PaletteMap& palettes, const std::string& name,
                                             const std::vector<glm::vec3>& colours) {
    std::vector<glm::vec3> out = colours;
    // Given colours win over the name. An unknown name leaves the list empty, which the colour
    // setters turn into the record's own colour.
    if (out.empty() && !name.empty()) AppendPaletteColours(palettes, {name}, out);
    if (out.size() > WeatherPreset::kColourSlots) out.resize(WeatherPreset::kColourSlots);
    return out;
}

// Position in the list maps to field number. Since shorter lists are leading parts of this one,
// reordering or inserting an entry changes what they mean.
const std::array<int, 79>& PresetFieldOrder() {
    static const std::array<int, 79> order = [] {
        std::array<int, 79> o{};
        size_t n = 0;
        const auto take = [&](int first, int count) {
            // The write has no bounds check, so the counts taken below must add up to 79.
            for (int i = 0; i < count; ++i) o[n++] = first + i;
        };
        take(0, 20);
        take(kDustGlyphs, 1);
        take(kRainColourCount, 1);
        // Only the first three rain colours come here, ending the 31-number list. Size, area and
        // distance follow to make 34, and the other five colours (15 numbers) make 49.
        take(kRainColours, 9);
        take(kRainSize, 3);
        take(kRainColours + 9, 15);
        for (int f : {kRainStyleLocked, kDustStyle, kDustSize, kDustGlow, kDustStyleLocked, kDustColourCount}) take(f, 1);
        take(kDustColours, 24);
        return o;
    }();
    return order;
}

bool IsPresetListLength(size_t length) {
    // Only these exact lengths pass, so a list can't stop partway through a group such as a
    // colour.
    for (size_t n : {10u, 19u, 21u, 31u, 34u, 49u, 79u})
        if (length == n) return true;
    return false;
}

// The fields of one colour or colour set share a key, so a key alone doesn't identify a single
// number. Colour counts, style locks and out-of-range numbers give an empty key.
std::string_view PresetFieldKey(int field) {
    static constexpr std::string_view kLeading[] = {"cover", "density", "fog", "rain", "snow", "wind", "light",
                                                    "sky", "saturation", "lightning"};
    if (field >= 0 && field < 10) return kLeading[field];
    if (field >= 10 && field <= 12) return "rain_color";
    if (field == 13) return "rain_glow";
    if (field == 14) return "dust";
    if (field >= 15 && field <= 17) return "dust_color";
    if (field == 18) return "wet";
    if (field == kRainGlyphs) return "rain_glyphs";
    if (field >= kRainColours && field < kRainColourCount) return "rain_colors";
    if (field == kDustGlyphs) return "dust_glyphs";
    if (field == kDustStyle) return "dust_style";
    if (field >= kDustColours && field < kDustColourCount) return "dust_colors";
    if (field == kDustSize) return "dust_size";
    if (field == kDustGlow) return "dust_glow";
    if (field == kRainSize) return "rain_size";
    if (field == kRainArea) return "rain_area";
    if (field == kRainDistance) return "rain_distance";
    if (field == kCirrus) return "cirrus";
    if (field == kTowers) return "towers";
    return "";
}

const char* RainStyleName(const WeatherPreset& p) {
    // Characters are tested before glow, so glyph rain that also glows is reported as characters.
    if (p.rain_glyphs > 0.5f) return "characters";
    return p.rain_glow > 0.01f ? "glowing" : "drops";
}

// Style 2 must read as characters: the higher threshold is tested first.
const char* DustStyleName(const WeatherPreset& p) {
    if (p.dust_glyphs > 0.5f || p.dust_style > 1.5f) return "characters";
    return p.dust_style > 0.5f ? "grains" : "puffs";
}

float SmoothUnit(float x) {
    // Without the clamp the cubic turns back outside 0..1: x = 2 would give -4. Inside, 0.25 gives
    // about 0.156 and 0.5 stays 0.5.
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

} // namespace kx
