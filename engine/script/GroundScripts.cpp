// The `ground` table: which materials take hollows, the scripts' own presses and prints, how deep
// the ground is pressed and what lies under a point, the ground system's settings and its
// counters. The functions keep nothing: each reaches the scene, the physics world and the ground
// system through the game context; without a scene the calls that need one do nothing. Script
// positions are in the modelling tool's axes.
#include <algorithm>
#include <cmath>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "base/Log.h"
#include "gameplay/Ground.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptTexts.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Turns script arguments into calls on the ground system and pushes the answers back to Lua.
// Required arguments are checked before the scene or ground is tested, so a wrong position raises
// an error even when no scene is loaded. Options start from defaults set in each function, and a
// missing key leaves its default standing. Positions go through RequiredPosition and headings
// through HeadingOption, which change script axes and degrees into the engine's. ApplySettings
// writes straight into the Ground fields that SettingsFn then reads back.
constexpr float kDegrees = 0.017453292f;
constexpr float kHalfTurn = 3.1415927f;

// The context must be the closure's first upvalue: lua_touserdata's result is dereferenced without
// a test, so each function here has to be registered with it.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

// The dereference relies on RaiseArgument not returning. Whether the components are finite isn't
// tested here; PrintFn does that itself before its ray cast.
glm::vec3 RequiredPosition(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    return ZUpToYUp(*v);
}

// An index past the last argument has type LUA_TNONE and gives false, so callers can pass 2
// without counting the arguments.
bool IsOptions(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// The script's yaw in degrees as the engine's heading.
float HeadingOption(lua_State* L, int options) {
    float yaw = 0.0f;
    if (IsOptions(L, options)) ReadNumberOption(L, options, "yaw", yaw);
    // The half turn is added even without a yaw, so the default heading is pi and not 0. A yaw of
    // 90 gives 1.5708 + 3.1416 = 4.7124; the sum isn't wrapped.
    return yaw * kDegrees + kHalfTurn;
}

// A number setting: a finite number is kept at `lowest` or more; one that isn't is refused.
void NumberSetting(lua_State* L, int options, const char* key, float lowest, float& out) {
    float v = out;
    if (!ReadNumberOption(L, options, key, v)) return;
    if (!std::isfinite(v)) {
        Log(LogLevel::Warn, "ground.settings: %s is not a finite number (kept at %g)", key, double(out));
        return;
    }
    // Infinities were refused above, so only finite values are clamped: a print_life of -5 becomes
    // 0.
    out = std::max(lowest, v);
}

void PrintLimitSetting(lua_State* L, int options, int32_t& out) {
    const bool number = PushOption(L, options, "print_limit") == LUA_TNUMBER;
    if (number) {
        // Integers are clamped as 64-bit values without passing through a double: 2^40 becomes
        // INT32_MAX instead of losing its high bits in the cast.
        if (lua_isinteger(L, -1)) {
            out = static_cast<int32_t>(std::clamp<lua_Integer>(lua_tointeger(L, -1), INT32_MIN, INT32_MAX));
        } else if (const double v = lua_tonumber(L, -1); std::isfinite(v)) {
            // Clamped while still a double, because casting an out-of-range double to an integer
            // is undefined. 12.5 rounds to 13.
            out = static_cast<int32_t>(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
        } else {
            Log(LogLevel::Warn, "ground.settings: print_limit is not a finite number (kept at %d)", out);
        }
    }
    lua_pop(L, 1);
    // Runs whether or not the option was given, so the limit is at least 1 after every call.
    out = std::max(1, out);
}

// False selects no kind, and a string is parsed with the current kind passed as the fallback.
// True, nil and other types change nothing.
void DustySetting(lua_State* L, int options, int32_t& out) {
    const int type = PushOption(L, options, "dusty");
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1))
        out = kGroundNone;
    else if (type == LUA_TSTRING)
        out = ParseGroundKind(lua_tostring(L, -1), out);
    lua_pop(L, 1);
}

