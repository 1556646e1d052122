// The scripts' liquid films: the global `spawn_film`, which makes a film from a table of
// options, and the `LiquidFilm` handle type, whose members pour, wipe, clear, sample and measure
// the film and report its figures. A handle is a plain value over the film's entity: it owns
// nothing, and once the film is gone every member answers its fixed "gone" value.
//
// World points and axes are in the scripts' axes (Z up); film points (u, v) are metres from the
// film's centre along its own axes; thicknesses are millimetres and volumes millilitres. A
// number that isn't finite (as a float) is refused with an argument error naming it: one NaN
// cell would spread through the flow to the whole film and its textures.
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "gameplay/LiquidFilm.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

constexpr const char* kFilmType = "LiquidFilm";

struct FilmHandle {
    entt::entity film = entt::null;
};

// What `spawn_film` keeps: the context and its own copy of the entity conversion.
struct SpawnState {
    GameContext* context = nullptr;
    std::function<entt::entity(lua_State*, int)> entity_of;
};

GameContext& ContextOf(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

LiquidFilm* FindFilm(const GameContext& context, const FilmHandle& handle) {
    Scene* scene = context.scene;
    if (!scene || handle.film == entt::null || !scene->registry.valid(handle.film)) return nullptr;
    const LiquidFilmComp* comp = scene->registry.try_get<LiquidFilmComp>(handle.film);
    return comp ? comp->film.get() : nullptr;
}

FilmHandle* HandleAt(lua_State* L, int index) {
    return static_cast<FilmHandle*>(luaL_testudata(L, index, kFilmType));
}

// The receiver of a method: a LiquidFilm value, else the binding layer's self error.
FilmHandle& SelfOf(lua_State* L) {
    FilmHandle* handle = HandleAt(L, 1);
    if (!handle) lua::Raise(L, texts::kNilSelfMethod);
    return *handle;
}

void PushHandle(lua_State* L, entt::entity film) {
    auto* handle = static_cast<FilmHandle*>(lua_newuserdatauv(L, sizeof(FilmHandle), 0));
    new (handle) FilmHandle{film};
    luaL_setmetatable(L, kFilmType);
}

// ---- reading values

[[noreturn]] void RefuseNonFinite(lua_State* L, int index, const std::string& what) {
    const std::string reason = what + " is not a finite number";
    lua::RaiseArgument(L, index, "finite number", reason.c_str());
}

// A float from the number at `index`, refused when it isn't finite; `index` names the argument
// in the error (for an option or a component: the argument that holds it).
float FiniteAt(lua_State* L, int value_index, int argument, const std::string& what) {
    const float v = lua::NarrowToFloat(lua_tonumber(L, value_index));
    if (!std::isfinite(v)) RefuseNonFinite(L, argument, what);
    return v;
}

// A required number argument.
float RequiredFinite(lua_State* L, int index, const char* what) {
    lua::CheckNumber(L, index);
    return FiniteAt(L, index, index, what);
}

// An optional number argument: a value that is no number gives the default.
float OptionalFinite(lua_State* L, int index, float fallback, const char* what) {
    return lua_type(L, index) == LUA_TNUMBER ? FiniteAt(L, index, index, what) : fallback;
}

bool IsTableLike(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// The component on top of the stack, popped; the fallback when it is missing or no number.
float ComponentOf(lua_State* L, int argument, const std::string& what, float fallback) {
    if (lua_type(L, -1) != LUA_TNUMBER) {
        lua_pop(L, 1);
        return fallback;
    }
    const float v = FiniteAt(L, -1, argument, what);
    lua_pop(L, 1);
    return v;
}

// A vector: a vec3's x, y, z; a table's elements 1, 2, 3 (named fields are not read); a single
// number n as (n, n, n); anything else the default.
glm::vec3 ReadFilmVec3(lua_State* L, int index, int argument, const std::string& what, glm::vec3 fallback) {
    index = lua_absindex(L, index);
    if (const glm::vec3* v = TestVec3(L, index)) {
        if (!std::isfinite(v->x) || !std::isfinite(v->y) || !std::isfinite(v->z)) RefuseNonFinite(L, argument, what);
        return *v;
    }
    if (lua_type(L, index) == LUA_TNUMBER) return glm::vec3(FiniteAt(L, index, argument, what));
    if (!IsTableLike(L, index)) return fallback;
    glm::vec3 out;
    for (int c = 0; c < 3; ++c) {
        lua_geti(L, index, c + 1);
        out[c] = ComponentOf(L, argument, what, fallback[c]);
    }
    return out;
}

// Pushes t[key] and says whether it is non-nil.
bool HasField(lua_State* L, int index, const char* key) {
    lua_getfield(L, index, key);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    return present;
}

// A 2-vector: a vec3's x and y; a table's (u, v) when it has either, else its (x, y) when it has
// either, else its elements 1 and 2; anything else the default.
glm::vec2 ReadFilmVec2(lua_State* L, int index, int argument, const std::string& what, glm::vec2 fallback) {
    index = lua_absindex(L, index);
    if (const glm::vec3* v = TestVec3(L, index)) {
        if (!std::isfinite(v->x) || !std::isfinite(v->y)) RefuseNonFinite(L, argument, what);
        return {v->x, v->y};
    }
    if (!IsTableLike(L, index)) return fallback;
    const char* keys[2] = {nullptr, nullptr};
    if (HasField(L, index, "u") || HasField(L, index, "v"))
        keys[0] = "u", keys[1] = "v";
    else if (HasField(L, index, "x") || HasField(L, index, "y"))
        keys[0] = "x", keys[1] = "y";
    glm::vec2 out;
    for (int c = 0; c < 2; ++c) {
        if (keys[0])
            lua_getfield(L, index, keys[c]);
        else
            lua_geti(L, index, c + 1);
        out[c] = ComponentOf(L, argument, what, fallback[c]);
    }
    return out;
}

// ---- spawn_film

void ReadNumberInto(lua_State* L, const char* key, float& out) {
    if (lua_getfield(L, 1, key) == LUA_TNUMBER) out = FiniteAt(L, -1, 1, std::string("option ") + key);
    lua_pop(L, 1);
}

void ReadVec3Into(lua_State* L, const char* key, glm::vec3& out, bool world_axes) {
    lua_getfield(L, 1, key);
    const glm::vec3 v = ReadFilmVec3(L, -1, 1, std::string("option ") + key, out);
    lua_pop(L, 1);
    out = world_axes ? ZUpToYUp(v) : v;
}

void ReadSeed(lua_State* L, int32_t& out) {
    lua_getfield(L, 1, "seed");
    if (lua_isinteger(L, -1)) {
        const lua_Integer seed = lua_tointeger(L, -1);
        out = static_cast<int32_t>(std::clamp<lua_Integer>(seed, 0, std::numeric_limits<int32_t>::max()));
    }
    lua_pop(L, 1);
}

// The options after `on`, in the order of the settings record.
LiquidFilmParams ReadFilmOptions(lua_State* L) {
    LiquidFilmParams p;
    p.y = {0.0f, 0.0f, 1.0f};  // script axes: upright by default
    const bool no_at = lua_getfield(L, 1, "at") == LUA_TNIL;
    const bool on_object = lua_getfield(L, 1, "on") != LUA_TNIL;
    lua_pop(L, 2);
    p.on_face = no_at && on_object;
    ReadVec3Into(L, "at", p.at, true);
    ReadVec3Into(L, "x", p.x, true);
    ReadVec3Into(L, "y", p.y, true);
    lua_getfield(L, 1, "size");
    p.size = ReadFilmVec2(L, -1, 1, "option size", p.size);
    lua_pop(L, 1);
    ReadNumberInto(L, "cell", p.cell);
    ReadVec3Into(L, "color", p.color, false);
    ReadVec3Into(L, "absorb", p.absorb, false);
    ReadVec3Into(L, "dry_color", p.dry_color, false);
    for (auto [key, field] : {std::pair{"viscosity", &p.viscosity}, {"stick", &p.stick}, {"advance", &p.advance},
                              {"dry", &p.dry}, {"solids", &p.solids}, {"tension", &p.tension},
                              {"max_speed", &p.max_speed}, {"cohesion", &p.cohesion}, {"offset", &p.offset}})
        ReadNumberInto(L, key, *field);
    if (lua_getfield(L, 1, "both") == LUA_TBOOLEAN) p.both = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    for (auto [key, field] : {std::pair{"sort_bias", &p.sort_bias}, {"roughness", &p.roughness},
                              {"dry_roughness", &p.dry_roughness}, {"bump", &p.bump}, {"inertia", &p.inertia}})
        ReadNumberInto(L, key, *field);
    ReadSeed(L, p.seed);
    return p;
}

// The object `on` names: absent gives the null entity and true; a name or an Entity that gives
// no live entity gives false.
bool ReadTarget(lua_State* L, const SpawnState& state, const Scene& scene, entt::entity& target) {
    const int type = lua_getfield(L, 1, "on");
    target = entt::null;
    if (type == LUA_TNIL) {
        lua_pop(L, 1);
        return true;
    }
    if (type == LUA_TSTRING)
        target = scene.FindEntity(lua_tostring(L, -1));
    else if (state.entity_of)
        target = state.entity_of(L, lua_gettop(L));
    lua_pop(L, 1);
    return target != entt::null && scene.registry.valid(target);
}

int SpawnFilm(lua_State* L) {
    const auto& state = *static_cast<const SpawnState*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua::CheckTable(L, 1);
    Scene* scene = state.context->scene;
    if (!scene) {
        lua_pushnil(L);
        return 1;
    }
    entt::entity target = entt::null;
    if (!ReadTarget(L, state, *scene, target)) {
        lua_pushnil(L);
        return 1;
    }
    const LiquidFilmParams params = ReadFilmOptions(L);
    const entt::entity film = SpawnLiquidFilm(*scene, target, params);
    if (film == entt::null) {
        lua_pushnil(L);  // the scene holds all the films it may
        return 1;
    }
    scene->UpdateWorldTransforms();
    PushHandle(L, film);
    return 1;
}

int CollectSpawnState(lua_State* L) {
    static_cast<SpawnState*>(lua_touserdata(L, 1))->~SpawnState();
    return 0;
}

// ---- members

int RemoveFilm(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    GameContext& context = ContextOf(L);
    if (FindFilm(context, self)) context.scene->registry.destroy(self.film);
    return 0;
}

void SetInteger(lua_State* L, const char* key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}

void SetNumber(lua_State* L, const char* key, double v) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
}

int FilmStats(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const LiquidFilm* film = FindFilm(ContextOf(L), self);
    lua_newtable(L);
    SetNumber(L, "all_ms", LiquidFilmsTotalMs());
    if (!film) return 1;
    SetInteger(L, "cells_x", film->nx);
    SetInteger(L, "cells_y", film->ny);
    SetInteger(L, "substeps", film->substeps);
    SetInteger(L, "active_tiles", film->active_tiles);
    SetNumber(L, "sim_ms", film->sim_ms);
    SetNumber(L, "draw_ms", film->draw_ms);
    lua_pushboolean(L, film->asleep);
    lua_setfield(L, -2, "asleep");
    PushVec3(L, film->gravity);
    lua_setfield(L, -2, "gravity");
    return 1;
}

// An optional threshold in mm: a value that is no number counts as absent.
float ThresholdAt(lua_State* L, int index) { return OptionalFinite(L, index, 0.005f, "the threshold"); }

int FilmBounds(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const float threshold = ThresholdAt(L, 2);
    const LiquidFilm* film = FindFilm(ContextOf(L), self);
    FilmRect rect;
    if (!film || !film->Bounds(threshold, rect)) {
        lua_pushnil(L);
        return 1;
    }
    for (float v : {rect.min.x, rect.min.y, rect.max.x, rect.max.y}) lua_pushnumber(L, v);
    return 4;
}

int FilmCoverage(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const float threshold = ThresholdAt(L, 2);
    const LiquidFilm* film = FindFilm(ContextOf(L), self);
    lua_pushnumber(L, film ? film->Coverage(threshold, false) : 0.0f);
    lua_pushnumber(L, film ? film->Coverage(0.1f * threshold, true) : 0.0f);
    return 2;
}

int FilmSample(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const glm::vec2 at(RequiredFinite(L, 2, "u"), RequiredFinite(L, 3, "v"));
    const LiquidFilm* film = FindFilm(ContextOf(L), self);
    float dried = 0.0f;
    const float liquid = film ? film->Sample(at, &dried) : 0.0f;
    lua_pushnumber(L, liquid);
    lua_pushnumber(L, dried);
    return 2;
}

int FilmVolume(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const LiquidFilm* film = FindFilm(ContextOf(L), self);
    lua_pushnumber(L, film ? film->LiquidVolume() * 1e6 : 0.0);
    lua_pushnumber(L, film ? film->ResidueVolume() * 1e6 : 0.0);
    return 2;
}

int ClearFilm(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    if (LiquidFilm* film = FindFilm(ContextOf(L), self)) film->Clear();
    return 0;
}

int WipeFilm(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const char* names[4] = {"a0", "a1", "b0", "b1"};
    glm::vec2 points[4];
    for (int i = 0; i < 4; ++i) points[i] = ReadFilmVec2(L, 2 + i, 2 + i, names[i], glm::vec2(0.0f));
    float keep = 0.04f;
    if (IsTableLike(L, 6)) {
        if (lua_getfield(L, 6, "keep") == LUA_TNUMBER) keep = FiniteAt(L, -1, 6, "keep");
        lua_pop(L, 1);
    }
    if (LiquidFilm* film = FindFilm(ContextOf(L), self)) film->Wipe(points[0], points[1], points[2], points[3], keep);
    return 0;
}

int AddToFilm(lua_State* L) {
    const FilmHandle& self = SelfOf(L);
    const glm::vec2 at(RequiredFinite(L, 2, "u"), RequiredFinite(L, 3, "v"));
    const float radius = RequiredFinite(L, 4, "radius");
    const float amount = RequiredFinite(L, 5, "amount");
    const glm::vec2 velocity(OptionalFinite(L, 6, 0.0f, "vx"), OptionalFinite(L, 7, 0.0f, "vy"));
    if (LiquidFilm* film = FindFilm(ContextOf(L), self)) film->Add(at, radius, amount, velocity);
    return 0;
}

// ---- properties

const GameContext& EntryContext(const lua::PropertyEntry& entry) { return *static_cast<const GameContext*>(entry.context); }

int GetSize(lua_State* L, const lua::PropertyEntry& entry) {
    const LiquidFilm* film = FindFilm(EntryContext(entry), *HandleAt(L, 1));
    PushVec3(L, film ? glm::vec3(static_cast<float>(film->nx) * film->cell, static_cast<float>(film->ny) * film->cell, film->cell)
                     : glm::vec3(0.0f));
    return 1;
}

int GetWind(lua_State* L, const lua::PropertyEntry& entry) {
    const LiquidFilm* film = FindFilm(EntryContext(entry), *HandleAt(L, 1));
    PushVec3(L, film ? glm::vec3(film->wind, 0.0f) : glm::vec3(0.0f));
    return 1;
}

void SetWind(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    const glm::vec2 wind = ReadFilmVec2(L, value_index, value_index, "wind", glm::vec2(0.0f));
    if (LiquidFilm* film = FindFilm(EntryContext(entry), *HandleAt(L, 1))) film->wind = wind;
}

int GetValid(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, FindFilm(EntryContext(entry), *HandleAt(L, 1)) != nullptr);
    return 1;
}

