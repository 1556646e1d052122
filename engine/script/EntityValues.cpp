// Entities as script values with the members of their own (liveness, the player, keys, world
// positions, axes, paused scripts, the colour reads, distances), the sound and knife handles'
// own properties, and the small host services built on them: replication of a script's object
// events, the view shot camera, the aim ray, subtree bodies, and the debugger's view of an entity.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <nlohmann/json.hpp>

#include "script/GameContext.h"
#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/EntityTree.h"
#include "script/ScriptConversions.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

// MakeViewCamera multiplies by this to turn the radians of asin and atan2 into the degrees that a
// camera's pitch and yaw hold.
constexpr float kDegreesPerRadian = 57.29578f;

// One FNV-1a round per byte: XOR first, then multiply. The state carries over between calls, so
// the same values mixed in another order give another hash. It reads raw memory, so pass only data
// without padding bytes, as the integers and matrices of MeshPoseFingerprint are.
void Mix(uint64_t& hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
}

ScriptSystem::Impl& HostOf(const lua::PropertyEntry& entry) { return api::PropertyHost(entry); }
using api::PropertyReceiver;

// Null stands for a dead entity and for a missing component alike, so callers need one test.
// EntityAlive has already checked that there is a scene when scene() is dereferenced.
template <class Component> const Component* LiveComponent(const ScriptSystem::Impl& host, entt::entity entity) {
    return host.EntityAlive(entity) ? host.scene()->registry.try_get<Component>(entity) : nullptr;
}

// Tests only that the value is an entity userdata. A handle whose entity is gone still passes, so
// callers that touch components must ask EntityAlive themselves.
entt::entity CheckEntity(lua_State* L, int index) {
    entt::entity e = entt::null;
    if (!ScriptSystem::Impl::ToEntity(L, index, e)) lua::RaiseArgument(L, index, kEntityType, texts::kNotUserdataOfType);
    return e;
}

} // namespace

// ---- entity values

void ScriptSystem::Impl::EntityObject(lua_State* L, entt::entity entity) {
    // Scripts see a missing entity as nil, never as a userdata holding the null handle, so a plain
    // `if` can test for it.
    if (entity == entt::null) {
        lua_pushnil(L);
        return;
    }
    const uint32_t handle = entt::to_integral(entity);
    // The userdata holds just a copy of the 32-bit handle and owns nothing: collecting it leaves
    // the entity alone, and destroying the entity leaves the userdata readable. Two pushes of one
    // entity make two userdata, which is why equality has to go through EntityEq.
    std::memcpy(lua_newuserdatauv(L, sizeof(handle), 0), &handle, sizeof(handle));
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).entity_metatable);
    lua_setmetatable(L, -2);
}

// The metatable set by EntityObject is what identifies an entity value. On failure `out` keeps
// what the caller put there, and success says nothing about whether the entity still exists.
bool ScriptSystem::Impl::ToEntity(lua_State* L, int index, entt::entity& out) {
    const void* storage = lua::TestUserdata(L, index, LuaState::Of(L).entity_metatable);
    if (!storage) return false;
    uint32_t handle = 0;
    std::memcpy(&handle, storage, sizeof(handle));
    out = entt::entity{handle};
    return true;
}

bool ScriptSystem::Impl::EntityAlive(entt::entity entity) const {
    const Scene* s = scene();
    // The order matters: the registry may be asked for components only after valid() has accepted
    // the handle. valid() compares the version too, so an old handle to a reused slot is dead. An
    // entity without a Transform counts as dead for scripts as well.
    return entity != entt::null && s && s->registry.valid(entity) && s->registry.all_of<Transform>(entity);
}

