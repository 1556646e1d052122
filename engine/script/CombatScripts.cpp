// The `cover` and `perception` tables over the cover system, and the combat tick. The cover
// system's state is the process's one, made fresh at every level's binding. Vectors cross in the
// scripts' Z-up axes; numbers that are not finite are refused with an error naming them.
#include <cmath>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "base/Log.h"
#include "script/ApiSurface.h"
#include "script/CallForms.h"
#include "gameplay/Combat.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptTexts.h"
#include "script/SubsystemBindings.h"
#include "scripts/CombatScript.h"

namespace kx {

namespace {

// Starts the errors raised here for options; errors about positional arguments go through
// lua::RaiseArgument instead.
constexpr const char* kErrorPrefix = "lua: error: ";
// The radius of cover.near when its second argument isn't a number.
constexpr float kNearRadius = 15.0f;

// `context` is null before the first binding and after DropCombatScripts. Code that needs the
// level must test it, as Cover() and CoverOwnerKey do.
struct CombatBinding {
    CoverSystem cover;
    GameContext* context = nullptr;
    BindingConverters converters;
};

CombatBinding& Binding() {
    // Made at the first call and kept until the process ends. There is one for all Lua states, so
    // binding another state takes it over from the one before.
    static CombatBinding binding;
    return binding;
}

CoverWorld WorldOf(GameContext& c) {
    // The player is passed by address, so a change of player_entity shows through. The other
    // members are read at the time of the call, which is why Cover() sets the world again each
    // time.
    return CoverWorld{c.scene, c.physics, c.navigation, c.weather, &c.player_entity};
}

// The cover system, reaching the level's systems as the game context holds them now.
CoverSystem& Cover() {
    CombatBinding& b = Binding();
    if (b.context) b.cover.SetWorld(WorldOf(*b.context));
    return b.cover;
}

// Turns engine axes into script axes: (1, 2, 3) becomes (1, -3, 2), and the engine's up (0, 1, 0)
// becomes (0, 0, 1). Vectors handed to scripts go through here, those coming in through ZUpToYUp.
glm::vec3 YUpToZUp(const glm::vec3& v) { return glm::vec3(v.x, -v.z, v.y); }

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

[[noreturn]] void RaisePrefixed(lua_State* L, const std::string& text) {
    const std::string message = kErrorPrefix + text;
    lua_pushlstring(L, message.data(), message.size());
    // lua_error leaves by a jump or an exception and doesn't return. The terminate after it only
    // keeps the [[noreturn]] promise. Unlike luaL_error, it adds no script position to the text.
    lua_error(L);
    std::terminate();
}

// A required vector argument, in engine axes.
glm::vec3 CheckVector(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, kVec3Type, texts::kNotUserdataOfType);
    // Stopped here because a NaN would spread through each distance worked out from it, and every
    // ordering comparison with it would be false.
    if (!IsFinite(*v)) lua::RaiseArgument(L, index, kVec3Type, "a vector holding a number that is not finite");
    return ZUpToYUp(*v);
}

std::uint32_t CheckId(lua_State* L, int index) {
    return static_cast<std::uint32_t>(lua::CheckInteger(L, index, true));
}

// A vector option in engine axes; none when it is absent or not a vector.
std::optional<glm::vec3> VectorOption(lua_State* L, int options, const char* key, const char* function) {
    glm::vec3 v;
    // Absence is no error at this level; the caller decides. cover.find insists on `near` and
    // cover.add on `position`, while `from` and `dir` may stay empty.
    if (!ReadVec3Option(L, options, key, v)) return std::nullopt;
    if (!IsFinite(v)) RaisePrefixed(L, std::string(function) + ": '" + key + "' holds a number that is not finite");
    return ZUpToYUp(v);
}

// A number option; absent or another type keeps `out`.
bool NumberOption(lua_State* L, int options, const char* key, const char* function, float& out) {
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value)) return false;
    // `function` and `key` serve only the message, as in "lua: error: cover.find: 'max_dist' is
    // not a finite number". `out` is written after this test, so it never receives a value that
    // isn't finite.
    if (!std::isfinite(value)) RaisePrefixed(L, std::string(function) + ": '" + key + "' is not a finite number");
    out = value;
    return true;
}

