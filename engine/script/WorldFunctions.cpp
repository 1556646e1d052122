// The world functions of scripts: finding entities by name, copying templates, spawning model
// files at once or in the background, ray and sphere queries with their filters, the ground
// what the player looks at, grabbing, the scenario markers, and the Entity's name.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "physics/PhysicsWorld.h"
#include "platform/Platform.h"
#include "scene/components/Effects.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/AsyncLoads.h"
#include "script/BindingHelpers.h"
#include "script/EntityTree.h"
#include "script/ModHoldings.h"
#include "script/ScriptConversions.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

constexpr float kDefaultRayLength = 100.0f;
constexpr float kFlatForward = 0.001f;

// The body kinds of query results, by their codes (physics/PhysicsWorld.h); a mask bit a kind.
constexpr const char* kKindNames[] = {"static", "dynamic", "kinematic", "hitbox", "player", "trigger"};
constexpr uint32_t kPlayerBit = 1u << kHitPlayer;

const char* KindName(uint8_t kind) { return kind < std::size(kKindNames) ? kKindNames[kind] : "static"; }

std::string_view Text(const CallArg& arg) { return arg.text; }

// The model spawns' options: a boolean is the replicate flag; a table has `replicate` (a boolean)
// and `scale` (a number, held to 0.05..20).
struct ModelOptions {
    bool replicate = false;
    float scale = 1.0f;
};
ModelOptions ReadModelOptions(lua_State* L, const CallArg& arg) {
    ModelOptions options;
    if (!arg.given) return options;
    const int type = lua_type(L, arg.index);
    if (type == LUA_TBOOLEAN) {
        options.replicate = lua_toboolean(L, arg.index) != 0;
    } else if (type == LUA_TTABLE) {
        lua_getfield(L, arg.index, "replicate");
        if (lua_isboolean(L, -1)) options.replicate = lua_toboolean(L, -1) != 0;
        lua_getfield(L, arg.index, "scale");
        if (lua_type(L, -1) == LUA_TNUMBER) options.scale = ClampModelScale(lua::NarrowToFloat(lua_tonumber(L, -1)));
        lua_pop(L, 2);
    }
    return options;
}

// The root's transform of a model spawn: the script position, the yaw about the script's up
// axis (degrees), the uniform scale.
Transform ModelTransform(const CallArgs& args, const ModelOptions& options) {
    Transform transform;
    if (args[1].given) transform.position = ZUpToYUp(args[1].vector);
    transform.rotation = QuatFromEulerDegrees(0.0f, 0.0f, args[2].given ? args[2].number : 0.0f);
    transform.scale = glm::vec3(options.scale);
    return transform;
}

void PushHit(lua_State* L, const RayHit& hit, bool with_kind) {
    lua_createtable(L, 0, with_kind ? 5 : 4);
    ScriptSystem::Impl::EntityObject(L, hit.entity);
    lua_setfield(L, -2, "entity");
    PushVec3(L, ToScriptAxes(hit.point));
    lua_setfield(L, -2, "point");
    PushVec3(L, ToScriptAxes(hit.normal));
    lua_setfield(L, -2, "normal");
    lua_pushnumber(L, hit.distance);
    lua_setfield(L, -2, "distance");
    if (with_kind) {
        lua_pushstring(L, KindName(hit.kind));
        lua_setfield(L, -2, "kind");
    }
}

// Whether a hit lies on the ignored entity or below it.
bool OnIgnored(const Scene& scene, entt::entity ignored, entt::entity hit) {
    return ignored != entt::null && IsInSubtree(scene, ignored, hit);
}

