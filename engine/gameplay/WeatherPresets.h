#pragma once
// Weather presets: flat records of 81 numbers (cover, fog, rain, snow, wind, light, lightning,
// the precipitation's colours and styles, cirrus and towers), the built-in presets and colour
// palettes, and the blend of two records that the weather shows as its look.
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct WeatherPreset {
    static constexpr int kFields = 81;
    static constexpr int kColourSlots = 8;

    float cover = 0.2f;
    float density = 1.0f;
    float fog = 0.0f;
    float rain = 0.0f;
    float snow = 0.0f;
    float wind = 0.3f;
    float light = 1.0f;
    float sky = 1.0f;
    float saturation = 1.0f;
    float lightning = 0.0f;       // strikes per minute
    float rain_color[3] = {0.75f, 0.8f, 0.85f};
    float rain_glow = 0.0f;       // above 0.01 the rain glows
    float dust = 0.0f;
    float dust_color[3] = {0.78f, 0.62f, 0.42f};
    float wet = 1.0f;             // the ground wetness this rain tends to
    float rain_glyphs = 0.0f;     // above 0.5: the rain falls as characters
    float rain_colors[24] = {0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f,
                             0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f, 0.75f, 0.8f, 0.85f};
    float rain_color_count = 0.0f;
    float dust_glyphs = 0.0f;
    float dust_style = 0.0f;      // 0 puffs, 1 grains, 2 characters
    float dust_colors[24] = {0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f,
                             0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f, 0.78f, 0.62f, 0.42f};
    float dust_color_count = 0.0f;
    float dust_size = 1.0f;
    float dust_glow = 0.0f;
    float rain_style_locked = 0.0f;   // above 0.5: the level's rain style doesn't override this record
    float dust_style_locked = 0.0f;
    float rain_size = 1.0f;
    float rain_area = 0.0f;       // half-size of the rain box; 0: 30 for glyph rain, else 16
    float rain_distance = -1.0f;  // far rain's reach; negative: 0 when snow wins, else 150 or 120
    float cirrus = 0.0f;
    float towers = 1.0f;

    // The record as its 81 numbers, in field order.
    float* Fields() { return &cover; }
    const float* Fields() const { return &cover; }
    float& operator[](int field) { return Fields()[field]; }
    float operator[](int field) const { return Fields()[field]; }

    glm::vec3 RainColour(int slot) const;
    glm::vec3 DustColour(int slot) const;
    // Slot k of the eight becomes colour k mod n (n at most 8); without colours every slot
    // takes the record's own colour and the count is 0.
    void SetRainColours(const std::vector<glm::vec3>& colours);
    void SetDustColours(const std::vector<glm::vec3>& colours);

    // The half-size of the rain box and the far rain's reach this record means.
    float EffectiveRainArea() const;
    float EffectiveRainDistance() const;
};

static_assert(sizeof(WeatherPreset) == WeatherPreset::kFields * sizeof(float));

// Field numbers the weather reads by number.
namespace preset_field {
constexpr int kRainGlyphs = 19, kRainColours = 20, kRainColourCount = 44, kDustGlyphs = 45, kDustStyle = 46;
constexpr int kDustColours = 47, kDustColourCount = 71, kDustSize = 72, kDustGlow = 73;
constexpr int kRainStyleLocked = 74, kDustStyleLocked = 75, kRainSize = 76, kRainArea = 77, kRainDistance = 78;
constexpr int kCirrus = 79, kTowers = 80;
} // namespace preset_field

using PresetMap = std::map<std::string, WeatherPreset>;
using PaletteMap = std::map<std::string, std::vector<glm::vec3>>;

// The eight built-in presets and five palettes; made once, on first use.
const PresetMap& BuiltInPresets();
const PaletteMap& BuiltInPalettes();

// a at t = 0, b at t = 1: the numbers blend linearly, a colour set of another count switches
// whole at t = 0.5, styles and locks come from the nearer side, and the rain box and reach blend
// between their effective values.
WeatherPreset BlendPresets(const WeatherPreset& a, const WeatherPreset& b, float t);

// Appends each named palette's colours while fewer than eight are held; false when a name is
// not a palette (the other names are still taken).
bool AppendPaletteColours(const PaletteMap& palettes, const std::vector<std::string>& names,
                          std::vector<glm::vec3>& colours);
// The given colours when there are any, else the named palette's; at most eight.
std::vector<glm::vec3> ResolvePaletteColours(const PaletteMap& palettes, const std::string& name,
                                             const std::vector<glm::vec3>& colours);

// The order a preset travels in as a flat list of 79 numbers (cirrus and towers stay home);
// lists of 10, 19, 21, 31, 34 and 49 numbers are its leading parts.
const std::array<int, 79>& PresetFieldOrder();
bool IsPresetListLength(size_t length);

// The name scripts read and write each field by ("" for the fields read only as lists).
std::string_view PresetFieldKey(int field);
// How the script table reports a record's styles: "characters", "glowing" or "drops"; and
// "characters", "grains" or "puffs".
const char* RainStyleName(const WeatherPreset& p);
const char* DustStyleName(const WeatherPreset& p);

// x² (3 − 2x) of x clamped to 0..1.
float SmoothUnit(float x);

} // namespace kx