// The owner key of a script value: a string as it is, a number's integer part, a live Entity's
// own key; anything else (a gone Entity among them) the empty key, which never claims.
std::string CoverOwnerKey(lua_State* L, int index, entt::entity* claimant = nullptr) {
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) return lua_tostring(L, index);
    if (type == LUA_TNUMBER) {
        const double number = lua_tonumber(L, index);
        if (!std::isfinite(number)) lua::RaiseArgument(L, index, "number", "a number that is not finite");
        // Cuts toward zero: 7.9 gives "7" and -7.9 gives "-7". The string "7" and the number 7 are
        // therefore the same owner.
        const double whole = std::trunc(number);
        // Catches negative zero too: -0.5 is cut to -0.0, which "%.0f" would print as "-0", a
        // different key from "0".
        if (whole == 0.0) return "0";
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", whole);
        return text;
    }
    const CombatBinding& b = Binding();
    if (type != LUA_TUSERDATA || !b.converters.entity_of || !b.context || !b.context->scene) return {};
    const entt::entity entity = b.converters.entity_of(L, index);
    // A script can keep an Entity after the entity is destroyed, so the handle is checked against
    // the registry before it becomes a key.
    if (entity == entt::null || !b.context->scene->registry.valid(entity)) return {};
    if (claimant) *claimant = entity;
    // The prefix keeps entities apart from plain numbers: entity value 7 gives "entity:7", the
    // number 7 gives "7". The integral value includes EnTT's version bits, so a new entity in a
    // reused slot gets another key.
    return "entity:" + std::to_string(static_cast<std::uint32_t>(entt::to_integral(entity)));
}

void PushPointTable(lua_State* L, const CoverPoint& p) {
    // Takes the cover system directly, without setting its world again; the callers got their
    // points through Cover() a moment before.
    CoverSystem& cover = Binding().cover;
    lua_createtable(L, 0, 11);
    SetIntegerField(L, "id", p.id);
    PushVec3(L, YUpToZUp(p.position));
    lua_setfield(L, -2, "position");
    PushVec3(L, YUpToZUp(p.facing));
    lua_setfield(L, -2, "dir");
    SetStringField(L, "height", p.high ? "high" : "low");
    SetBoolField(L, "over", !p.high);
    SetBoolField(L, "lean_left", p.lean_left);
    SetBoolField(L, "lean_right", p.lean_right);
    SetBoolField(L, "marker", p.source == CoverSource::Marker);
    SetBoolField(L, "added", p.source == CoverSource::Added);
    // `claimed_by` exists only on a claimed point and `behind` only when there is a name, so
    // scripts test both against nil.
    if (const std::string* owner = cover.ClaimOf(p.id)) SetStringField(L, "claimed_by", *owner);
    const std::string behind = cover.BehindName(p);
    if (!behind.empty()) SetStringField(L, "behind", behind);
}

void PushFindEntry(lua_State* L, const CoverFindEntry& e) {
    PushPointTable(L, e.point);
    SetNumberField(L, "score", e.score);
    SetNumberField(L, "distance", e.distance);
    // Without a threat the fields below are absent, not false. A script that must tell
    // "unprotected" from "not asked" compares `protected` with nil.
    if (!e.threat_given) return;
    SetBoolField(L, "protected", e.is_protected);
    SetBoolField(L, "can_shoot", e.can_shoot);
    if (e.peek) {
        PushVec3(L, YUpToZUp(*e.peek));
        lua_setfield(L, -2, "peek");
    }
}

// ---- cover