// The simple form: the closest solid hit that isn't on the ignored entity's tree.
int RaycastSimple(lua_State* L, ScriptSystem::Impl& host, const glm::vec3& origin, const glm::vec3& direction,
                  float length, entt::entity ignored) {
    const PhysicsWorld* physics = host.context->physics;
    std::optional<RayHit> hit;
    if (physics) hit = physics->RayCast(origin, direction, length, ignored);
    if (hit && OnIgnored(*host.scene(), ignored, hit->entity)) {
        hit.reset();
        for (const RayHit& candidate : physics->RayCastAll(origin, direction, length, false)) {
            if (candidate.kind == kHitTrigger || OnIgnored(*host.scene(), ignored, candidate.entity)) continue;
            hit = candidate;
            break;
        }
    }
    if (!hit) {
        lua_pushnil(L);
        return 1;
    }
    PushHit(L, *hit, false);
    return 1;
}

int RaycastFiltered(lua_State* L, ScriptSystem::Impl& host, const glm::vec3& origin, const glm::vec3& direction,
                    float length, int options) {
    const QueryFilter filter = host.ReadQueryFilter(L, options);
    lua_getfield(L, options, "all");
    const bool all = lua_isboolean(L, -1) && lua_toboolean(L, -1);
    lua_pop(L, 1);
    std::vector<RayHit> hits;
    if (const PhysicsWorld* physics = host.context->physics)
        hits = physics->RayCastAll(origin, direction, length, filter.include_player);
    if (all) lua_newtable(L);
    lua_Integer n = 0;
    for (const RayHit& hit : hits) {
        if (!host.PassesQueryFilter(filter, hit.entity, hit.kind)) continue;
        PushHit(L, hit, true);
        if (!all) return 1;
        lua_rawseti(L, -2, ++n);
    }
    if (!all) lua_pushnil(L);
    return 1;
}

// A marker's facing on the ground plane in script axes: its local -Z (Blender's +Y), or its
// local +Y (Blender's +Z) for a z-axis marker, turned into the world.
glm::vec3 MarkerForward(const glm::mat4& world, bool axis_z) {
    const glm::vec3 local = axis_z ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 turned = glm::mat3(world) * local;
    glm::vec3 flat(turned.x, -turned.z, 0.0f);
    const float length = glm::length(flat);
    return length > kFlatForward ? flat / length : glm::vec3(0.0f, 1.0f, 0.0f);
}

ScriptSystem::Impl& HostOf(const lua::PropertyEntry& entry) { return api::PropertyHost(entry); }

} // namespace

// ---- the query filter

