// The `vegetation` table: which materials sway in the wind or also bend away from what moves
// through them, the scripts' own pushes, how far plants are pushed at a point, the trampling
// settings and the vegetation system's counters. The functions keep nothing: each reaches the
// scene and the vegetation system through the game context, and gives the neutral result when
// either is absent. Script positions and vectors are in the modelling tool's axes.
#include <algorithm>
#include <cmath>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "gameplay/Vegetation.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptTexts.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Turns script calls into calls on the vegetation system, found with the scene through a
// GameContext pointer held in each function's first upvalue. That pointer is read untested, so the
// functions work only as closures made with the context, which must outlive them. Arguments are
// checked before the system is looked for, so a wrong material name or position raises an error
// even in a game without vegetation. Options then overlay defaults, and vectors change axes on the
// way in and out.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

glm::vec3 RequiredVec3(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    return *v;
}

// A full userdata passes as well as a table, since it can answer keys through its metatable; nil,
// numbers, strings and booleans leave the caller on its defaults.
bool IsOptions(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// A number option clamped into [lo, hi] when the key holds a finite number.
void ClampedOption(lua_State* L, int options, const char* key, float lo, float hi, float& out) {
    float v = out;
    // An unusable value leaves out as it was, without clamping what is already stored. With bounce
    // limited to [0, 0.85], 2 is stored as 0.85, while an infinity changes nothing.
    if (ReadFiniteNumberOption(L, options, key, v)) out = std::clamp(v, lo, hi);
}

// Returns the count SetBendable reports, or 0 without a scene or vegetation system.
int BendableFn(lua_State* L) {
    const std::string material(lua::CheckString(L, 1));
    GameContext& c = Context(L);
    if (!c.scene || !c.vegetation) {
        lua_pushinteger(L, 0);
        return 1;
    }
    int matched = 0;
    // Only an explicit false switches bending off. A missing argument, nil or true goes to the
    // other branch and switches it on with the default numbers.
    if (lua_isboolean(L, 2) && !lua_toboolean(L, 2)) {
        matched = c.vegetation->SetBendable(*c.scene, material, false, -1.0f, 1.0f, 0.0f);
    } else {
        float sway = -1.0f, stiffness = 1.0f, flutter = 0.0f;
        if (IsOptions(L, 2)) {
            ReadFiniteNumberOption(L, 2, "sway", sway);
            ReadFiniteNumberOption(L, 2, "stiffness", stiffness);
            ReadFiniteNumberOption(L, 2, "flutter", flutter);
        }
        matched = c.vegetation->SetBendable(*c.scene, material, true, sway, stiffness, flutter);
    }
    lua_pushinteger(L, matched);
    return 1;
}

// Unlike bendable, flutter starts at 1 here and a negative sway is raised to 0 before it is handed
// on; bendable passes a negative sway through, its own default being -1.
int SwayFn(lua_State* L) {
    const std::string material(lua::CheckString(L, 1));
    GameContext& c = Context(L);
    if (!c.scene || !c.vegetation) {
        lua_pushinteger(L, 0);
        return 1;
    }
    float sway = 0.3f, stiffness = 1.0f, flutter = 1.0f;
    if (IsOptions(L, 2)) {
        ReadFiniteNumberOption(L, 2, "sway", sway);
        ReadFiniteNumberOption(L, 2, "stiffness", stiffness);
        ReadFiniteNumberOption(L, 2, "flutter", flutter);
    }
    lua_pushinteger(L, c.vegetation->SetSway(*c.scene, material, std::max(0.0f, sway), stiffness, flutter));
    return 1;
}

void ApplySettings(lua_State* L, int o, Vegetation& v) {
    // Just under the largest float, so settings clamped with it have in effect only a lower bound.
    constexpr float kNoLimit = 3.4e38f;
    ReadBoolOption(L, o, "on", v.on);
    ClampedOption(L, o, "recover", 0.05f, kNoLimit, v.recover);
    ClampedOption(L, o, "bounce", 0.0f, 0.85f, v.bounce);
    ClampedOption(L, o, "strength", 0.0f, 2.0f, v.strength);
    ClampedOption(L, o, "range", 0.0f, kNoLimit, v.range);
    ClampedOption(L, o, "character", 0.05f, kNoLimit, v.character);
    ClampedOption(L, o, "horse", 0.05f, kNoLimit, v.horse);
    ClampedOption(L, o, "vehicle", 0.05f, kNoLimit, v.vehicle);
    ClampedOption(L, o, "body", 0.05f, kNoLimit, v.body);
    ClampedOption(L, o, "agent", 0.05f, kNoLimit, v.agent);
    ClampedOption(L, o, "wake", 0.0f, 3.0f, v.wake);
    ClampedOption(L, o, "wake_speed", 0.0f, kNoLimit, v.wake_speed);
}

void SetNumber(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void SetInteger(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void SetBoolean(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, key);
}

// Applies the options first and reads the fields back afterwards, so the returned table shows the
// clamped values. Called without options it only reports; without a vegetation system the table is
// empty.
int SettingsFn(lua_State* L) {
    Vegetation* v = Context(L).vegetation;
    if (v && IsOptions(L, 1)) ApplySettings(L, 1, *v);
    lua_newtable(L);
    if (!v) return 1;
    SetBoolean(L, "on", v->on);
    SetNumber(L, "recover", v->recover);
    SetNumber(L, "bounce", v->bounce);
    SetNumber(L, "strength", v->strength);
    SetNumber(L, "range", v->range);
    SetNumber(L, "wake", v->wake);
    SetNumber(L, "wake_speed", v->wake_speed);
    SetNumber(L, "character", v->character);
    SetNumber(L, "horse", v->horse);
    SetNumber(L, "vehicle", v->vehicle);
    SetNumber(L, "body", v->body);
    SetNumber(L, "agent", v->agent);
    return 1;
}

int PushFn(lua_State* L) {
    const glm::vec3 position = RequiredVec3(L, 1);
    // Tests the Lua type itself, so a numeric string such as "3" is not converted and the radius
    // stays 1.
    const float radius = lua_type(L, 2) == LUA_TNUMBER ? lua::NarrowToFloat(lua_tonumber(L, 2)) : 1.0f;
    glm::vec3 velocity(0.0f);
    float amount = 1.0f;
    if (IsOptions(L, 3)) {
        ReadVec3Option(L, 3, "velocity", velocity);
        ReadNumberOption(L, 3, "amount", amount);
    }
    if (Vegetation* v = Context(L).vegetation) v->AddPush(ZUpToYUp(position), radius, ZUpToYUp(velocity), amount);
    return 0;
}

// Returns two values: the strength of the push and its direction as a flat script vector. An
// engine push of (0.3, 0.4) gives 0.5 and vec3(0.3, -0.4, 0), because script y is engine z
// negated.
int BendAtFn(lua_State* L) {
    const glm::vec3 at = ZUpToYUp(RequiredVec3(L, 1));
    const Vegetation* v = Context(L).vegetation;
    const glm::vec2 push = v ? v->PushAt(at.x, at.z) : glm::vec2(0.0f);
    lua_pushnumber(L, std::sqrt(push.x * push.x + push.y * push.y));
    PushVec3(L, glm::vec3(push.x, 0.0f - push.y, 0.0f));   // no -0 for a zero push
    return 2;
}

int StatsFn(lua_State* L) {
    const Vegetation* v = Context(L).vegetation;
    lua_newtable(L);
    if (!v) return 1;
    // Read from the second gpu entry and not from v->on, the field that settings writes; with
    // fewer than two entries it reports false.
    SetBoolean(L, "on", v->gpu.size() > 1 && v->gpu[1].x > 0.5f);
    SetInteger(L, "bodies", v->bodies);
    SetInteger(L, "bent_cells", v->bent_cells);
    SetInteger(L, "wake_points", v->wake_points);
    SetInteger(L, "bendable_meshes", v->bendable_meshes);
    SetNumber(L, "update_ms", v->update_ms);
    return 1;
}

} // namespace

void BindVegetationScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    BindContextTable(L, context, "vegetation",
                     {{"bendable", BendableFn}, {"sway", SwayFn}, {"settings", SettingsFn}, {"push", PushFn},
                      {"bend_at", BendAtFn}, {"stats", StatsFn}});
}

} // namespace kx