std::vector<glm::vec3> AvoidOption(lua_State* L, int options) {
    std::vector<glm::vec3> spots;
    if (PushOption(L, options, "avoid") == LUA_TTABLE) {
        // An absolute index, because each turn of the loop pushes a value and would shift a
        // relative one.
        const int list = lua_gettop(L);
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, list));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, list, i);
            // Entries that aren't vectors, or aren't finite, are passed over in silence, unlike
            // the vector options, where a number that isn't finite raises an error.
            if (const glm::vec3* v = TestVec3(L, -1); v && IsFinite(*v)) spots.push_back(ZUpToYUp(*v));
            lua_pop(L, 1);
        }
    }
    // Stands outside the test because PushOption leaves a value on the stack whatever its type.
    lua_pop(L, 1);
    return spots;
}

CoverFindOptions ReadFindOptions(lua_State* L) {
    CoverFindOptions o;
    const std::optional<glm::vec3> near = VectorOption(L, 1, "near", "cover.find");
    if (!near) RaisePrefixed(L, "cover.find: needs near = a position");
    o.near = *near;
    o.from = VectorOption(L, 1, "from", "cover.find");
    // The numbers, switches and strings read from here on keep the defaults of CoverFindOptions
    // when the script leaves them out.
    NumberOption(L, 1, "max_dist", "cover.find", o.max_dist);
    NumberOption(L, 1, "min_dist", "cover.find", o.min_dist);
    float ideal = 0.0f;
    if (NumberOption(L, 1, "ideal", "cover.find", ideal)) o.ideal = ideal;
    PushOption(L, 1, "owner");
    // Builds the key as cover.claim does, so a searcher is known under the same key as its claims.
    o.owner = CoverOwnerKey(L, -1);
    lua_pop(L, 1);
    ReadBoolOption(L, 1, "unclaimed", o.unclaimed);
    ReadBoolOption(L, 1, "flank", o.flank);
    NumberOption(L, 1, "side", "cover.find", o.side);
    ReadBoolOption(L, 1, "shoot", o.shoot);
    ReadStringOption(L, 1, "height", o.height);
    if (PushOption(L, 1, "count") == LUA_TNUMBER) {
        int whole = 0;
        const lua_Integer count = lua_tointegerx(L, -1, &whole);
        // Only whole numbers count: 3.0 gives 3, while 2.5 is ignored and the default stays. Zero
        // and negatives become 1, and the upper limit of 1048576 keeps the cast to 32 bits exact.
        if (whole) o.count = static_cast<std::int32_t>(std::clamp<lua_Integer>(count, 1, 1 << 20));
    }
    lua_pop(L, 1);
    o.avoid = AvoidOption(L, 1);
    return o;
}

