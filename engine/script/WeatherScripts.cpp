// The `time_of_day` and `weather` tables: the clock and the sun, the preset shown and the changes
// to it, climate, lightning, the ground's wetness, the sound volumes and the sky exposure. The
// functions keep nothing: each reaches the weather through the game context on every call.
// Positions and directions are in the scripts' Z-up axes; colours are not converted. A client
// follows the host's weather and clock, so its changes to them are refused.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "base/Log.h"
#include "net/Network.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptTexts.h"
#include "script/SubsystemBindings.h"
#include "script/WeatherScripts.h"

namespace kx {

namespace {

// Fills two global Lua tables with functions that fetch the Weather, read their arguments through
// the checked readers, and then set its fields or call its methods. Several also return the
// resulting state, so a call without arguments serves as a query. Changes to the clock, the preset
// shown, the climate and the strikes first ask RefusedOnClient, while the sound volumes and the
// drive switches are set without asking. BindWeatherScripts ties each function to the context by a
// raw pointer, so it has to run before scripts use the tables, and the context has to outlive
// them.
Weather& W(lua_State* L) { return WeatherFromContext(WeatherContext(L)); }

// Up (0, 1, 0) becomes (0, 0, 1), and (0, 0, -1) becomes (0, 1, 0). Needed on each vector handed
// to a script.
glm::vec3 YUpToZUp(const glm::vec3& v) { return glm::vec3(v.x, -v.z, v.y); }

// Any userdata passes, a vec3 included, so callers that need a plain table have to test for it
// themselves.
bool IsOptions(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// True, with one warning a run for the function, when this game follows a host's weather.
bool RefusedOnClient(lua_State* L, const char* function) {
    // Callers ask this before they write anything, since it only reports and cannot undo a change.
    // Either sign is enough: a network in the client role, or a weather marked remote.
    GameContext& c = WeatherContext(L);
    const bool client = (c.network && c.network->IsClient()) || WeatherFromContext(c).remote;
    if (!client) return false;
    // Static, so the names already warned about are shared by all Lua states and contexts in the
    // process.
    static std::set<std::string> warned;
    if (warned.insert(function).second)
        Log(LogLevel::Warn, "%s is refused: a client's weather and clock follow the host", function);
    return true;
}

glm::vec3 RequiredPosition(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    // RaiseArgument must not return here, because v is dereferenced right after.
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    if (!(std::isfinite(v->x) && std::isfinite(v->y) && std::isfinite(v->z)))
        luaL_error(L, "'position' holds a number that is not finite");
    return ZUpToYUp(*v);
}

// ---- time_of_day

float WrapHour(float h) { return std::fmod(std::fmod(h, 24.0f) + 24.0f, 24.0f); }

void ApplyClockOptions(lua_State* L, int o, TimeOfDay& clock) {
    // Starts as true, so an options table without "on" switches the clock on, just as a bare hour
    // does in ClockSet.
    bool on = true;
    ReadBoolOption(L, o, "on", on);
    clock.enabled = on;
    float hour = 0.0f;
    if (ReadFinite(L, o, "hour", hour)) clock.hour = WrapHour(hour);
    ReadClamped(L, o, "day_minutes", 0.0f, 3.4e38f, clock.day_minutes);
    ReadClamped(L, o, "latitude", -90.0f, 90.0f, clock.latitude);
    // Only Lua integers count: 172.0 is a float and is ignored, while 400 is clamped to 365.
    if (PushOption(L, o, "day_of_year") == LUA_TNUMBER && lua_isinteger(L, -1))
        clock.day_of_year = static_cast<std::int32_t>(std::clamp<lua_Integer>(lua_tointeger(L, -1), 1, 365));
    lua_pop(L, 1);
    ReadFinite(L, o, "north", clock.north);
}

int ClockSet(lua_State* L) {
    if (RefusedOnClient(L, "time_of_day.set")) return 0;
    TimeOfDay& clock = W(L).clock;
    // A bare number is the hour and starts the clock. A value that is neither a number nor
    // options, a numeric string among them, changes nothing.
    if (lua_type(L, 1) == LUA_TNUMBER) {
        RefuseNonFinite(L, 1, "hour");
        clock.enabled = true;
        clock.hour = WrapHour(static_cast<float>(lua_tonumber(L, 1)));
    } else if (IsOptions(L, 1)) {
        ApplyClockOptions(L, 1, clock);
    }
    return 0;
}

int ClockGet(lua_State* L) {
    const TimeOfDay& clock = W(L).clock;
    const float sun_height = clock.SunHeight();
    lua_createtable(L, 0, 11);
    SetBoolField(L, "on", clock.enabled);
    SetNumberField(L, "hour", clock.hour);
    SetIntegerField(L, "day", clock.day);
    SetNumberField(L, "day_minutes", clock.day_minutes);
    SetNumberField(L, "latitude", clock.latitude);
    SetIntegerField(L, "day_of_year", clock.day_of_year);
    SetNumberField(L, "north", clock.north);
    SetNumberField(L, "sun_height", sun_height);
    // Night needs a sun height under -6, so at -3 this is still false.
    SetBoolField(L, "night", sun_height < -6.0f);
    PushVec3(L, YUpToZUp(clock.SunDirection()));
    lua_setfield(L, -2, "sun");
    PushVec3(L, YUpToZUp(clock.MoonDirection()));
    lua_setfield(L, -2, "moon");
    return 1;
}

int ClockHour(lua_State* L) {
    lua_pushnumber(L, W(L).clock.hour);
    return 1;
}

int ClockOff(lua_State* L) {
    if (!RefusedOnClient(L, "time_of_day.off")) W(L).clock.enabled = false;
    return 0;
}

// ---- weather

int WeatherSound(lua_State* L) {
    Weather& w = W(L);
    // The volumes are clamped to 0..4 and a missing key keeps its current value. The table below
    // is built after the changes, so it shows the clamped values.
    if (IsOptions(L, 1)) {
        ReadClamped(L, 1, "rain_volume", 0.0f, 4.0f, w.rain_volume_scale);
        ReadClamped(L, 1, "wind_volume", 0.0f, 4.0f, w.wind_volume_scale);
        ReadClamped(L, 1, "thunder_volume", 0.0f, 4.0f, w.thunder_volume_scale);
    }
    lua_createtable(L, 0, 3);
    SetNumberField(L, "rain_volume", w.rain_volume_scale);
    SetNumberField(L, "wind_volume", w.wind_volume_scale);
    SetNumberField(L, "thunder_volume", w.thunder_volume_scale);
    return 1;
}

int WeatherSet(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    // Stays -1 when no number is given and goes to SetPreset like that, unless the weather was
    // off.
    float seconds = -1.0f;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        RefuseNonFinite(L, 2, "seconds");
        seconds = static_cast<float>(lua_tonumber(L, 2));
    }
    Weather& w = W(L);
    // The refusal is tested first, so a client is warned even for an unknown name. The reserved
    // name needs its own test because the presets map may hold an entry for it.
    if (RefusedOnClient(L, "weather.set") || name == "__from" || !w.presets.count(name)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Weather that was off is switched on and gets 0 seconds, whatever time the script gave:
    // set("storm", 30) passes 0 the first time and 30 once the weather is on.
    if (!w.enabled) {
        w.enabled = true;
        seconds = 0.0f;
    }
    lua_pushboolean(L, w.SetPreset(name, seconds) ? 1 : 0);
    return 1;
}

int WeatherGet(lua_State* L) {
    const Weather& w = W(L);
    // The preset table comes first and the live state is added to it. "wet" is thus the look's own
    // value, while "wetness" is the ground's current one.
    WeatherPresetToTable(L, w.CurrentLook());
    SetBoolField(L, "on", w.enabled);
    SetStringField(L, "name", w.name);
    // Scripts never see the reserved name: the current preset's name takes its place.
    SetStringField(L, "from", w.from == "__from" ? w.name : w.from);
    SetNumberField(L, "blend", w.blend);
    SetNumberField(L, "wetness", w.wetness);
    SetNumberField(L, "snow_cover", w.snow_cover);
    SetStringField(L, "climate", w.climate);
    SetNumberField(L, "auto", w.change_interval);
    SetIntegerField(L, "strikes", w.strikes);
    SetNumberField(L, "flash", w.flash);
    PushVec3(L, YUpToZUp(w.last_bolt));
    lua_setfield(L, -2, "bolt");
    return 1;
}

int WeatherOff(lua_State* L) {
    if (!RefusedOnClient(L, "weather.off")) W(L).enabled = false;
    return 0;
}

int WeatherOn(lua_State* L) {
    if (!RefusedOnClient(L, "weather.on")) W(L).enabled = true;
    return 0;
}

int WeatherAuto(lua_State* L) {
    const float minutes = lua::CheckNumber(L, 1);
    // The argument is checked before the refusal, so a bad number raises an error on a client too.
    RefuseNonFinite(L, 1, "minutes");
    if (RefusedOnClient(L, "weather.auto")) return 0;
    Weather& w = W(L);
    // A negative interval is stored as 0. The climate changes only if a string follows, and the
    // custom weights are left alone.
    w.change_interval = std::max(0.0f, minutes);
    if (lua_type(L, 2) == LUA_TSTRING) w.climate = lua_tostring(L, 2);
    return 0;
}

// Read whole before they replace the old weights, so a refused weight changes nothing.
void ReadClimateWeights(lua_State* L, int table, Weather& w) {
    std::map<std::string, float> weights;
    // Anything but a table leaves the new map empty, which clears the old weights just as {} does.
    if (lua_istable(L, table)) {
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            // The key's type is tested before lua_tostring, which would turn a number key into a
            // string in place and confuse lua_next. Pairs of other types are skipped.
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
                const std::string preset = lua_tostring(L, -2);
                RefuseNonFinite(L, -1, preset.c_str());
                weights[preset] = static_cast<float>(lua_tonumber(L, -1));
            }
            lua_pop(L, 1);
        }
    }
    w.climate_weights = std::move(weights);
}

int WeatherClimate(lua_State* L) {
    Weather& w = W(L);
    // A call that changes nothing skips the refusal test, so a client can ask for the climate
    // without a warning.
    const bool change = IsOptions(L, 1) || lua_type(L, 1) == LUA_TSTRING;
    if (change && !RefusedOnClient(L, "weather.climate")) {
        if (lua_type(L, 1) == LUA_TSTRING) {
            // The weights have to go, or the answer below would still be "custom" and hide the
            // named climate.
            w.climate_weights.clear();
            w.climate = lua_tostring(L, 1);
        } else {
            ReadClimateWeights(L, 1, w);
        }
    }
    // Reports the state after the call, so a refused change returns the climate still in force.
    // Weights hide the stored name without erasing it.
    lua_pushstring(L, w.climate_weights.empty() ? w.climate.c_str() : "custom");
    return 1;
}

int WeatherDrive(lua_State* L) {
    Weather& w = W(L);
    // Each switch changes only when its key is given, so { sun = false } leaves sky and clouds as
    // they were.
    if (IsOptions(L, 1)) {
        ReadBoolOption(L, 1, "sun", w.drive_sun);
        ReadBoolOption(L, 1, "sky", w.drive_sky);
        ReadBoolOption(L, 1, "clouds", w.drive_clouds);
    }
    lua_createtable(L, 0, 3);
    SetBoolField(L, "sun", w.drive_sun);
    SetBoolField(L, "sky", w.drive_sky);
    SetBoolField(L, "clouds", w.drive_clouds);
    return 1;
}

int WeatherLightning(lua_State* L) {
    Weather& w = W(L);
    // Only a plain table holds options: any other value, a vec3 among them, strikes anywhere.
    if (!lua_istable(L, 1)) {
        if (!RefusedOnClient(L, "weather.lightning")) w.AddRandomStrike();
        return 0;
    }
    PushOption(L, 1, "at");
    // at points into the value on the Lua stack, so the pop waits until StrikeAt has its position.
    // After that only its nullness is tested.
    const glm::vec3* at = TestVec3(L, -1);
    if (at && !(std::isfinite(at->x) && std::isfinite(at->y) && std::isfinite(at->z)))
        luaL_error(L, "'at' holds a number that is not finite");
    if (at && !RefusedOnClient(L, "weather.lightning")) w.StrikeAt(ZUpToYUp(*at));
    lua_pop(L, 1);
    // Reached without a position only: { bolts = false } sets the switch and strikes nothing,
    // while a table with a usable "at" strikes and its "bolts" is not read.
    if (!at) ReadBoolOption(L, 1, "bolts", w.bolts_on);
    return 0;
}

int WeatherGround(lua_State* L) {
    lua::CheckTable(L, 1);
    Weather& w = W(L);
    // The script's "wet" and "snow" are wetness and snow_cover here. A missing key keeps the
    // current value.
    ReadClamped(L, 1, "wet", 0.0f, 1.0f, w.wetness);
    ReadClamped(L, 1, "snow", 0.0f, 1.0f, w.snow_cover);
    return 0;
}

int WeatherPrecipitation(lua_State* L) {
    // Strict on purpose of type: nil and 0 raise an error here, where lua_toboolean alone would
    // read them as false and true.
    if (!lua_isboolean(L, 1)) lua::RaiseArgument(L, 1, "boolean", "not a boolean");
    W(L).precipitation_on = lua_toboolean(L, 1) != 0;
    return 0;
}

int WeatherExposure(lua_State* L) {
    lua_pushnumber(L, W(L).Exposure(RequiredPosition(L, 1)));
    return 1;
}

int WeatherSheltered(lua_State* L) {
    // Exactly 0.5 still counts as exposed.
    lua_pushboolean(L, W(L).Exposure(RequiredPosition(L, 1)) < 0.5f ? 1 : 0);
    return 1;
}

int WeatherStats(lua_State* L) {
    const Weather& w = W(L);
    lua_createtable(L, 0, 2);
    SetIntegerField(L, "rays", w.shelter.RaysThisFrame());
    SetIntegerField(L, "cells", w.CountShelterCells());
    return 1;
}

struct Function {
    const char* name;
    lua_CFunction f;
};

// Each closure carries the context as upvalue 1, the slot WeatherContext reads. A global already
// under that name is replaced, not extended.
void MakeTable(lua_State* L, const char* global, GameContext& context, std::initializer_list<Function> functions) {
    lua_newtable(L);
    for (const Function& fn : functions) {
        lua_pushlightuserdata(L, &context);
        lua_pushcclosure(L, fn.f, 1);
        lua_setfield(L, -2, fn.name);
    }
    lua_setglobal(L, global);
}

} // namespace

void BindWeatherScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    const int top = lua_gettop(L);
    MakeTable(L, "time_of_day", context,
              {{"set", ClockSet}, {"get", ClockGet}, {"hour", ClockHour}, {"off", ClockOff}});
    MakeTable(L, "weather", context,
              {{"sound", WeatherSound},
               {"set", WeatherSet},
               {"get", WeatherGet},
               {"off", WeatherOff},
               {"on", WeatherOn},
               {"define", WeatherDefine},
               {"palettes", WeatherPalettes},
               {"define_palette", WeatherDefinePalette},
               {"preset", WeatherPresetOf},
               {"presets", WeatherPresetNames},
               {"auto", WeatherAuto},
               {"climate", WeatherClimate},
               {"drive", WeatherDrive},
               {"lightning", WeatherLightning},
               {"ground", WeatherGround},
               {"precipitation", WeatherPrecipitation},
               {"exposure", WeatherExposure},
               {"sheltered", WeatherSheltered},
               {"stats", WeatherStats}});
    // Puts the stack back to its height on entry, so the caller's values are undisturbed.
    lua_settop(L, top);
}

} // namespace kx
