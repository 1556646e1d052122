#pragma once
// What the `weather` and `time_of_day` tables share: the weather they work on, the reading of a
// preset's options and the writing of a preset as a table. Main thread, inside a Lua call.
#include <vector>

#include <glm/vec3.hpp>

#include "gameplay/Weather.h"

struct lua_State;

namespace kx {

struct GameContext;

// The game context's weather, or a spare one kept for the process when the context has none.
Weather& WeatherFromContext(GameContext& context);

// A preset read from the options table at `options` over `base`; a key that is absent or of
// another type keeps the base's value, a number that isn't finite raises an error naming it.
WeatherPreset ReadWeatherPresetOptions(lua_State* L, int options, const WeatherPreset& base, const Weather& weather);
// Appends the vec3 colours (raised to at least 0) and the named palettes' colours of the table
// at `table` in visiting order while fewer than eight are held; other values are skipped.
void ReadColorList(lua_State* L, int table, const Weather& weather, std::vector<glm::vec3>& colours);
// Pushes a new table with the preset's script keys.
void WeatherPresetToTable(lua_State* L, const WeatherPreset& preset);

// The context a weather function was registered with (its first upvalue).
GameContext& WeatherContext(lua_State* L);
// Raises an error naming the field when the value at `index` is a number that isn't finite as a
// float.
void RefuseNonFinite(lua_State* L, int index, const char* field);
// options[key] into `out` when it is a number (finite, or an error naming the key); false when
// absent or of another type.
bool ReadFinite(lua_State* L, int options, const char* key, float& out);
// options[key], clamped to [lo, hi], into `field` when it is a number; `field` stays otherwise.
void ReadClamped(lua_State* L, int options, const char* key, float lo, float hi, float& field);

// The preset and palette functions of the `weather` table: define, palettes, define_palette,
// preset and presets.
int WeatherDefine(lua_State* L);
int WeatherPalettes(lua_State* L);
int WeatherDefinePalette(lua_State* L);
int WeatherPresetOf(lua_State* L);
int WeatherPresetNames(lua_State* L);

} // namespace kx
