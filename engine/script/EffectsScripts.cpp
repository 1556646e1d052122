// The scripts' `effects` table: tracers, trails, bursts copied from the level's emitters, moving
// and stopping effects, ribbon point counts, mesh particle positions and the effects system's
// counters. The table keeps nothing of its own: every call goes to kx::Effects and the scene's
// emitters. A missing scene or effects system never raises; each call gives its neutral result.
//
// Effect handles are Lua numbers holding the entity's 32-bit value; 0 means "no effect". Script
// positions are in the modelling tool's axes (Z up); colours are never converted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "gameplay/Effects.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// What every function of the table captures: the context and its own copy of the adapter.
struct EffectsState {
    GameContext* context = nullptr;
    std::function<entt::entity(lua_State*, int)> entity_of;
};

EffectsState& StateOf(lua_State* L) { return *static_cast<EffectsState*>(lua_touserdata(L, lua_upvalueindex(1))); }

glm::vec3 EngineToScript(const glm::vec3& v) { return glm::vec3(v.x, -v.z, v.y); }

// A required vec3 argument, or the binding layer's argument error.
glm::vec3 CheckVec3(lua_State* L, int index) {
    const glm::vec3* v = TestVec3(L, index);
    if (!v) lua::RaiseArgument(L, index, "vec3", "not a vec3");
    return *v;
}

bool CheckBoolean(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TBOOLEAN) lua::RaiseArgument(L, index, "boolean", "not a boolean");
    return lua_toboolean(L, index) != 0;
}

// A handle argument: the number truncated to an integer; null for 0 or less.
entt::entity HandleAt(lua_State* L, int index) {
    const double value = lua::CheckDouble(L, index);
    if (!(value >= 1.0) || value > 4294967295.0) return entt::null;
    return static_cast<entt::entity>(static_cast<std::uint32_t>(value));
}

void PushHandle(lua_State* L, entt::entity e) {
    lua_pushinteger(L, e == entt::null ? 0 : static_cast<lua_Integer>(static_cast<std::uint32_t>(e)));
}

bool IsOptions(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// Pushes options[key] (nil for options that are no table) and returns its type.
int PushOptionAt(lua_State* L, int options, const char* key) {
    if (!IsOptions(L, options)) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    return lua_getfield(L, options, key);
}

// A finite number option into `out`: true when it was one.
bool ReadNumber(lua_State* L, int options, const char* key, float& out) {
    bool read = false;
    if (PushOptionAt(L, options, key) == LUA_TNUMBER) {
        const float v = lua::NarrowToFloat(lua_tonumber(L, -1));
        if (std::isfinite(v)) out = v, read = true;
    }
    lua_pop(L, 1);
    return read;
}

bool ReadBool(lua_State* L, int options, const char* key, bool& out) {
    bool read = false;
    if (PushOptionAt(L, options, key) == LUA_TBOOLEAN) out = lua_toboolean(L, -1) != 0, read = true;
    lua_pop(L, 1);
    return read;
}

bool ReadString(lua_State* L, int options, const char* key, std::string& out) {
    bool read = false;
    if (PushOptionAt(L, options, key) == LUA_TSTRING) out = lua_tostring(L, -1), read = true;
    lua_pop(L, 1);
    return read;
}

// A vec3 option in script axes.
bool ReadVec3(lua_State* L, int options, const char* key, glm::vec3& out) {
    PushOptionAt(L, options, key);
    const glm::vec3* v = TestVec3(L, -1);
    const bool read = v && std::isfinite(v->x) && std::isfinite(v->y) && std::isfinite(v->z);
    if (read) out = *v;
    lua_pop(L, 1);
    return read;
}

// An integer option: a Lua integer, or a number rounded half away from zero.
bool ReadRoundedInteger(lua_State* L, int options, const char* key, std::int32_t& out) {
    bool read = false;
    if (PushOptionAt(L, options, key) == LUA_TNUMBER) {
        const double v = lua_isinteger(L, -1) ? static_cast<double>(lua_tointeger(L, -1)) : std::round(lua_tonumber(L, -1));
        if (std::isfinite(v)) out = static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)), read = true;
    }
    lua_pop(L, 1);
    return read;
}

// The colour reader: a vec3 gives red, green and blue with the default's alpha; a table (or
// another userdata) gives entries 1 to 4, a missing or non-number entry taking the default's;
// anything else the default. (The scripts have no four-component vector type.)
glm::vec4 ColorAt(lua_State* L, int index, const glm::vec4& fallback) {
    index = lua_absindex(L, index);
    if (const glm::vec3* v = TestVec3(L, index)) return glm::vec4(*v, fallback.a);
    if (!IsOptions(L, index)) return fallback;
    glm::vec4 out = fallback;
    for (int c = 0; c < 4; ++c) {
        if (lua_geti(L, index, c + 1) == LUA_TNUMBER) {
            const float v = lua::NarrowToFloat(lua_tonumber(L, -1));
            if (std::isfinite(v)) out[c] = v;
        }
        lua_pop(L, 1);
    }
    return out;
}