// Settings are taken one by one: a refused number keeps its old value while the others still
// apply.
void ApplySettings(lua_State* L, int o, Ground& g) {
    ReadBoolOption(L, o, "deform", g.deform);
    ReadBoolOption(L, o, "prints", g.prints);
    NumberSetting(L, o, "print_life", 0.0f, g.print_life);
    NumberSetting(L, o, "print_fade", 0.0f, g.print_fade);
    PrintLimitSetting(L, o, g.print_limit);
    ReadBoolOption(L, o, "surfaces", g.surfaces);
    // The lowest value of 0.1 keeps both times above zero: dry_time = 0 is stored as 0.1.
    NumberSetting(L, o, "dry_time", 0.1f, g.dry_time);
    NumberSetting(L, o, "clean_time", 0.1f, g.clean_time);
    NumberSetting(L, o, "range", 0.0f, g.range);
    DustySetting(L, o, g.dusty);
}

int DeformableFn(lua_State* L) {
    const std::string material(lua::CheckString(L, 1));
    GameContext& c = Context(L);
    float depth = 0.06f, refill = 120.0f;
    int32_t kind = kGroundSand;
    if (IsOptions(L, 2)) {
        ReadNumberOption(L, 2, "depth", depth);
        ReadNumberOption(L, 2, "refill", refill);
        std::string name;
        if (ReadStringOption(L, 2, "kind", name)) kind = ParseGroundKind(name, kGroundSand);
    } else if (lua_isboolean(L, 2) && !lua_toboolean(L, 2)) {
        depth = 0.0f;
    }
    // Without a scene or ground the script gets 0, the same answer as when no material matched.
    const int matched = c.scene && c.ground ? c.ground->SetDeformable(*c.scene, material, depth, refill, kind) : 0;
    lua_pushinteger(L, matched);
    return 1;
}

int SettingsFn(lua_State* L) {
    Ground* g = Context(L).ground;
    if (g && IsOptions(L, 1)) ApplySettings(L, 1, *g);
    // The table is filled after the changes, so a script sees the values as clamped, not as it
    // sent them. Without a ground it's empty.
    lua_newtable(L);
    if (!g) return 1;
    SetBoolField(L, "deform", g->deform);
    SetBoolField(L, "prints", g->prints);
    SetNumberField(L, "print_life", g->print_life);
    SetNumberField(L, "print_fade", g->print_fade);
    SetIntegerField(L, "print_limit", g->print_limit);
    SetBoolField(L, "surfaces", g->surfaces);
    SetNumberField(L, "dry_time", g->dry_time);
    SetNumberField(L, "clean_time", g->clean_time);
    SetNumberField(L, "range", g->range);
    // A kind without a name is reported as false, the same value DustySetting reads as no kind.
    if (const char* dusty = GroundKindName(g->dusty))
        SetStringField(L, "dusty", dusty);
    else
        SetBoolField(L, "dusty", false);
    return 1;
}

int PressFn(lua_State* L) {
    const glm::vec3 at = RequiredPosition(L, 1);
    float length = 0.3f, width = 0.12f, depth = 0.05f;
    if (IsOptions(L, 2)) {
        ReadNumberOption(L, 2, "length", length);
        ReadNumberOption(L, 2, "width", width);
        ReadNumberOption(L, 2, "depth", depth);
    }
    GameContext& c = Context(L);
    // Only scene and ground are tested; physics is handed on as it is and may be null.
    // HeadingOption checks index 2 again, so a call without options is fine.
    if (c.scene && c.ground) c.ground->Press(*c.scene, c.physics, at, HeadingOption(L, 2), length, width, depth, true);
    return 0;
}

int DepthFn(lua_State* L) {
    const glm::vec3 at = RequiredPosition(L, 1);
    const Ground* g = Context(L).ground;
    // Height plays no part: after the axis change y is up, and only x and z are passed.
    lua_pushnumber(L, g ? g->DepthAt(at.x, at.z) : 0.0f);
    return 1;
}