glm::vec3 ScriptSystem::Impl::EntityDirection(entt::entity entity, const glm::vec3& local_direction) const {
    if (!EntityAlive(entity)) return glm::vec3(0.0f);
    // The player looks where its camera looks, pitch included; its other axes follow its own
    // rotation without the body's front offset.
    const bool player = entt::to_integral(entity) == entt::to_integral(context->player_entity);
    // In script axes y is forward, so a local direction of (0, -1, 0) gives the reverse of the
    // camera's view. On this path the x and z parts of the direction are ignored.
    if (player && local_direction.y != 0.0f && context->camera)
        return ToScriptAxes(context->camera->Forward() * local_direction.y);
    Scene& s = *scene();
    const glm::quat front = player ? glm::quat(1.0f, 0.0f, 0.0f, 0.0f) : s.FrontRotation(entity);
    // Read from the right: the script direction goes to the scene's axes, then takes the model's
    // front offset, then the entity's world rotation. Rotations do not commute, so swapping the
    // last two would turn the offset about the wrong axes.
    const glm::vec3 turned = MatrixRotation(s.WorldMatrix(entity)) * (front * ZUpToYUp(local_direction));
    const glm::vec3 direction = ToScriptAxes(turned);
    const float length = glm::length(direction);
    // A zero direction stays zero here; dividing by its length would hand NaN to the script.
    return length > 0.0f ? direction / length : glm::vec3(0.0f);
}

BindingConverters ScriptSystem::Impl::Converters() {
    BindingConverters c;
    // Unlike CheckEntity this raises nothing: a value that is no entity becomes the null entity,
    // and the binding decides what that means.
    c.entity_of = [](lua_State* L, int index) {
        entt::entity e = entt::null;
        // entt::null has a type of its own, so it is converted explicitly to give both branches
        // the type entt::entity.
        return ToEntity(L, index, e) ? e : entt::entity{entt::null};
    };
    c.push_entity = [](lua_State* L, entt::entity e) { EntityObject(L, e); };
    // Holds `this` and reads the scene at each call, so the converters must not outlive the host
    // and need a scene when used.
    c.subtree = [this](entt::entity root) { return SubtreeDepthFirst(*scene(), root); };
    return c;
}

// A script's object event goes out as the local player's own event when the object belongs
// to the player (its entity or body, or anything held under them), else as the object's.
void ScriptSystem::Impl::ReplicateEvent(entt::entity entity, const nlohmann::json& event) {
    if (!NetworkConnected(*context)) return;
    const Scene& s = *scene();
    const entt::entity player = context->player_entity;
    const entt::entity body = context->player_entity_of ? context->player_entity_of() : entt::entity{entt::null};
    // IsInSubtree climbs from the object towards the player, so an object held in a hand is found
    // through its parents. An object that is already invalid lies under nobody, and its event goes
    // out as the object's.
    const bool players = player != entt::null &&
                         (IsInSubtree(s, player, entity) || (body != entt::null && IsInSubtree(s, body, entity)));
    if (players)
        SendPlayerEvent(*context, event);
    else
        SendObjectEvent(*context, entity, event);
}

// ---- small host helpers

glm::vec3 OffsetWithoutScale(const glm::mat4& world, const glm::vec3& offset) {
    glm::vec3 scale;
    // The length of each of the first three columns is the scale on that axis. With a scale of 2
    // on x, an offset of 4 becomes 2, which the matrix later stretches back to 4. The lower bound
    // keeps an axis scaled to zero from dividing by zero.
    for (int axis = 0; axis < 3; ++axis) scale[axis] = std::max(glm::length(glm::vec3(world[axis])), 1e-6f);
    return offset / scale;
}

// `direction` must have unit length, since its y is taken as the sine of the pitch. Whatever is
// not set here, `base` decides.
Camera MakeViewCamera(const Camera& base, const glm::vec3& position, const glm::vec3& direction, float fov) {
    Camera camera = base;
    camera.position = position;
    camera.roll = 0.0f;
    camera.fov = fov;
    camera.fov_extra = 0.0f;
    camera.view_shot = true;
    camera.orthographic = false;
    camera.fixed_view = false;
    // A y of 0.5 gives a pitch of 30 degrees. Rounding can push a unit vector's y slightly past 1,
    // where asin returns NaN, hence the clamp.
    camera.pitch = std::asin(std::clamp(direction.y, -1.0f, 1.0f)) * kDegreesPerRadian;
    // A direction of (0, 0, -1) gives -90 degrees. Looking almost straight up or down leaves x and
    // z too small to give a steady heading, so the yaw falls back to that same -90.
    camera.yaw = std::fabs(direction.y) < 0.9999f ? std::atan2(direction.z, direction.x) * kDegreesPerRadian : -90.0f;
    return camera;
}