bool ReadColor(lua_State* L, int options, const char* key, glm::vec4& out) {
    const bool present = PushOptionAt(L, options, key) != LUA_TNIL;
    if (present) out = ColorAt(L, -1, out);
    lua_pop(L, 1);
    return present;
}

bool HasSystems(const GameContext& context) { return context.scene && context.effects; }

// ---- tracer

TracerOptions ReadTracerOptions(lua_State* L, int options) {
    TracerOptions o;
    ReadNumber(L, options, "speed", o.speed);
    ReadNumber(L, options, "length", o.length);
    ReadNumber(L, options, "width", o.width);
    ReadColor(L, options, "color", o.color);
    ReadNumber(L, options, "brightness", o.brightness);
    ReadString(L, options, "hit", o.hit_name);
    ReadRoundedInteger(L, options, "hit_count", o.hit_count);
    glm::vec3 normal(0.0f);
    if (ReadVec3(L, options, "normal", normal)) o.normal = ZUpToYUp(normal);
    ReadString(L, options, "name", o.name);
    o.speed = std::max(o.speed, 1.0f);
    o.length = std::max(o.length, 0.05f);
    o.width = std::max(o.width, 0.001f);
    o.brightness = std::max(o.brightness, 0.0f);
    if (o.hit_count <= 0) o.hit_count = 1;
    return o;
}

int FireTracer(lua_State* L) {
    GameContext& context = *StateOf(L).context;
    const glm::vec3 from = ZUpToYUp(CheckVec3(L, 1));
    const glm::vec3 to = ZUpToYUp(CheckVec3(L, 2));
    const TracerOptions options = ReadTracerOptions(L, 3);
    if (!HasSystems(context)) {
        PushHandle(L, entt::null);
        return 1;
    }
    const entt::entity e = SpawnTracer(*context.effects, *context.scene, from, to, options);
    if (e == entt::null)
        lua_pushnil(L);  // refused
    else
        PushHandle(L, e);
    return 1;
}

// ---- trail

ParticleEmitter TrailDefaults() {
    ParticleEmitter e;
    e.additive = true;
    e.life = 0.6f;
    e.life_rand = 0.0f;
    e.size_start = 0.1f;
    e.size_end = 0.0f;
    e.color_start = {1.0f, 0.9f, 0.6f, 1.0f};
    e.color_end = {1.0f, 0.5f, 0.2f, 0.0f};
    e.ribbon_spacing = 0.15f;
    e.max_particles = 256;
    return e;
}

// The emitter option: a copy of the named entity's emitter, when there is one.
void CopyNamedEmitter(lua_State* L, int options, const Scene& scene, ParticleEmitter& emitter) {
    std::string name;
    if (!ReadString(L, options, "emitter", name)) return;
    const entt::entity source = scene.FindEntity(name);
    if (source == entt::null || !scene.registry.valid(source)) return;
    if (const auto* found = scene.registry.try_get<ParticleEmitter>(source)) emitter = *found;
}

void ReadTrailSizes(lua_State* L, int options, ParticleEmitter& emitter) {
    const bool start = ReadNumber(L, options, "width", emitter.size_start);
    const bool end = ReadNumber(L, options, "width_end", emitter.size_end);
    if (start || end) emitter.size_curve.clear();
}

void ReadTrailColors(lua_State* L, int options, ParticleEmitter& emitter) {
    const bool start = ReadColor(L, options, "color", emitter.color_start);
    const bool end = ReadColor(L, options, "color_end", emitter.color_end);
    if (start || end) emitter.color_curve.clear();
}

void ReadTrailLook(lua_State* L, int options, ParticleEmitter& emitter) {
    ReadBool(L, options, "additive", emitter.additive);
    ReadNumber(L, options, "brightness", emitter.brightness);
    ReadBool(L, options, "flat", emitter.ribbon_flat);
    ReadNumber(L, options, "uv_length", emitter.ribbon_uv_length);
    ReadNumber(L, options, "uv_scroll", emitter.ribbon_uv_scroll);
    bool lit = false;
    if (ReadBool(L, options, "lit", lit)) emitter.lit = lit ? 1 : 0;
    std::int32_t max_points = emitter.max_particles;
    if (ReadRoundedInteger(L, options, "max_points", max_points)) emitter.max_particles = max_points;
}