QueryFilter ScriptSystem::Impl::ReadQueryFilter(lua_State* L, int options) {
    QueryFilter filter;
    const int type = lua_type(L, options);
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return filter;
    options = lua_absindex(L, options);

    lua_getfield(L, options, "ignore");
    entt::entity e = entt::null;
    if (ToEntity(L, -1, e)) {
        filter.ignore.push_back(e);
    } else if (lua_istable(L, -1)) {
        for (lua_Integer i = 1, n = static_cast<lua_Integer>(lua_rawlen(L, -1)); i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            if (ToEntity(L, -1, e)) filter.ignore.push_back(e);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);

    // A userdata list is read through its own length and index (one without a length is none).
    lua_getfield(L, options, "ignore_tags");
    const int tags_type = lua_type(L, -1);
    const bool userdata_list = tags_type == LUA_TUSERDATA && luaL_getmetafield(L, -1, "__len") != LUA_TNIL;
    if (userdata_list) lua_pop(L, 1);
    if (tags_type == LUA_TTABLE || userdata_list) {
        const lua_Integer n = tags_type == LUA_TTABLE ? static_cast<lua_Integer>(lua_rawlen(L, -1)) : luaL_len(L, -1);
        for (lua_Integer i = 1; i <= n; ++i) {
            if (tags_type == LUA_TTABLE)
                lua_rawgeti(L, -1, i);
            else
                lua_geti(L, -1, i);
            if (lua_type(L, -1) == LUA_TSTRING) filter.ignore_tags.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);

    lua_getfield(L, options, "mask");
    if (lua_istable(L, -1)) {
        filter.mask = 0;
        for (lua_Integer i = 1, n = static_cast<lua_Integer>(lua_rawlen(L, -1)); i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            if (lua_type(L, -1) == LUA_TSTRING) {
                const std::string word = lua_tostring(L, -1);
                bool known = false;
                for (uint32_t kind = 0; kind < std::size(kKindNames); ++kind)
                    if (word == kKindNames[kind]) filter.mask |= 1u << kind, known = true;
                if (!known)
                    ReportError("raycast", "unknown mask \"" + word +
                                               "\" (static, dynamic, kinematic, hitbox, player, trigger)");
            }
            lua_pop(L, 1);
        }
        filter.include_player = (filter.mask & kPlayerBit) != 0;
    }
    lua_pop(L, 1);

    lua_getfield(L, options, "player");
    if (lua_isboolean(L, -1)) filter.include_player = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return filter;
}

namespace api {

// ---- finding

int Find(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string_view name = Text(args[0]);
    ScriptSystem::Impl::EntityObject(L, name.empty() ? entt::entity{entt::null} : host.scene()->FindEntity(name));
    return 1;
}

// A linear walk of every named entity, exact names only; templates are data, not world objects.
int FindAll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string_view name = Text(args[0]);
    const Registry& registry = host.scene()->registry;
    lua_newtable(L);
    lua_Integer n = 0;
    for (entt::entity e : registry.view<NameComponent>()) {
        if (registry.get<NameComponent>(e).name != name || registry.all_of<Template>(e)) continue;
        ScriptSystem::Impl::EntityObject(L, e);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// ---- spawning

// What the particle and hair systems will allocate for the emitters, fluids and grooms under
// `root`: each emitter's particle slots at its cap and its record, each groom's points.
size_t RequestedBytes(const Scene& scene, entt::entity root) {
    if (root == entt::null || !scene.registry.valid(root)) return 0;
    size_t bytes = 0;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        if (const auto* emitter = scene.registry.try_get<ParticleEmitter>(e))
            bytes += ParticleEmitterBytes(emitter->max_particles, emitter->fluid);
        if (const auto* groom = scene.registry.try_get<HairGroom>(e)) bytes += HairGroomBytes(groom->points.size());
    });
    return bytes;
}

// The engine memory a spawn or a copy takes: the entities, bodies and meshes, measured on the C
// heap around it, and what its emitters, fluids and grooms will ask for once they start (their
// particles and points), charged at once to the mod whose call asked for it.
class EngineMemoryMeter {
public:
    EngineMemoryMeter() : before_(platform::HeapBytesInUse()) {}
    // The mod holds what it built until the root goes. A spawn that takes the mod past its budget
    // is taken away again before the call is stopped with the memory message.
    void Charge(lua_State* L, ScriptSystem::Impl& host, entt::entity root) const {
        const size_t after = platform::HeapBytesInUse();
        const size_t bytes = (after > before_ ? after - before_ : 0) + RequestedBytes(*host.scene(), root);
        if (bytes == 0) return;
        if (!FitsModBudget(L, bytes) && root != entt::null) host.DestroyEntityTree(root);
        const uint32_t owner = ChargeEngineMemory(L, bytes);
        if (owner != 0 && root != entt::null) host.mod_entities[root] = {owner, bytes};
    }

private:
    size_t before_;
};

int Spawn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    entt::entity source = entt::null;
    const int type = lua_type(L, args[0].index);
    if (type == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, args[0].index, &length);
        // As for find: the empty name names nothing, not an unnamed entity.
        if (length > 0) source = host.scene()->FindEntity(std::string_view(text, length));
    } else if (!ScriptSystem::Impl::ToEntity(L, args[0].index, source)) {
        source = entt::null;
    }
    const std::string owner = host.RunningMod();
    const EngineMemoryMeter meter;
    const entt::entity copy = host.CloneEntity(source, args[1].given ? &args[1].vector : nullptr, owner);
    meter.Charge(L, host, copy);
    ScriptSystem::Impl::EntityObject(L, copy);
    return 1;
}

// False, with the refusal reported, when the running mod may not read the model's file.
bool MayReadModel(ScriptSystem::Impl& host, const char* function, const std::string& name, const std::string& mod) {
    if (host.ModMayReadModel(mod, host.ScriptModelPath(name))) return true;
    host.ReportError(function, "mod " + mod + ": " + name + " is outside the game's folder");
    return false;
}

