// The navigation mesh's queries for scripts and the Entity members of navigation agents.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "base/Axes.h"
#include "gameplay/Navigation.h"
#include "net/Network.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"
#include "scene/components/World.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// How far up its parents an entity on a network client is looked at for a replicated object.
constexpr int kMaxParentSteps = 64;
// EntityMoving compares with a strict "greater than", so an agent creeping at or below this speed
// counts as standing still.
constexpr float kMovingSpeed = 0.1f;  // m/s

// Pushes exactly one value whichever branch runs, so a caller can return 1 without looking at the
// result. The point arrives in engine axes and is turned to script axes here, not by the caller.
void PushPointOrNil(lua_State* L, const std::optional<glm::vec3>& point) {
    if (point)
        PushVec3(L, ToScriptAxes(*point));
    else
        lua_pushnil(L);
}

// Whether the entity or one of its parents is replicated: on a client the host moves it.
bool InReplicatedTree(const Scene& scene, entt::entity e) {
    // Step 0 looks at the entity itself and steps 1 to 64 at its ancestors, so at most 65 entities
    // are tested. The bound ends the walk if parents form a loop, and the valid() test ends it at
    // a parent that has been destroyed.
    for (int step = 0; step <= kMaxParentSteps && scene.registry.valid(e); ++step) {
        if (scene.registry.all_of<Replicated>(e)) return true;
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    return false;
}

// An agent option: a finite number replaces the setting.
void ReadAgentOption(lua_State* L, int options, const char* key, float& setting) {
    ReadFiniteNumberOption(L, options, key, setting);
}

// Null stands both for a dead entity and for a live one without an agent. The liveness test has to
// come first, because asking the registry for a component of an invalid entity is undefined. The
// pointer leads into the registry's storage, so don't keep it across a removal of the component.
const NavAgent* AgentOf(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<NavAgent>(e) : nullptr;
}

} // namespace

namespace api {

// ---- queries

int FindPath(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Navigation* navigation = host.context->navigation;
    std::vector<glm::vec3> path;
    // Without a navigation, or with a NaN or infinite coordinate in either end, the path stays
    // empty. The script then gets an empty table and not nil, so it can take the length without a
    // test.
    if (navigation && IsFiniteVector(args[0].vector) && IsFiniteVector(args[1].vector))
        path = navigation->FindPath(ZUpToYUp(args[0].vector), ZUpToYUp(args[1].vector));
    lua_createtable(L, static_cast<int>(path.size()), 0);
    lua_Integer n = 0;
    for (const glm::vec3& p : path) {
        PushVec3(L, ToScriptAxes(p));
        // The counter is raised before the store, so the first point lands at index 1 as Lua lists
        // expect. The store also pops the point, which leaves the table on top for the next one.
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Answers one point or nil. A centre that is missing or not finite leaves the optional empty, and
// a radius that is missing or not finite becomes 10, so bad numbers fall back to the defaults and
// raise no error.
int RandomPoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Navigation* navigation = host.context->navigation;
    if (!navigation) {
        lua_pushnil(L);
        return 1;
    }
    std::optional<glm::vec3> centre;
    if (args[0].given && IsFiniteVector(args[0].vector)) centre = ZUpToYUp(args[0].vector);
    const float radius = args[1].given && std::isfinite(args[1].number) ? args[1].number : 10.0f;
    PushPointOrNil(L, navigation->RandomPoint(centre, radius));
    return 1;
}

int NearestPoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Navigation* navigation = host.context->navigation;
    // The finite test guards the query: a NaN coordinate gives nil and the mesh isn't asked at
    // all.
    PushPointOrNil(L, navigation && IsFiniteVector(args[0].vector) ? navigation->NearestPoint(ZUpToYUp(args[0].vector))
                                                                   : std::nullopt);
    return 1;
}

// ---- agents

int EntityAddAgent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // Adds an agent or changes the one that is there, and answers the entity, or nil when it is
    // dead or belongs to the host. A second call on the same entity is therefore the way to change
    // its settings.
    GameContext& context = *host.context;
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    Scene& scene = *host.scene();
    // On a client the host moves replicated entities, and a local agent would pull against that.
    // The parents count too, since a child of a replicated object moves along with it.
    if (context.network && context.network->IsClient() && InReplicatedTree(scene, e)) {
        lua_pushnil(L);
        return 1;
    }
    const NavAgent* existing = scene.registry.try_get<NavAgent>(e);
    // Starting from a copy of the present agent means an option left out keeps its current value;
    // a new agent starts from the component's defaults.
    NavAgent settings = existing ? *existing : NavAgent{};
    if (args[0].given) {
        const int options = args[0].index;
        ReadAgentOption(L, options, "radius", settings.radius);
        ReadAgentOption(L, options, "height", settings.height);
        ReadAgentOption(L, options, "speed", settings.speed);
        ReadAgentOption(L, options, "acceleration", settings.accel);
        // The limits apply after all four options are read. A radius of 0 becomes 0.05, a speed of
        // 500 becomes 60 and a negative acceleration becomes 0.1. SetEntityNavSetting repeats the
        // limits for speed and acceleration, so change them in both places.
        settings.radius = std::clamp(settings.radius, 0.05f, 10.0f);
        settings.height = std::clamp(settings.height, 0.1f, 20.0f);
        settings.speed = std::clamp(settings.speed, 0.0f, 60.0f);
        settings.accel = std::clamp(settings.accel, 0.1f, 200.0f);
    }
    Navigation* navigation = context.navigation;
    if (existing) {
        if (navigation) {
            if (settings.radius != existing->radius || settings.height != existing->height) {
                // A new size needs a new place in the crowd: leave, take the size, join again
                // and go on to the target it had.
                const bool had_target = existing->has_target;
                // The target is copied out before the replace below, because existing points at
                // the very component that the replace overwrites.
                const glm::vec3 target(existing->target[0], existing->target[1], existing->target[2]);
                // Leaving comes before the replace, while the component still holds its old
                // crowd_index. The -1 set next means AddAgent meets the entity in the same state
                // as on a first add.
                navigation->LeaveCrowd(scene, e);
                settings.crowd_index = -1;
                scene.registry.replace<NavAgent>(e, settings);
                navigation->AddAgent(scene, e);
                if (had_target) navigation->MoveTo(scene, e, target);
            }
            // Speed and acceleration go through the navigation and don't need a new place, so a
            // call that changes just these leaves the agent in the crowd with its target.
            navigation->SetAgentSpeed(scene, e, settings.speed);
            navigation->SetAgentAcceleration(scene, e, settings.accel);
        }
        ScriptSystem::Impl::EntityObject(L, e);
        return 1;
    }
    settings.crowd_index = -1;
    // The component goes in first because the steps after it are handed the entity and not the
    // settings. World transforms are brought up to date before the bodies are rebuilt and the
    // agent joins, so both start from the entity's current place.
    scene.registry.emplace<NavAgent>(e, settings);
    scene.UpdateWorldTransforms();
    host.RebuildSubtreeBodies(e);
    if (navigation) navigation->AddAgent(scene, e);
    ScriptSystem::Impl::EntityObject(L, e);
    return 1;
}