// The clamps, on the final values whichever source they came from.
void ClampTrail(ParticleEmitter& emitter) {
    emitter.life = std::max(emitter.life, 0.02f);
    emitter.ribbon_spacing = std::max(emitter.ribbon_spacing, 0.01f);
    emitter.size_start = std::max(emitter.size_start, 0.0f);
    emitter.size_end = std::max(emitter.size_end, 0.0f);
    emitter.brightness = std::max(emitter.brightness, 0.0f);
    emitter.ribbon_uv_length = std::max(emitter.ribbon_uv_length, 0.001f);
    emitter.max_particles = std::clamp(emitter.max_particles, 2, 4096);
}

// Where a trail goes: a point (a vec3), or an entity by name or through the adapter.
struct TrailTarget {
    bool at_point = false;
    glm::vec3 position{0.0f};
    entt::entity entity{entt::null};
    glm::vec3 offset{0.0f};
};

TrailTarget ResolveTrailTarget(lua_State* L, int index, const EffectsState& state, const Scene& scene) {
    TrailTarget target;
    if (const glm::vec3* v = TestVec3(L, index)) {
        target.at_point = true;
        target.position = ZUpToYUp(*v);
    } else if (lua_type(L, index) == LUA_TSTRING) {
        target.entity = scene.FindEntity(lua_tostring(L, index));
    } else if (state.entity_of) {
        target.entity = state.entity_of(L, index);
    }
    return target;
}

void PlaceEntityAt(Scene& scene, entt::entity e, const glm::vec3& position) {
    if (e == entt::null || !scene.registry.valid(e) || !scene.registry.all_of<Transform>(e)) return;
    SetTransform(scene, e, position, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), 1.0f);
}

// The trail's option merge in its order: the component's default, the trail defaults, the
// emitter copy, offset, life, spacing, widths, colours, the look, the clamps, emitting on.
ParticleEmitter ReadTrailEmitter(lua_State* L, int options, const Scene& scene, glm::vec3& offset) {
    ParticleEmitter emitter = TrailDefaults();
    if (IsOptions(L, options)) {
        CopyNamedEmitter(L, options, scene, emitter);
        glm::vec3 script_offset(0.0f);
        if (ReadVec3(L, options, "offset", script_offset)) offset = ZUpToYUp(script_offset);
        ReadNumber(L, options, "life", emitter.life);
        ReadNumber(L, options, "spacing", emitter.ribbon_spacing);
        ReadTrailSizes(L, options, emitter);
        ReadTrailColors(L, options, emitter);
        ReadTrailLook(L, options, emitter);
        ClampTrail(emitter);
    }
    emitter.emitting = true;
    return emitter;
}

int AttachTrail(lua_State* L) {
    const EffectsState& state = StateOf(L);
    GameContext& context = *state.context;
    if (!HasSystems(context)) {
        PushHandle(L, entt::null);
        return 1;
    }
    TrailTarget target = ResolveTrailTarget(L, 1, state, *context.scene);
    const ParticleEmitter emitter = ReadTrailEmitter(L, 2, *context.scene, target.offset);
    entt::entity trail = entt::null;
    if (target.at_point)
        trail = SpawnTrailAt(*context.effects, *context.scene, target.position, emitter);
    else if (target.entity != entt::null && context.scene->registry.valid(target.entity))
        trail = SpawnTrail(*context.effects, *context.scene, target.entity, target.offset, emitter);
    PushHandle(L, trail);
    return 1;
}

int PlaceEffect(lua_State* L) {
    GameContext& context = *StateOf(L).context;
    const entt::entity e = HandleAt(L, 1);
    const glm::vec3 position = ZUpToYUp(CheckVec3(L, 2));
    if (!HasSystems(context) || e == entt::null) return 0;
    PlaceEntityAt(*context.scene, e, position);
    return 0;
}

int StopEffectCall(lua_State* L) {
    GameContext& context = *StateOf(L).context;
    const entt::entity e = HandleAt(L, 1);
    if (HasSystems(context) && e != entt::null) StopEffect(*context.effects, *context.scene, e);
    return 0;
}

int SetEmitting(lua_State* L) {
    GameContext& context = *StateOf(L).context;
    const entt::entity e = HandleAt(L, 1);
    const bool on = CheckBoolean(L, 2);
    if (!context.scene || e == entt::null || !context.scene->registry.valid(e)) return 0;
    if (auto* emitter = context.scene->registry.try_get<ParticleEmitter>(e)) emitter->emitting = on;
    return 0;
}