int SpawnModel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string path(Text(args[0]));
    const ModelOptions options = ReadModelOptions(L, args[3]);
    const std::string owner = host.RunningMod();
    if (!MayReadModel(host, "spawn_model", path, owner)) {
        lua_pushnil(L);
        return 1;
    }
    std::vector<entt::entity> built;
    const EngineMemoryMeter meter;
    const entt::entity root = host.SpawnModel(path, ModelTransform(args, options), false, &built, owner);
    if (root != entt::null && options.replicate) host.MarkReplicatedModel(root, built, path, options.scale);
    meter.Charge(L, host, root);
    ScriptSystem::Impl::EntityObject(L, root);
    return 1;
}

int PreloadModel(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    auto request = std::make_shared<AsyncSpawn>();
    request->path = std::string(Text(args[0]));
    request->mod = host.RunningMod();
    if (!MayReadModel(host, "preload_model", request->path, request->mod)) return 0;
    const std::string resolved = host.ScriptModelPath(request->path);
    if (host.FindPreparedModel(resolved)) return 0;
    request->preload = true;
    request->abandoned = std::make_shared<std::atomic<bool>>(false);
    request->result = ReadModelInBackground(resolved, request->abandoned);
    host.pending_loads.push_back(std::move(request));
    return 0;
}

// Never spawns within the call: even a model the cache holds is placed by a later update.
int SpawnModelAsync(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    auto request = std::make_shared<AsyncSpawn>();
    request->path = std::string(Text(args[0]));
    request->mod = host.RunningMod();
    if (!MayReadModel(host, "spawn_model_async", request->path, request->mod)) return 0;
    CallArg options = args[3];
    int callback = args[4].given ? args[4].index : 0;
    if (options.given) {
        const int type = lua_type(L, options.index);
        if (type != LUA_TTABLE && type != LUA_TUSERDATA && lua::IsCallable(L, options.index)) {
            callback = options.index;
            options.given = false;
        }
    }
    const ModelOptions read = ReadModelOptions(L, options);
    request->replicate = read.replicate;
    request->scale = read.scale;
    request->transform = ModelTransform(args, read);
    if (callback && lua::IsCallable(L, callback)) request->on_done = host.MakeCallback(L, callback);
    const std::string resolved = host.ScriptModelPath(request->path);
    if (std::shared_ptr<PreparedGltf> cached = host.FindPreparedModel(resolved)) {
        request->result = ReadyModel(std::move(cached));
    } else {
        request->abandoned = std::make_shared<std::atomic<bool>>(false);
        request->result = ReadModelInBackground(resolved, request->abandoned);
    }
    host.pending_loads.push_back(std::move(request));
    return 0;
}

// ---- queries

int Raycast(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 origin = ZUpToYUp(args[0].vector);
    const glm::vec3 direction = ZUpToYUp(args[1].vector);
    const float length = args[2].given ? args[2].number : kDefaultRayLength;
    entt::entity ignored = entt::null;
    if (args[3].given && !ScriptSystem::Impl::ToEntity(L, args[3].index, ignored)) {
        const int type = lua_type(L, args[3].index);
        if (type == LUA_TTABLE || type == LUA_TUSERDATA)
            return RaycastFiltered(L, host, origin, direction, length, args[3].index);
        ignored = entt::null;
    }
    return RaycastSimple(L, host, origin, direction, length, ignored);
}