void AddMethod(lua_State* L, GameContext& context, const char* key, lua_CFunction fn) {
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, fn, 1);
    lua::SetMethod(L, kFilmType, key);
}

void AddProperty(lua_State* L, GameContext& context, const char* key, lua::Getter get, lua::Setter set = nullptr) {
    lua::PropertyEntry entry;
    entry.get = get;
    entry.set = set;
    entry.context = &context;
    entry.value = lua::ValueType::Any;
    lua::SetProperty(L, kFilmType, key, entry);
}

void RegisterFilmType(lua_State* L, GameContext& context) {
    lua::NewUsertype(L, kFilmType);
    AddMethod(L, context, "remove", &RemoveFilm);
    AddMethod(L, context, "stats", &FilmStats);
    AddProperty(L, context, "size", &GetSize);
    AddProperty(L, context, "wind", &GetWind, &SetWind);
    AddMethod(L, context, "bounds", &FilmBounds);
    AddMethod(L, context, "coverage", &FilmCoverage);
    AddMethod(L, context, "sample", &FilmSample);
    AddMethod(L, context, "volume", &FilmVolume);
    AddMethod(L, context, "clear", &ClearFilm);
    AddMethod(L, context, "wipe", &WipeFilm);
    AddMethod(L, context, "add", &AddToFilm);
    AddProperty(L, context, "valid", &GetValid);
}

} // namespace

void BindFilmScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    RegisterFilmType(L, context);
    auto* state = static_cast<SpawnState*>(lua_newuserdatauv(L, sizeof(SpawnState), 0));
    new (state) SpawnState{&context, converters.entity_of};
    lua_newtable(L);
    lua_pushcfunction(L, &CollectSpawnState);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, &SpawnFilm, 1);
    lua_setglobal(L, "spawn_film");
}

} // namespace kx