void ScriptSystem::Impl::RebuildSubtreeBodies(entt::entity root) {
    Scene* s = scene();
    if (!s) return;
    std::vector<entt::entity> bodies;
    // Both tests are needed: an entity may have the PhysicsBody component while no body exists for
    // it, and such an entity must not gain one here. The list is complete before the first body is
    // removed.
    for (entt::entity e : SubtreeDepthFirst(*s, root))
        if (s->registry.all_of<PhysicsBody>(e) && HasPhysicsBody(*context, e)) bodies.push_back(e);
    for (entt::entity e : bodies) {
        // The old body goes first, so that EnsurePhysicsBody starts from an entity without one.
        RemovePhysicsBody(*context, e);
        EnsurePhysicsBody(*context, e);
    }
}

// Hashes which meshes are shown and how they are posed relative to `base`. Equal values mean that
// nothing mixed in has changed; the order of `entities` counts, so callers must keep it the same
// between calls. 0 is kept for "no answer": no scene, or an entity in the list that is gone.
uint64_t ScriptSystem::Impl::MeshPoseFingerprint(entt::entity base, const std::vector<entt::entity>& entities) const {
    const Scene* s = scene();
    if (!s) return 0;
    // Measuring every matrix from the base takes out the movement of the object as a whole, apart
    // from rounding, which can still alter the hashed bytes.
    const glm::mat4 inverseBase = glm::inverse(s->WorldMatrix(base));
    uint64_t hash = 0x14650fb0739d0383ull;
    for (entt::entity e : entities) {
        if (!s->registry.valid(e)) return 0;
        const MeshRenderer* mesh = s->registry.try_get<MeshRenderer>(e);
        if (!mesh) continue;
        const uint32_t handle = entt::to_integral(e);
        Mix(hash, &handle, sizeof(handle));
        // A mesh hidden by SetEntityVisible has visible false and hidden true, and still counts as
        // shown, so hiding and showing an object does not change the value. Only a mesh that is
        // off without that mark gives 0.
        const uint8_t shown = (mesh->visible || mesh->hidden) ? 1 : 0;
        Mix(hash, &shown, 1);
        for (const MeshPart& part : mesh->parts) {
            // The address stands for the mesh and its vertices are not read, so the value has
            // meaning only within one run of the program. Parts of the levels of detail are not
            // mixed in.
            const uint64_t identity = reinterpret_cast<uintptr_t>(part.mesh.get());
            Mix(hash, &identity, sizeof(identity));
        }
        const Skin* skin = s->registry.try_get<Skin>(e);
        // The joints stand for the pose of a skinned mesh, so its own matrix is left out.
        if (skin && !skin->joints.empty()) {
            for (entt::entity joint : skin->joints) {
                // A joint that is gone counts as the identity, so the remaining joints are still
                // hashed.
                const glm::mat4 m = s->registry.valid(joint) ? inverseBase * s->WorldMatrix(joint) : glm::mat4(1.0f);
                Mix(hash, &m, sizeof(m));
            }
        } else {
            const glm::mat4 m = inverseBase * s->WorldMatrix(e);
            Mix(hash, &m, sizeof(m));
        }
    }
    // A true hash of 0 is moved to 1, so it cannot be taken for "no answer".
    return hash == 0 ? 1 : hash;
}