int UnderFn(lua_State* L) {
    const glm::vec3 at = RequiredPosition(L, 1);
    GameContext& c = Context(L);
    const Material* m = c.scene && c.ground ? c.ground->MaterialUnder(*c.scene, c.physics, at, 2.0f) : nullptr;
    // The kind is stored as a float in deform.z, so it's cast back before its name is looked up.
    // No material and a kind without a name both give nil.
    const char* name = m ? GroundKindName(static_cast<int32_t>(m->deform.z)) : nullptr;
    if (name)
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

int PrintFn(lua_State* L) {
    const glm::vec3 at = RequiredPosition(L, 1);
    bool boot = true;
    float strength = 0.4f, scale = 1.0f;
    if (IsOptions(L, 2)) {
        std::string kind;
        // Only the exact text "hoof" gives a hoof print; any other kind, "Hoof" included, is a
        // boot.
        if (ReadStringOption(L, 2, "kind", kind)) boot = kind != "hoof";
        ReadNumberOption(L, 2, "strength", strength);
        ReadNumberOption(L, 2, "scale", scale);
    }
    GameContext& c = Context(L);
    if (!c.scene || !c.ground) return 0;
    // These stand when there's no physics or the ray meets nothing: the print then lies at the
    // given point, facing up.
    glm::vec3 point = at, normal(0.0f, 1.0f, 0.0f);
    // One test covers all three components, since a NaN or infinity in any of them makes the sum
    // non-finite. The ray starts 0.5 above the point and is 2 long, so from height 1 it searches
    // from 1.5 down to -0.5.
    if (c.physics && std::isfinite(at.x + at.y + at.z))
        if (const std::optional<RayHit> hit = c.physics->RayCastAny(at + glm::vec3(0.0f, 0.5f, 0.0f),
                                                                    glm::vec3(0.0f, -1.0f, 0.0f), 2.0f)) {
            point = hit->point;
            normal = hit->normal;
        }
    // Lifted 0.01 along the surface normal: on a flat floor at height 0 the print is placed at
    // 0.01.
    c.ground->AddPrint(*c.scene, point + 0.01f * normal, normal, HeadingOption(L, 2), boot, scale, strength, kGroundNone);
    return 0;
}

int InfoFn(lua_State* L) {
    const Ground* g = Context(L).ground;
    lua_newtable(L);
    if (!g) return 1;
    // The fifth value of the GPU data serves as a flag held in a float, hence the comparison with
    // 0.5.
    SetBoolField(L, "on", g->Gpu()[4] > 0.5f);
    SetIntegerField(L, "prints", static_cast<long long>(g->print_list.size()));
    SetIntegerField(L, "made", g->made);
    SetIntegerField(L, "presses", g->presses);
    SetIntegerField(L, "pressed", g->PressedCells());
    SetIntegerField(L, "characters", static_cast<long long>(g->bodies.size()));
    SetIntegerField(L, "boot_prints", g->boot_prints);
    SetIntegerField(L, "hoof_prints", g->hoof_prints);
    SetIntegerField(L, "ruts", g->ruts);
    SetIntegerField(L, "body_presses", g->body_presses);
    SetIntegerField(L, "tinted", g->tinted);
    return 1;
}

int ClearFn(lua_State* L) {
    GameContext& c = Context(L);
    if (c.scene && c.ground) c.ground->Clear(*c.scene);
    return 0;
}

} // namespace

void BindGroundScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    BindContextTable(L, context, "ground",
                     {{"deformable", DeformableFn}, {"settings", SettingsFn}, {"press", PressFn}, {"depth", DepthFn},
                      {"under", UnderFn}, {"print", PrintFn}, {"info", InfoFn}, {"clear", ClearFn}});
}

} // namespace kx
