// The preset and palette functions of the `weather` table: defining a preset from an options
// table over the one of that name (or the built-in "clear"), the palettes, and reading presets
// back as tables. Colours are not axis-converted.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/WeatherScripts.h"

namespace kx {

namespace {

// Turns Lua options tables into WeatherPreset values and back, and keeps the presets and palettes
// in the Weather that the game context points at. A definition starts as a copy of a base preset;
// small readers then overwrite the fields whose keys are given, in an order that matters because
// later readers look at or replace what earlier ones stored. The result enters the presets map
// only after the whole table has been read, so a Lua error raised on the way leaves the stored
// presets as they were. The checked readers for numbers and colours also serve the clock and the
// other weather functions.
constexpr float kNoLimit = 3.4e38f;
// An entry of the presets map that scripts can't reach: defining it does nothing, reading it gives
// nil and the list of names skips it.
constexpr const char* kSnapshot = "__from";

// Only nil counts as absent, so a key set to false is present. PushOption leaves one value on the
// stack whether or not the key is there, hence the unconditional pop.
bool FieldPresent(lua_State* L, int options, const char* key) {
    const bool present = PushOption(L, options, key) != LUA_TNIL;
    lua_pop(L, 1);
    return present;
}

// A vec3 with finite components, or nothing.
bool ReadVec3Option(lua_State* L, int options, const char* key, glm::vec3& out) {
    PushOption(L, options, key);
    const glm::vec3* v = TestVec3(L, -1);
    if (v && !(std::isfinite(v->x) && std::isfinite(v->y) && std::isfinite(v->z)))
        luaL_error(L, "option '%s' holds a number that is not finite", key);
    // The copy is made before the pop because v points into a value the Lua stack keeps alive.
    // Without a vec3, out stays untouched.
    if (v) out = *v;
    lua_pop(L, 1);
    return v != nullptr;
}

// Negative parts become 0 and there is no upper bound, so (-0.2, 0.5, 3) is stored as (0, 0.5, 3).
// colour needs room for three floats.
void ReadColorOption(lua_State* L, int options, const char* key, float* colour) {
    glm::vec3 v;
    if (!ReadVec3Option(L, options, key, v)) return;
    colour[0] = std::max(v.x, 0.0f);
    colour[1] = std::max(v.y, 0.0f);
    colour[2] = std::max(v.z, 0.0f);
}

// 1 or 0 for a boolean, a number clamped to 0..1, else the current value.
float ReadGlyphsOption(lua_State* L, int options, const char* key, float current) {
    const int type = PushOption(L, options, key);
    float value = current;
    if (type == LUA_TBOOLEAN) {
        value = lua_toboolean(L, -1) ? 1.0f : 0.0f;
    } else if (type == LUA_TNUMBER) {
        RefuseNonFinite(L, -1, key);
        value = std::clamp(static_cast<float>(lua_tonumber(L, -1)), 0.0f, 1.0f);
    }
    lua_pop(L, 1);
    return value;
}

// Both keys append to one list: first palette_key, a palette's name or a list, then colours_key,
// which has to be a list. ReadColorList therefore counts the palette's colours against
// kColourSlots, and a full palette leaves no room for further vec3 colours. An empty result means
// that neither key gave a colour.
std::vector<glm::vec3> ReadPaletteOption(lua_State* L, int options, const char* palette_key,
                                         const char* colours_key, const Weather& weather) {
    std::vector<glm::vec3> colours;
    const int type = PushOption(L, options, palette_key);
    if (type == LUA_TSTRING) weather.AppendPaletteColours({lua_tostring(L, -1)}, colours);
    else if (type == LUA_TTABLE) ReadColorList(L, lua_gettop(L), weather, colours);
    lua_pop(L, 1);
    if (PushOption(L, options, colours_key) == LUA_TTABLE) ReadColorList(L, lua_gettop(L), weather, colours);
    lua_pop(L, 1);
    return colours;
}

bool AnyPresent(lua_State* L, int options, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (FieldPresent(L, options, key)) return true;
    return false;
}

void ReadCloudAndLight(lua_State* L, int o, WeatherPreset& p) {
    // cover may pass 1: a given 2 is stored as 1.3.
    ReadClamped(L, o, "cover", 0.0f, 1.3f, p.cover);
    // ReadFinite has already refused infinities and kNoLimit is just under the largest float, so
    // in practice only the lower bound acts.
    ReadClamped(L, o, "density", 0.0f, kNoLimit, p.density);
    ReadClamped(L, o, "fog", 0.0f, kNoLimit, p.fog);
    ReadClamped(L, o, "rain", 0.0f, 1.0f, p.rain);
    ReadClamped(L, o, "snow", 0.0f, 1.0f, p.snow);
    ReadClamped(L, o, "wind", 0.0f, kNoLimit, p.wind);
    ReadClamped(L, o, "light", 0.0f, kNoLimit, p.light);
    ReadClamped(L, o, "sky", 0.0f, kNoLimit, p.sky);
    ReadClamped(L, o, "saturation", 0.0f, kNoLimit, p.saturation);
    ReadClamped(L, o, "lightning", 0.0f, kNoLimit, p.lightning);
}

void ReadColoursAndSizes(lua_State* L, int o, WeatherPreset& p) {
    ReadColorOption(L, o, "rain_color", p.rain_color);
    ReadClamped(L, o, "rain_glow", 0.0f, kNoLimit, p.rain_glow);
    ReadClamped(L, o, "dust", 0.0f, 1.0f, p.dust);
    ReadColorOption(L, o, "dust_color", p.dust_color);
    ReadClamped(L, o, "wet", 0.0f, 1.0f, p.wet);
    ReadClamped(L, o, "cirrus", 0.0f, 1.0f, p.cirrus);
    ReadClamped(L, o, "towers", 0.2f, 4.0f, p.towers);
    ReadClamped(L, o, "rain_size", 0.1f, 8.0f, p.rain_size);
    ReadClamped(L, o, "rain_area", 0.0f, 200.0f, p.rain_area);
    // Negative distances pass as given and only the far end is cut: 5000 becomes 2000, -1 stays
    // -1.
    ReadClamped(L, o, "rain_distance", -kNoLimit, 2000.0f, p.rain_distance);
}

// Has to run before the style readers: a rain_style replaces the rain_glyphs stored here, and
// ReadDustStyle goes by dust_glyphs when no dust_style is given.
void ReadGlyphs(lua_State* L, int o, WeatherPreset& p) {
    p.rain_glyphs = ReadGlyphsOption(L, o, "rain_glyphs", p.rain_glyphs);
    p.dust_glyphs = ReadGlyphsOption(L, o, "dust_glyphs", p.dust_glyphs);
}

void ReadRainPalette(lua_State* L, int o, const Weather& w, WeatherPreset& p) {
    const std::vector<glm::vec3> colours = ReadPaletteOption(L, o, "rain_palette", "rain_colors", w);
    // An empty list keeps the base's colours, so rain_colors = {} does not clear them.
    if (!colours.empty()) p.SetRainColours(colours);
}

// Overrides glyphs and glow that were read earlier. "characters" turns the glyphs on; "drops"
// turns them off and sets the glow to 0 even when rain_glow was given; any other name turns them
// off and may fill in a glow.
void ReadRainStyle(lua_State* L, int o, WeatherPreset& p) {
    std::string style;
    if (!ReadStringOption(L, o, "rain_style", style)) return;
    p.rain_glyphs = style == "characters" ? 1.0f : 0.0f;
    // The 0.6 only replaces a glow near 0 that the script did not ask for: over a base glow of 0
    // another style name gives 0.6, but with an explicit rain_glow = 0 it stays 0.
    if (style == "drops") p.rain_glow = 0.0f;
    else if (style != "characters" && p.rain_glow < 0.01f && !FieldPresent(L, o, "rain_glow")) p.rain_glow = 0.6f;
}

void ReadDustLook(lua_State* L, int o, WeatherPreset& p) {
    ReadClamped(L, o, "dust_size", 0.1f, 8.0f, p.dust_size);
    ReadClamped(L, o, "dust_glow", 0.0f, kNoLimit, p.dust_glow);
}

void ReadDustStyle(lua_State* L, int o, WeatherPreset& p) {
    std::string style;
    if (ReadStringOption(L, o, "dust_style", style)) {
        // The style is kept as a float code: 2 for "characters", 1 for "grains", 0 for any other
        // name. The glyphs are then made to match, so "grains" turns them off even beside
        // dust_glyphs = true.
        p.dust_style = style == "characters" ? 2.0f : style == "grains" ? 1.0f : 0.0f;
        p.dust_glyphs = p.dust_style > 1.5f ? 1.0f : 0.0f;
    } else if (p.dust_glyphs > 0.5f) {
        // Without a name the glyphs decide, whether they came from the options or from the base.
        p.dust_style = 2.0f;
    }
}

void ReadDustPalette(lua_State* L, int o, const Weather& w, WeatherPreset& p) {
    const std::vector<glm::vec3> colours = ReadPaletteOption(L, o, "dust_palette", "dust_colors", w);
    if (colours.empty()) return;
    // The palette's first colour also becomes the single dust colour, unless the options have a
    // dust_color, which ReadColoursAndSizes has already stored.
    if (!FieldPresent(L, o, "dust_color")) {
        p.dust_color[0] = colours[0].x;
        p.dust_color[1] = colours[0].y;
        p.dust_color[2] = colours[0].z;
    }
    p.SetDustColours(colours);
}

// One key of a group is enough to lock that look, even when its value equals the base's. The flags
// are only raised here, so a preset built over a locked base stays locked.
void ReadLookFlags(lua_State* L, int o, WeatherPreset& p) {
    if (AnyPresent(L, o, {"rain_style", "rain_glyphs", "rain_glow", "rain_palette", "rain_colors", "rain_size",
                          "rain_color"}))
        p.rain_style_locked = 1.0f;
    if (AnyPresent(L, o, {"dust_style", "dust_glyphs", "dust_glow", "dust_palette", "dust_colors", "dust_size",
                          "dust_color"}))
        p.dust_style_locked = 1.0f;
}

void PushColour(lua_State* L, const float* c) { PushVec3(L, glm::vec3(c[0], c[1], c[2])); }

void SetColourField(lua_State* L, const char* key, const float* c) {
    PushColour(L, c);
    lua_setfield(L, -2, key);
}

// slots holds packed triples and count is a float, so it is cut to a whole number within
// 0..kColourSlots before it bounds the reads. Colour k starts at slots + 3k: the third one (k = 2)
// starts at float 6 and gets Lua index 3.
void SetPaletteField(lua_State* L, const char* key, const float* slots, float count) {
    const int n = std::clamp(static_cast<int>(count), 0, WeatherPreset::kColourSlots);
    lua_createtable(L, n, 0);
    for (int k = 0; k < n; ++k) {
        PushColour(L, slots + k * 3);
        lua_rawseti(L, -2, k + 1);
    }
    lua_setfield(L, -2, key);
}

void PushColourArray(lua_State* L, const std::vector<glm::vec3>& colours) {
    lua_createtable(L, static_cast<int>(colours.size()), 0);
    for (size_t k = 0; k < colours.size(); ++k) {
        PushVec3(L, colours[k]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(k + 1));
    }
}

} // namespace

// Works only in a C function pushed with the context pointer as its first upvalue; without one,
// lua_touserdata gives null and the dereference fails.
GameContext& WeatherContext(lua_State* L) {
    return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Callers need no null test. The spare is one static object: while a context has no weather,
// writes land there and later reads see them.
Weather& WeatherFromContext(GameContext& context) {
    static Weather spare;
    return context.weather ? *context.weather : spare;
}

void RefuseNonFinite(lua_State* L, int index, const char* field) {
    if (lua_type(L, index) != LUA_TNUMBER) return;
    const double v = lua_tonumber(L, index);
    // The test is on the float because the fields are floats: 1e39 is finite as a double but
    // infinite once cast, so it is refused.
    if (!std::isfinite(static_cast<float>(v))) luaL_error(L, "'%s' is not a finite number", field);
}

// False for a missing key and also for a numeric string such as "0.5", with out left alone. NaN
// and infinity raise a Lua error instead.
bool ReadFinite(lua_State* L, int options, const char* key, float& out) {
    if (PushOption(L, options, key) != LUA_TNUMBER) {
        lua_pop(L, 1);
        return false;
    }
    RefuseNonFinite(L, -1, key);
    out = static_cast<float>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return true;
}

// Only a given value is clamped. For the range 0..1 a given 1.5 stores 1, while a missing key
// leaves field as it is, even outside the range.
void ReadClamped(lua_State* L, int options, const char* key, float lo, float hi, float& field) {
    float v = field;
    if (ReadFinite(L, options, key, v)) field = std::clamp(v, lo, hi);
}

void ReadColorList(lua_State* L, int table, const Weather& weather, std::vector<glm::vec3>& colours) {
    if (!lua_istable(L, table)) return;
    // A relative index such as -1 would name another value once the loop pushes its keys.
    table = lua_absindex(L, table);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (const glm::vec3* v = TestVec3(L, -1)) {
            if (!(std::isfinite(v->x) && std::isfinite(v->y) && std::isfinite(v->z)))
                luaL_error(L, "a colour holds a number that is not finite");
            // Past kColourSlots further vec3s are dropped without an error, though they are still
            // checked to be finite.
            if (colours.size() < WeatherPreset::kColourSlots) colours.push_back(glm::max(*v, glm::vec3(0.0f)));
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            weather.AppendPaletteColours({lua_tostring(L, -1)}, colours);
        }
        // Pops the value but leaves the key, from which lua_next finds the next pair.
        lua_pop(L, 1);
    }
}

// Later readers win: rain_style = "characters" with rain_glyphs = false ends with the glyphs on.
WeatherPreset ReadWeatherPresetOptions(lua_State* L, int options, const WeatherPreset& base, const Weather& weather) {
    const int o = lua_absindex(L, options);
    WeatherPreset p = base;
    ReadCloudAndLight(L, o, p);
    ReadColoursAndSizes(L, o, p);
    ReadGlyphs(L, o, p);
    ReadRainPalette(L, o, weather, p);
    ReadRainStyle(L, o, p);
    ReadDustLook(L, o, p);
    ReadDustStyle(L, o, p);
    ReadDustPalette(L, o, weather, p);
    ReadLookFlags(L, o, p);
    return p;
}

// Leaves one new table on the stack, with keys that ReadWeatherPresetOptions reads, so a script
// can change it and define it again. The round trip is not exact: a glyph value of 0.7 comes back
// as true and then 1, and the style keys raise both lock flags.
void WeatherPresetToTable(lua_State* L, const WeatherPreset& p) {
    lua_createtable(L, 0, 28);
    const struct {
        const char* key;
        float value;
    } numbers[] = {{"cover", p.cover}, {"density", p.density}, {"fog", p.fog},         {"rain", p.rain},
                   {"snow", p.snow},   {"wind", p.wind},       {"light", p.light},     {"sky", p.sky},
                   {"saturation", p.saturation}, {"cirrus", p.cirrus}, {"towers", p.towers},
                   {"lightning", p.lightning}};
    for (const auto& n : numbers) SetNumberField(L, n.key, n.value);
    SetColourField(L, "rain_color", p.rain_color);
    SetNumberField(L, "rain_glow", p.rain_glow);
    SetNumberField(L, "dust", p.dust);
    SetColourField(L, "dust_color", p.dust_color);
    SetNumberField(L, "wet", p.wet);
    SetBoolField(L, "rain_glyphs", p.rain_glyphs > 0.5f);
    SetBoolField(L, "dust_glyphs", p.dust_glyphs > 0.5f);
    SetNumberField(L, "rain_size", p.rain_size);
    SetNumberField(L, "rain_area", p.rain_area);
    SetNumberField(L, "rain_distance", p.rain_distance);
    SetPaletteField(L, "rain_colors", p.rain_colors, p.rain_color_count);
    SetStringField(L, "rain_style", RainStyleName(p));
    SetPaletteField(L, "dust_colors", p.dust_colors, p.dust_color_count);
    SetStringField(L, "dust_style", DustStyleName(p));
    SetNumberField(L, "dust_size", p.dust_size);
    SetNumberField(L, "dust_glow", p.dust_glow);
}

int WeatherDefine(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    lua::CheckTable(L, 2);
    Weather& w = WeatherFromContext(WeatherContext(L));
    if (name.empty() || name == kSnapshot) return 0;
    const auto found = w.presets.find(name);
    // An existing name is its own base, so definitions add up: { fog = 2 } followed by { rain = 1
    // } keeps the fog at 2.
    const WeatherPreset& base = found != w.presets.end() ? found->second : BuiltInPresets().at("clear");
    const WeatherPreset preset = ReadWeatherPresetOptions(L, 2, base, w);
    w.presets[name] = preset;
    return 0;
}

int WeatherPalettes(lua_State* L) {
    const Weather& w = WeatherFromContext(WeatherContext(L));
    lua_createtable(L, 0, static_cast<int>(w.palettes.size()));
    for (const auto& [name, colours] : w.palettes) {
        PushColourArray(L, colours);
        lua_setfield(L, -2, name.c_str());
    }
    return 1;
}

int WeatherDefinePalette(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    lua::CheckTable(L, 2);
    Weather& w = WeatherFromContext(WeatherContext(L));
    std::vector<glm::vec3> colours;
    ReadColorList(L, 2, w, colours);
    // When the list gives no colour, a palette already stored under the name stays and the script
    // gets false.
    if (!colours.empty()) w.palettes[name] = colours;
    lua_pushboolean(L, colours.empty() ? 0 : 1);
    return 1;
}

int WeatherPresetOf(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    const Weather& w = WeatherFromContext(WeatherContext(L));
    const auto found = w.presets.find(name);
    if (name == kSnapshot || found == w.presets.end()) lua_pushnil(L);
    else WeatherPresetToTable(L, found->second);
    return 1;
}

int WeatherPresetNames(lua_State* L) {
    const Weather& w = WeatherFromContext(WeatherContext(L));
    lua_createtable(L, static_cast<int>(w.presets.size()), 0);
    lua_Integer k = 0;
    for (const auto& entry : w.presets) {
        if (entry.first == kSnapshot) continue;
        lua_pushstring(L, entry.first.c_str());
        // k rises only for listed names, so the skipped entry leaves no hole in the Lua array.
        lua_rawseti(L, -2, ++k);
    }
    return 1;
}

} // namespace kx