// False means the value is no entity and nothing was pushed; true leaves exactly one table on the
// stack.
bool ScriptSystem::Impl::InspectEntity(lua_State* L, int index) {
    entt::entity e = entt::null;
    if (!ToEntity(L, index, e)) return false;
    const Scene* s = scene();
    const bool valid = s && s->registry.valid(e);
    lua_newtable(L);
    lua_pushboolean(L, valid);
    lua_setfield(L, -2, "valid");
    // A dead entity gets a table with only `valid` = false, as the lookups below need a valid
    // handle.
    if (!valid) return true;
    if (const NameComponent* name = s->registry.try_get<NameComponent>(e)) {
        lua_pushlstring(L, name->name.data(), name->name.size());
        lua_setfield(L, -2, "name");
    }
    // Reads the stored world transform and computes nothing, so an entity without that component
    // has no `position` key.
    if (const WorldTransform* world = s->registry.try_get<WorldTransform>(e)) {
        PushVec3(L, ToScriptAxes(glm::vec3(world->world[3])));
        lua_setfield(L, -2, "position");
    }
    const std::string what = DescribeEntity(e);
    lua_pushlstring(L, what.data(), what.size());
    lua_setfield(L, -2, "what");
    if (ScriptInstance* instance = FindInstance(e)) {
        lua_pushlstring(L, instance->name.data(), instance->name.size());
        lua_setfield(L, -2, "script");
        instance->env.Push(L);
        lua_setfield(L, -2, "script_globals");
    }
    return true;
}

// ---- bodies

namespace api {

int EntityEq(lua_State* L, ScriptSystem::Impl&) {
    const entt::entity a = CheckEntity(L, 1);
    const entt::entity b = CheckEntity(L, 2);
    // Compares index and version together, so two handles to one destroyed entity stay equal,
    // while a new entity in the reused slot is different.
    lua_pushboolean(L, entt::to_integral(a) == entt::to_integral(b));
    return 1;
}

int EntityToString(lua_State* L, ScriptSystem::Impl& host) {
    const entt::entity e = CheckEntity(L, 1);
    if (!host.EntityAlive(e)) {
        lua_pushstring(L, texts::kEntityDestroyed);
        return 1;
    }
    const NameComponent* name = host.scene()->registry.try_get<NameComponent>(e);
    // An entity without a name prints as "Entity()".
    const std::string text = "Entity(" + (name ? name->name : std::string()) + ")";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int EntitySay(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // The arguments go on as stack positions, so SpeakLine reads the Lua values itself; its return
    // value is the number of results handed to Lua.
    return SpeakLine(L, *host.context, args.Self(), args[0].index, args[1].index);
}

int EntityStopSpeaking(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    StopSpeaking(*host.context, args.Self());
    return 0;
}

int EntitySpeaking(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    return SpeechStatus(L, *host.context, args.Self());
}

int EntityFace(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    return ConfigureFace(L, *host.context, args.Self(), args[0].index);
}

// An absent entity counts as standing at the origin.
int EntityDistanceTo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Scene& s = *host.scene();
    const glm::vec3 from = EntityScriptPosition(s, args.Self());
    // From an entity at (3, 4, 0) to an absent one the answer is 5.
    lua_pushnumber(L, glm::length(EntityScriptPosition(s, args[0].entity) - from));
    return 1;
}

// ---- properties: the receiver at index 1 is an Entity already

int EntityValid(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, HostOf(entry).EntityAlive(PropertyReceiver(L)));
    return 1;
}

// All 32 bits: a handle of the player's entity answers true even once that entity is gone.
int EntityIsPlayer(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, entt::to_integral(PropertyReceiver(L)) == entt::to_integral(HostOf(entry).context->player_entity));
    return 1;
}

int EntityOnGround(lua_State* L, const lua::PropertyEntry& entry) {
    GameContext& context = *HostOf(entry).context;
    const bool player = entt::to_integral(PropertyReceiver(L)) == entt::to_integral(context.player_entity);
    // Anything but the player answers false, whether it touches the ground or not.
    lua_pushboolean(L, player && PlayerOnGround(context));
    return 1;
}

// The handle as a non-negative integer: the index in the low 20 bits, the version above.
int EntityKey(lua_State* L, const lua::PropertyEntry&) {
    // Index 5 with version 2 gives 2 * 1048576 + 5 = 2097157. The handle is unsigned and
    // lua_Integer is wider, so no key turns negative.
    lua_pushinteger(L, static_cast<lua_Integer>(entt::to_integral(PropertyReceiver(L))));
    return 1;
}

int EntityPosition(lua_State* L, const lua::PropertyEntry& entry) {
    PushVec3(L, EntityScriptPosition(*HostOf(entry).scene(), PropertyReceiver(L)));
    return 1;
}

void SetEntityPositionProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    // SetEntityPosition drops a dead entity or a position that is not finite without an error, so
    // such an assignment has no effect in the script.
    HostOf(entry).SetEntityPosition(PropertyReceiver(L), *TestVec3(L, value_index));
}

int EntityAxis(lua_State* L, const lua::PropertyEntry& entry) {
    // Indexed by the property's tag, which must be 0 to 2: forward, right and up in script axes.
    // For the player the first one takes EntityDirection's camera path.
    static const glm::vec3 kAxes[] = {{0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    PushVec3(L, HostOf(entry).EntityDirection(PropertyReceiver(L), kAxes[entry.tag]));
    return 1;
}

int EntityVehicle(lua_State* L, const lua::PropertyEntry& entry) {
    return PushVehicleTable(L, HostOf(entry), PropertyReceiver(L));
}

// The colours as they are stored: no axes, no conversion.
int EntityLightColor(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = LiveComponent<Light>(HostOf(entry), PropertyReceiver(L));
    PushVec3(L, light ? light->color : glm::vec3(0.0f));
    return 1;
}

int EntitySpriteColor(lua_State* L, const lua::PropertyEntry& entry) {
    const Sprite* sprite = LiveComponent<Sprite>(HostOf(entry), PropertyReceiver(L));
    // Only the first three components reach the script.
    PushVec3(L, sprite ? glm::vec3(sprite->color) : glm::vec3(0.0f));
    return 1;
}

// Kept by handle, live or not: a handle stays paused until it is set free again.
int EntityScriptPaused(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, HostOf(entry).updates_paused.count(PropertyReceiver(L)) > 0);
    return 1;
}

void SetEntityScriptPaused(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    auto& paused = HostOf(entry).updates_paused;
    // Lua's truth rules apply: nil and false set the handle free, while 0 pauses it. Pausing twice
    // still needs only one release.
    if (lua_toboolean(L, value_index))
        paused.insert(PropertyReceiver(L));
    else
        paused.erase(PropertyReceiver(L));
}

// The sound's entity needs no kx::Transform here, only its kx::SoundSource.
int SoundHandleVolume(lua_State* L, const lua::PropertyEntry& entry) {
    const entt::entity sound = PropertyReceiver(L);
    const Scene* s = HostOf(entry).scene();
    const SoundSource* source =
        sound != entt::null && s && s->registry.valid(sound) ? s->registry.try_get<SoundSource>(sound) : nullptr;
    lua_pushnumber(L, source ? source->volume : 0.0f);
    return 1;
}

int KnifeCutActive(lua_State* L, const lua::PropertyEntry& entry) {
    const auto& cuts = HostOf(entry).knife_cuts;
    const auto it = cuts.find(entt::to_integral(PropertyReceiver(L)));
    // A handle with no recorded cut answers false, just like one whose cut has ended.
    lua_pushboolean(L, it != cuts.end() && it->second.active);
    return 1;
}

// camera.aim(hand): the VR hand's aim ray while it is tracked, else the camera's position and
// view direction.
int CameraAim(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& context = *host.context;
    int hand = context.vr_default_hand;
    // Any string other than "left" means the right hand, 1; an argument that is no string keeps
    // the default hand.
    if (lua_type(L, 1) == LUA_TSTRING) hand = lua::CheckString(L, 1) == "left" ? 0 : 1;
    glm::vec3 origin(0.0f), direction(0.0f);
    // The range test has to come before the arrays are read, because the default hand comes from
    // the context and may be neither 0 nor 1.
    if (context.vr_active && (hand == 0 || hand == 1) && context.vr_hand_valid[hand]) {
        origin = context.vr_aim_origin[hand];
        direction = context.vr_aim_direction[hand];
    } else if (context.camera) {
        origin = context.camera->position;
        direction = context.camera->Forward();
    }
    PushVec3(L, ToScriptAxes(origin));
    PushVec3(L, ToScriptAxes(direction));
    return 2;
}

int NetStats(lua_State* L, ScriptSystem::Impl& host) {
    lua_newtable(L);
    lua_pushnumber(L, host.context->frame_interval_ms);
    lua_setfield(L, -2, "frame_ms");
    NetworkStatsView stats;
    // Without a network the table holds `frame_ms` alone. The other keys are then nil rather than
    // 0, which tells "not connected" from "no traffic".
    if (!host.context->network || !ReadNetworkStats(*host.context, stats)) return 1;
    const std::pair<const char*, double> numbers[] = {
        {"out_kbs", stats.out_kbs}, {"in_kbs", stats.in_kbs}, {"snapshot_ms", stats.snapshot_ms}};
    for (const auto& [key, value] : numbers) {
        lua_pushnumber(L, value);
        lua_setfield(L, -2, key);
    }
    const std::pair<const char*, int> integers[] = {
        {"snapshots", stats.snapshots},           {"players", stats.players},
        {"speeding", stats.speeding},             {"player_records", stats.player_records},
        {"object_records", stats.object_records}, {"objects_heard", stats.objects_heard}};
    for (const auto& [key, value] : integers) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, key);
    }
    lua_createtable(L, static_cast<int>(stats.clients.size()), 0);
    for (size_t i = 0; i < stats.clients.size(); ++i) {
        const NetworkStatsRow& client = stats.clients[i];
        lua_createtable(L, 0, 4);
        lua_pushinteger(L, client.id);
        lua_setfield(L, -2, "id");
        lua_pushnumber(L, client.kbs);
        lua_setfield(L, -2, "kbs");
        lua_pushinteger(L, client.entries);
        lua_setfield(L, -2, "entries");
        lua_pushinteger(L, client.skipped);
        lua_setfield(L, -2, "skipped");
        // Lua arrays start at 1, so client 0 goes to slot 1. The call also pops the row, leaving
        // the clients table on top for the next one.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "clients");
    return 1;
}