int OverlapSphere(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    QueryFilter filter;
    bool triggers = false;
    if (args[2].given) {
        filter = host.ReadQueryFilter(L, args[2].index);
        // Whether the player is reported follows the mask alone here.
        lua_getfield(L, args[2].index, "player");
        if (lua_isboolean(L, -1) && !lua_toboolean(L, -1)) filter.mask &= ~kPlayerBit;
        lua_getfield(L, args[2].index, "triggers");
        triggers = lua_isboolean(L, -1) && lua_toboolean(L, -1);
        lua_pop(L, 2);
    }
    std::vector<OverlapHit> bodies;
    if (const PhysicsWorld* physics = host.context->physics)
        bodies = physics->OverlapSphere(ZUpToYUp(args[0].vector), args[1].number, triggers);
    lua_newtable(L);
    lua_Integer n = 0;
    for (const OverlapHit& body : bodies) {
        if (body.entity == entt::null || !host.PassesQueryFilter(filter, body.entity, body.kind)) continue;
        lua_createtable(L, 0, 2);
        ScriptSystem::Impl::EntityObject(L, body.entity);
        lua_setfield(L, -2, "entity");
        lua_pushstring(L, KindName(body.kind));
        lua_setfield(L, -2, "kind");
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int LookingAt(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const entt::entity looked = host.context->looked_at;
    const bool valid = looked != entt::null && host.scene()->registry.valid(looked);
    ScriptSystem::Impl::EntityObject(L, valid ? looked : entt::entity{entt::null});
    return 1;
}

int Grab(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args[0].entity;
    const Registry& registry = host.scene()->registry;
    // The null entity (every bit of its index set) never reaches the physics world.
    const bool grabbed = e != entt::null && registry.valid(e) && registry.all_of<Transform>(e) && host.context->physics &&
                         host.context->physics->Grab(e);
    lua_pushboolean(L, grabbed);
    return 1;
}

int Drop(lua_State*, ScriptSystem::Impl& host, const CallArgs&) {
    if (host.context->physics) host.context->physics->Drop(glm::vec3(0.0f));
    return 0;
}

// Every scenario point of the level's world objects, as plain tables.
int ScenarioMarkers(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    lua_newtable(L);
    Scene& s = *host.scene();
    lua_Integer n = 0;
    for (entt::entity e : s.registry.view<ScenarioPoint>()) {
        if (s.registry.all_of<Template>(e) || !s.registry.all_of<Transform>(e)) continue;
        const ScenarioPoint& point = s.registry.get<ScenarioPoint>(e);
        const glm::mat4 world = s.WorldMatrix(e);
        lua_createtable(L, 0, 16);
        ScriptSystem::Impl::EntityObject(L, e);
        lua_setfield(L, -2, "entity");
        const NameComponent* name = s.registry.try_get<NameComponent>(e);
        SetStringField(L, "name", name ? name->name : std::string());
        SetStringField(L, "type", point.type);
        PushVec3(L, ToScriptAxes(glm::vec3(world[3])));
        lua_setfield(L, -2, "position");
        PushVec3(L, MarkerForward(world, point.axis_z));
        lua_setfield(L, -2, "forward");
        SetNumberField(L, "radius", point.radius);
        SetNumberField(L, "from", point.from);
        SetNumberField(L, "to", point.to);
        SetStringField(L, "who", point.who);
        lua_pushinteger(L, point.capacity);
        lua_setfield(L, -2, "capacity");
        SetNumberField(L, "stay_min", point.stay_min);
        SetNumberField(L, "stay_max", point.stay_max);
        SetStringField(L, "enter", point.enter);
        SetStringField(L, "loop", point.loop);
        SetStringField(L, "exit", point.exit);
        SetStringField(L, "place", point.place);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// ---- the Entity's name

int EntityName(lua_State* L, const lua::PropertyEntry& entry) {
    const Registry& registry = HostOf(entry).scene()->registry;
    const entt::entity e = PropertyReceiver(L);
    const NameComponent* name = registry.valid(e) ? registry.try_get<NameComponent>(e) : nullptr;
    if (name)
        lua_pushlstring(L, name->name.data(), name->name.size());
    else
        lua_pushliteral(L, "");
    return 1;
}

void SetEntityName(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = HostOf(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.scene()->registry.valid(e)) return;
    size_t length = 0;
    const char* text = lua_tolstring(L, value_index, &length);
    host.scene()->SetName(e, std::string(text, length));
    ClearVehicleGripCache(*host.context);
}

} // namespace api
} // namespace kx