// Undoes EntityAddAgent and answers whether there was an agent to remove, so a second call gives
// false and changes nothing.
int EntityRemoveAgent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!AgentOf(host, e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    Scene& scene = *host.scene();
    // The agent leaves the crowd while its component, with the crowd_index, is still on the
    // entity. The bodies are rebuilt after the removal, so they are made for an entity without an
    // agent.
    if (host.context->navigation) host.context->navigation->LeaveCrowd(scene, e);
    scene.registry.remove<NavAgent>(e);
    host.RebuildSubtreeBodies(e);
    lua_pushboolean(L, 1);
    return 1;
}

int EntityHasAgent(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, AgentOf(PropertyHost(entry), PropertyReceiver(L)) != nullptr);
    return 1;
}

// Answers whether the agent took the target. The tests run from left to right, so MoveTo isn't
// reached with a dead entity or a point that isn't finite; those give false.
int EntityMoveTo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Navigation* navigation = host.context->navigation;
    const entt::entity e = args.Self();
    const bool moving = navigation && host.EntityAlive(e) && IsFiniteVector(args[0].vector) &&
                        navigation->MoveTo(*host.scene(), e, ZUpToYUp(args[0].vector));
    lua_pushboolean(L, moving);
    return 1;
}

// Does nothing without a navigation or for a dead entity, and gives the script no value either
// way.
int EntityStopAgent(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (host.context->navigation && host.EntityAlive(args.Self()))
        host.context->navigation->Stop(*host.scene(), args.Self());
    return 0;
}

// Without a navigation or with a dead entity the answer is true, so a script that waits for
// arrival isn't left waiting on something that can't move.
int EntityArrived(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Navigation* navigation = host.context->navigation;
    lua_pushboolean(L, !navigation || !host.EntityAlive(e) || navigation->HasArrived(*host.scene(), e));
    return 1;
}

// Goes by the speed the navigation reports and not by whether a target is set. A velocity of (0.3,
// 0, 0.4) has length 0.5 and reads as moving. Vertical speed counts as well.
int EntityMoving(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Navigation* navigation = host.context->navigation;
    lua_pushboolean(L, navigation && host.EntityAlive(e) &&
                           glm::length(navigation->AgentVelocity(*host.scene(), e)) > kMovingSpeed);
    return 1;
}

// nav_speed (tag 0) and nav_acceleration (tag 1).
int EntityNavSetting(lua_State* L, const lua::PropertyEntry& entry) {
    // Tag 0 reads the speed and other tags the acceleration. An entity without an agent reads 0,
    // which for the acceleration lies below the smallest value that can be set, 0.1.
    const NavAgent* agent = AgentOf(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, !agent ? 0.0 : entry.tag == 0 ? agent->speed : agent->accel);
    return 1;
}

// A value out of range is clamped and not refused: -5 becomes 0 for the speed and 0.1 for the
// acceleration. The finite test must come first, since std::clamp can't be relied on to turn a NaN
// into a number within the limits.
void SetEntityNavSetting(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    Navigation* navigation = host.context->navigation;
    const float value = NumberValue(L, value_index);
    if (!navigation || !host.EntityAlive(e) || !std::isfinite(value)) return;
    if (entry.tag == 0)
        navigation->SetAgentSpeed(*host.scene(), e, std::clamp(value, 0.0f, 60.0f));
    else
        navigation->SetAgentAcceleration(*host.scene(), e, std::clamp(value, 0.1f, 200.0f));
}

} // namespace api

} // namespace kx