int CoverFind(lua_State* L) {
    lua::CheckTable(L, 1);
    const CoverFindOptions o = ReadFindOptions(L);
    // The shape of the answer depends on the request, not on how many points are found. With count
    // 1 and no `list` it is the entry itself; otherwise it is an array, even of one entry. Finding
    // nothing gives nil in both cases, also with list = true.
    bool list = false;
    ReadBoolOption(L, 1, "list", list);
    const std::vector<CoverFindEntry> entries = Cover().Find(o);
    if (entries.empty()) {
        lua_pushnil(L);
    } else if (o.count == 1 && !list) {
        PushFindEntry(L, entries.front());
    } else {
        lua_createtable(L, static_cast<int>(entries.size()), 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PushFindEntry(L, entries[i]);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
    }
    return 1;
}

int CoverNear(lua_State* L) {
    const glm::vec3 centre = CheckVector(L, 1);
    float radius = kNearRadius;
    // Any other type, a numeric string included, falls back to the default radius without an
    // error; only a number that isn't finite is refused.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        radius = lua::CheckNumber(L, 2);
        if (!std::isfinite(radius)) lua::RaiseArgument(L, 2, "number", "a number that is not finite");
    }
    const std::vector<CoverPoint> points = Cover().Near(centre, radius);
    lua_createtable(L, static_cast<int>(points.size()), 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        PushPointTable(L, points[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int CoverGet(lua_State* L) {
    const std::optional<CoverPoint> point = Cover().Get(CheckId(L, 1));
    if (point) PushPointTable(L, *point);
    else lua_pushnil(L);
    return 1;
}

int CoverClaim(lua_State* L) {
    const std::uint32_t id = CheckId(L, 1);
    entt::entity claimant = entt::null;
    // `claimant` is filled only when the owner is a live Entity. For a string or number it stays
    // entt::null, and Claim has the key alone to go by.
    const std::string key = CoverOwnerKey(L, 2, &claimant);
    lua_pushboolean(L, Cover().Claim(id, key, claimant) ? 1 : 0);
    return 1;
}

int CoverRelease(lua_State* L) {
    const std::string key = CoverOwnerKey(L, 1);
    // An owner without a key, such as nil or an Entity that is gone, makes the call do nothing.
    if (!key.empty()) Cover().Release(key);
    return 0;
}

int CoverOwner(lua_State* L) {
    const std::optional<std::string> owner = Cover().Owner(CheckId(L, 1));
    if (owner) lua_pushlstring(L, owner->data(), owner->size());
    else lua_pushnil(L);
    return 1;
}

int CoverAdd(lua_State* L) {
    lua::CheckTable(L, 1);
    CoverAddRequest request;
    const std::optional<glm::vec3> position = VectorOption(L, 1, "position", "cover.add");
    if (!position) RaisePrefixed(L, "cover.add: needs position");
    request.position = *position;
    request.dir = VectorOption(L, 1, "dir", "cover.add");
    ReadStringOption(L, 1, "height", request.height);
    std::string lean;
    if (ReadStringOption(L, 1, "lean", lean)) request.lean = lean;
    lua_pushinteger(L, Cover().Add(request));
    return 1;
}

int CoverRemove(lua_State* L) {
    Cover().Remove(CheckId(L, 1));
    return 0;
}

int CoverProtects(lua_State* L) {
    const std::uint32_t id = CheckId(L, 1);
    const glm::vec3 threat = CheckVector(L, 2);
    lua_pushboolean(L, Cover().Protects(id, threat) ? 1 : 0);
    return 1;
}

int CoverStatsTable(lua_State* L) {
    const CoverStats s = Cover().Stats();
    lua_createtable(L, 0, 11);
    SetIntegerField(L, "points", s.points);
    SetIntegerField(L, "found", s.found);
    SetIntegerField(L, "markers", s.markers);
    SetIntegerField(L, "added", s.added);
    SetIntegerField(L, "claimed", s.claimed);
    SetIntegerField(L, "blocks", s.blocks);
    SetIntegerField(L, "raycasts", s.raycasts);
    SetIntegerField(L, "dropped", s.dropped);
    SetIntegerField(L, "restored", s.restored);
    SetIntegerField(L, "rebuilds", s.rebuilds);
    SetIntegerField(L, "dormant", s.dormant);
    return 1;
}

// ---- perception

int PerceptionLight(lua_State* L) {
    lua_pushnumber(L, Cover().SceneLightAt(CheckVector(L, 1)));
    return 1;
}

int PerceptionFog(lua_State* L) {
    lua_pushnumber(L, Cover().FogDensity());
    return 1;
}

// A clear line between two eyes, 1.55 m above each point: seen, how well (1 or 0), distance.
int PerceptionSees(lua_State* L) {
    const glm::vec3 from = CheckVector(L, 1);
    const glm::vec3 to = CheckVector(L, 2);
    const bool seen = Cover().Sees(from, to);
    lua_pushboolean(L, seen ? 1 : 0);
    lua_pushnumber(L, seen ? 1.0 : 0.0);
    // Measured between the given points. Both eyes are raised by the same height and the change of
    // axes keeps lengths, so the distance between the eyes is the same.
    lua_pushnumber(L, glm::distance(from, to));
    return 3;
}

struct Function {
    const char* name;
    lua_CFunction f;
};

void MakeTable(lua_State* L, const char* global, std::initializer_list<Function> functions) {
    lua_newtable(L);
    for (const Function& fn : functions) {
        // These are plain C functions without upvalues; they find their state through Binding().
        // Context() of the cinematic and replay functions can't be used in them.
        lua_pushcfunction(L, fn.f);
        lua_setfield(L, -2, fn.name);
    }
    lua_setglobal(L, global);
}

// The built-in combat script's text (the fighters' brains, senses and tactics).
std::string_view CombatScriptText() { return BuiltInCombatScript(); }

} // namespace

void RunCombatScript(lua_State* L, std::string_view text) {
    if (text.empty()) return;
    const int top = lua_gettop(L);
    // A failed load or a failed run leaves its error value on top, where ErrorText reads it. It is
    // logged and not raised, so the binding goes on without the script; the stack is then set back
    // to where it was.
    if (lua::LoadText(L, text, "combat.lua") != LUA_OK || lua::CallWithDefaultHandler(L, 0, 0) != LUA_OK)
        Log(LogLevel::Error, "combat.lua: %s", lua::ErrorText(L, -1).c_str());
    lua_settop(L, top);
}

namespace api {

int EntityCombat(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    lua_pushglobaltable(L);
    lua_pushliteral(L, "combat");
    // Raw reads pass by any metatable on the globals or on `combat`. If the combat script didn't
    // load, or a script replaced the table, the answer is nil and not an error.
    if (lua_rawget(L, -2) != LUA_TTABLE) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushliteral(L, "attach");
    if (lua_rawget(L, -2) != LUA_TFUNCTION) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, args[0].index);
    // Not a protected call: an error inside combat.attach goes on to the script that called this
    // method.
    lua_call(L, 2, 1);
    return 1;
}

} // namespace api

void BindCombatScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    CombatBinding& b = Binding();
    b.context = &context;
    b.converters = converters;
    // Starts the level with a fresh cover state. Context, converters and cover state are all in
    // place before any script can call the new functions.
    b.cover.Reset(WorldOf(context));
    const int top = lua_gettop(L);
    MakeTable(L, "cover",
              {{"find", CoverFind}, {"near", CoverNear}, {"get", CoverGet}, {"claim", CoverClaim},
               {"release", CoverRelease}, {"owner", CoverOwner}, {"add", CoverAdd}, {"remove", CoverRemove},
               {"protects", CoverProtects}, {"stats", CoverStatsTable}});
    MakeTable(L, "perception", {{"light", PerceptionLight}, {"fog", PerceptionFog}, {"sees", PerceptionSees}});
    lua_settop(L, top);
    // Comes last because the script may use the `cover` and `perception` tables while it loads.
    RunCombatScript(L, CombatScriptText());
}

void DropCombatScripts(lua_State*) {
    CombatBinding& b = Binding();
    // From here on Cover() no longer sets a world and Entities get the empty owner key. Replacing
    // the cover system as well drops what it held of the level, so a late call finds an empty one.
    b.context = nullptr;
    b.converters = {};
    b.cover = CoverSystem{};
}

void TickCombat(lua_State* L, float dt) {
    // The upkeep comes before the test of `L`, so cover points are still looked after when there
    // is no Lua state or no combat._tick.
    CoverSystem& cover = Cover();
    // This frame's upkeep for points no script asked about; the next frame's first call looks again.
    cover.ValidateCover();
    cover.NextFrame();
    if (!L || !PushGlobalTableFunction(L, "combat", "_tick")) return;
    lua_pushnumber(L, dt);
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) {
        Log(LogLevel::Error, "combat.lua: %s", lua::ErrorText(L, -1).c_str());
        // The error value must be popped here: this runs every tick, and a script that keeps
        // failing would otherwise grow the stack each time.
        lua_pop(L, 1);
    }
}

} // namespace kx