// A target that is a number is a handle; a name goes through the scene's lookup (when `names`),
// anything else through the adapter.
entt::entity EntityTarget(lua_State* L, int index, const EffectsState& state, const Scene* scene, bool names) {
    if (lua_type(L, index) == LUA_TNUMBER) return HandleAt(L, index);
    if (names && scene && lua_type(L, index) == LUA_TSTRING) return scene->FindEntity(lua_tostring(L, index));
    return state.entity_of ? state.entity_of(L, index) : entt::null;
}

// The points of an entity's own ribbon, its live head included; 0 without one.
lua_Integer OwnRibbonPoints(const Scene& scene, entt::entity e) {
    const ParticleEmitter* emitter = scene.registry.valid(e) ? scene.registry.try_get<ParticleEmitter>(e) : nullptr;
    return emitter ? static_cast<lua_Integer>(emitter->ribbon_trail.size()) + (emitter->ribbon_head_present ? 1 : 0) : 0;
}

// A trail's own entity, or the entity trails hang on (effects.trail(entity)): the points of its
// ribbons.
int RibbonPoints(lua_State* L) {
    const EffectsState& state = StateOf(L);
    const Scene* scene = state.context->scene;
    const entt::entity e = scene ? EntityTarget(L, 1, state, scene, false) : entt::null;
    lua_Integer points = e != entt::null ? OwnRibbonPoints(*scene, e) : 0;
    if (e != entt::null && state.context->effects)
        for (const TrailLink& link : state.context->effects->trail_links)
            if (link.host == e && link.trail != e) points += OwnRibbonPoints(*scene, link.trail);
    lua_pushinteger(L, points);
    return 1;
}

int MeshParticleList(lua_State* L) {
    const EffectsState& state = StateOf(L);
    GameContext& context = *state.context;
    lua_newtable(L);
    if (!context.effects) {
        lua_pushinteger(L, 0);
        return 2;
    }
    const entt::entity e = lua_type(L, 1) == LUA_TSTRING && context.scene
                               ? context.scene->FindEntity(lua_tostring(L, 1))
                               : (state.entity_of ? state.entity_of(L, 1) : entt::null);
    const auto [positions, resting] = MeshParticlePositions(context.effects->mesh_states, e);
    for (size_t i = 0; i < positions.size(); ++i) {
        PushVec3(L, EngineToScript(positions[i]));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_pushinteger(L, resting);
    return 2;
}

int SpawnBurstCall(lua_State* L) {
    GameContext& context = *StateOf(L).context;
    const std::string name(lua::CheckString(L, 1));
    const glm::vec3 position = ZUpToYUp(CheckVec3(L, 2));
    glm::vec3 normal(0.0f, 0.0f, 1.0f);
    ReadVec3(L, 3, "normal", normal);
    std::int32_t count = 8;
    ReadRoundedInteger(L, 3, "count", count);
    count = std::max(count, 1);
    const bool spawned = HasSystems(context) &&
                         SpawnBurst(*context.effects, *context.scene, name, position, ZUpToYUp(normal), count);
    lua_pushboolean(L, spawned);
    return 1;
}

void SetCount(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

int EffectsStats(lua_State* L) {
    const Effects* effects = StateOf(L).context->effects;
    lua_newtable(L);
    if (!effects) return 1;
    SetCount(L, "ribbons", effects->ribbons);
    SetCount(L, "ribbon_points", effects->ribbon_points);
    SetCount(L, "mesh_particles", effects->mesh_particles);
    SetCount(L, "hits", effects->hits);
    SetCount(L, "bursts", effects->bursts);
    SetCount(L, "tracers", effects->tracers);
    lua_pushnumber(L, effects->update_ms);
    lua_setfield(L, -2, "update_ms");
    return 1;
}

int CollectState(lua_State* L) {
    static_cast<EffectsState*>(lua_touserdata(L, 1))->~EffectsState();
    return 0;
}

} // namespace

void BindEffectsScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    lua_newtable(L);
    auto* state = static_cast<EffectsState*>(lua_newuserdatauv(L, sizeof(EffectsState), 0));
    new (state) EffectsState{&context, converters.entity_of};
    lua_newtable(L);
    lua_pushcfunction(L, &CollectState);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    const std::pair<const char*, lua_CFunction> functions[] = {
        {"tracer", &FireTracer},         {"trail", &AttachTrail},   {"move", &PlaceEffect},
        {"stop", &StopEffectCall},       {"emitting", &SetEmitting}, {"points", &RibbonPoints},
        {"mesh_particles", &MeshParticleList}, {"burst", &SpawnBurstCall}, {"stats", &EffectsStats}};
    for (const auto& [name, fn] : functions) {
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, fn, 1);
        lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
    lua_setglobal(L, "effects");
}

} // namespace kx