int VrHead(lua_State* L, ScriptSystem::Impl& host) {
    // vr_active is not consulted: the script gets the head pose as the context holds it, also
    // while VR is off.
    const GameContext& context = *host.context;
    lua_createtable(L, 0, 3);
    PushVec3(L, ToScriptAxes(context.vr_head_position));
    lua_setfield(L, -2, "position");
    PushVec3(L, ToScriptAxes(context.vr_head_forward));
    lua_setfield(L, -2, "forward");
    PushVec3(L, ToScriptAxes(context.vr_head_up));
    lua_setfield(L, -2, "up");
    return 1;
}

// Every trail path that is no template, in the reverse of the trail storage's order.
int TrailMarkers(lua_State* L, ScriptSystem::Impl& host) {
    lua_newtable(L);
    Scene* s = host.scene();
    if (!s) return 1;
    lua_Integer n = 0;
    for (entt::entity e : s->registry.view<TrailPath>()) {
        // Skipped before `n` is raised, so the result has no holes and Lua's length operator
        // counts it correctly.
        if (s->registry.all_of<Template>(e)) continue;
        const TrailPath& trail = s->registry.get<TrailPath>(e);
        lua_createtable(L, 0, 6);
        ScriptSystem::Impl::EntityObject(L, e);
        lua_setfield(L, -2, "entity");
        const NameComponent* name = s->registry.try_get<NameComponent>(e);
        const std::string text = name ? name->name : std::string();
        lua_pushlstring(L, text.data(), text.size());
        lua_setfield(L, -2, "name");
        lua_pushlstring(L, trail.kind.data(), trail.kind.size());
        lua_setfield(L, -2, "kind");
        lua_createtable(L, static_cast<int>(trail.points.size()), 0);
        for (size_t i = 0; i < trail.points.size(); ++i) {
            PushVec3(L, ToScriptAxes(trail.points[i]));
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setfield(L, -2, "points");
        // Width and speed are plain numbers and go out as stored; only the points need the change
        // to script axes.
        lua_pushnumber(L, trail.width);
        lua_setfield(L, -2, "width");
        lua_pushnumber(L, trail.speed);
        lua_setfield(L, -2, "speed");
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

} // namespace api
} // namespace kx
