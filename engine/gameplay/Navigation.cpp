// Agents walking the navigation mesh, the per-frame update that stands them on the ground, and
// the point and path queries.
#include "gameplay/Navigation.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "gameplay/NavigationDetail.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace kx {

// Entities and crowd slots are tied together by the agent's crowd_index, where a negative value
// means the agent is outside the crowd, so code here tests it before using a slot. MoveTo keeps
// the snapped target both on the component and in the crowd. Update brings the mesh up to date,
// steps the crowd and then lets StandAgent write the simulated positions back into the entities'
// transforms. The point and path queries bypass the crowd and use the mesh query, with given
// points first snapped to a polygon by NearestPoly.
NavCrowd::AgentParams CrowdParamsOf(const NavAgent& agent);

namespace {

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The validity test comes first because EnTT's try_get expects a live entity; a dead handle and a
// missing component both give null.
NavAgent* AgentOf(Scene& scene, entt::entity entity) {
    return scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
}

const NavAgent* AgentOf(const Scene& scene, entt::entity entity) {
    return scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
}

// A radius of 0.4 gives 0.6 m; a radius of 0.1 would give 0.15 and is raised to 0.3.
float ArrivalDistance(const NavAgent& agent) { return std::max(0.3f, 1.5f * agent.radius); }

// Measured on the ground plane, so a difference in height doesn't delay arrival.
bool WithinArrival(const NavAgent& agent, const glm::vec3& at) {
    const float dx = at.x - agent.target[0], dz = at.z - agent.target[2];
    return std::sqrt(dx * dx + dz * dz) <= ArrivalDistance(agent);
}

} // namespace

// ---- agents

void Navigation::LeaveCrowd(Scene& scene, entt::entity entity) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!agent || agent->crowd_index < 0) return;
    if (impl_->crowd) impl_->crowd->RemoveAgent(agent->crowd_index);
    // Cleared even when there is no crowd, so an old slot number can't be used on a crowd
    // installed later.
    agent->crowd_index = -1;
}

// Leaving first matters: AddAgent only adds an agent that isn't in the crowd, and it takes the
// entity's present position. If joining again fails, the agent stays outside.
bool Navigation::ResetAgent(Scene& scene, entt::entity entity) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!impl_->crowd || !agent || agent->crowd_index < 0) return false;
    LeaveCrowd(scene, entity);
    agent->has_target = false;
    return AddAgent(scene, entity);
}

bool Navigation::MoveTo(Scene& scene, entt::entity entity, const glm::vec3& target) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!impl_->crowd || !agent || !Finite(target)) return false;
    if (agent->crowd_index < 0 && !AddAgent(scene, entity)) return false;
    // Arrival is later measured against this snapped point, not the raw request, which may lie off
    // the mesh.
    const std::optional<glm::vec3> snapped = impl_->crowd->NearestPoint(target);
    if (!snapped) return false;
    agent->has_target = true;
    agent->target[0] = snapped->x, agent->target[1] = snapped->y, agent->target[2] = snapped->z;
    return impl_->crowd->RequestMove(agent->crowd_index, *snapped);
}

void Navigation::Stop(Scene& scene, entt::entity entity) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!impl_->crowd || !agent || agent->crowd_index < 0) return;
    impl_->crowd->ResetMove(agent->crowd_index);
    agent->has_target = false;
    // Together with the cleared target this makes Update skip the entity, leaving its transform to
    // others.
    agent->stopped = true;
}

// Stays true after an arrival even if the agent is pushed away, because StandAgent clears the
// target on reaching it.
bool Navigation::HasArrived(const Scene& scene, entt::entity entity) const {
    const NavAgent* agent = AgentOf(scene, entity);
    if (!impl_->crowd || !agent || agent->crowd_index < 0 || !agent->has_target) return true;
    return WithinArrival(*agent, impl_->crowd->Position(agent->crowd_index));
}

glm::vec3 Navigation::AgentVelocity(const Scene& scene, entt::entity entity) const {
    const NavAgent* agent = AgentOf(scene, entity);
    if (!impl_->crowd || !agent || agent->crowd_index < 0) return glm::vec3(0.0f);
    return impl_->crowd->Velocity(agent->crowd_index);
}

void Navigation::SetAgentSpeed(Scene& scene, entt::entity entity, float speed) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!agent) return;
    // Stored before the crowd is told, since CrowdParamsOf builds the whole parameter set from the
    // component.
    agent->speed = speed;
    if (impl_->crowd && agent->crowd_index >= 0) impl_->crowd->UpdateParams(agent->crowd_index, CrowdParamsOf(*agent));
}

void Navigation::SetAgentAcceleration(Scene& scene, entt::entity entity, float acceleration) {
    NavAgent* agent = AgentOf(scene, entity);
    if (!agent) return;
    agent->accel = acceleration;
    if (impl_->crowd && agent->crowd_index >= 0) impl_->crowd->UpdateParams(agent->crowd_index, CrowdParamsOf(*agent));
}

void Navigation::RemoveAgent(Scene& scene, entt::entity entity) { LeaveCrowd(scene, entity); }

// ---- the per-frame update

namespace {

constexpr float kRayAbove = 0.45f;
// Twice kRayAbove, so the first ray spans 0.45 m above to 0.45 m below the agent.
constexpr float kRayLength = 0.9f;
constexpr int kGroundRays = 4;
constexpr int kOwnColliderDepth = 16;

// The hit entity is the agent's own or one of its descendants (16 parents at most).
bool OwnCollider(const Scene& scene, entt::entity hit, entt::entity agent) {
    // The hit entity itself takes the first of the 16 steps, leaving 15 for its ancestors; the
    // limit also ends a loop of parents.
    for (int i = 0; i < kOwnColliderDepth && hit != entt::null && scene.registry.valid(hit); ++i) {
        if (hit == agent) return true;
        const Parent* parent = scene.registry.try_get<Parent>(hit);
        if (!parent) return false;
        hit = parent->parent;
    }
    return false;
}

// The ground height under a crowd agent: its own height less 0.1, or the first ground the rays
// find within 0.45 m of it, past the agent's own colliders.
float GroundHeight(const Scene& scene, const PhysicsWorld* physics, entt::entity entity, const glm::vec3& at) {
    float height = at.y - 0.1f;
    if (!physics) return height;
    glm::vec3 origin(at.x, at.y + kRayAbove, at.z);
    for (int ray = 0; ray < kGroundRays; ++ray) {
        const std::optional<RayHit> hit = physics->RayCast(origin, glm::vec3(0.0f, -1.0f, 0.0f), kRayLength, entt::null);
        if (!hit) break;
        if (OwnCollider(scene, hit->entity, entity)) {
            // Restarts just under the agent's own surface so the next ray doesn't hit it again.
            // Each such hit uses up one of the four rays.
            origin = hit->point - glm::vec3(0.0f, 0.02f, 0.0f);
            continue;
        }
        // A restarted ray keeps its full length and can reach too low. With the agent at 2.0 and
        // an own hit at 2.3, the next ray runs from 2.28 to 1.38; ground at 1.4 is 0.6 away and
        // refused, so the height stays 1.9.
        if (std::abs(hit->point.y - at.y) <= kRayAbove) height = hit->point.y;
        break;
    }
    return height;
}

glm::quat ParentRotation(const glm::mat4& parent) {
    const glm::quat q = glm::quat_cast(glm::mat3(parent));
    const float length = glm::length(q);
    // A scaled parent can give a quaternion that isn't of unit length; a length of 0 yields the
    // identity instead of a division by zero.
    return length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Spherical interpolation along the shorter arc, a plain blend when the two are nearly equal.
glm::quat TurnToward(glm::quat from, glm::quat to, float t) {
    float d = glm::dot(from, to);
    // A quaternion and its negative are the same rotation, so a negative dot product means the
    // other sign is the shorter way.
    if (d < 0.0f) to = -to, d = -d;
    // Here the sine of the angle is close to 0 and the division below would break down.
    if (d > 0.9999999f) return glm::normalize(from * (1.0f - t) + to * t);
    const float angle = std::acos(std::min(d, 1.0f));
    const float s = std::sin(angle);
    return from * (std::sin((1.0f - t) * angle) / s) + to * (std::sin(t * angle) / s);
}

} // namespace

void Navigation::StandAgent(Scene& scene, PhysicsWorld* physics, entt::entity entity, NavAgent& agent, float dt) {
    NavCrowd& crowd = *impl_->crowd;
    if (!crowd.IsActive(agent.crowd_index)) return;
    const glm::vec3 at = crowd.Position(agent.crowd_index);
    // Done before the turning step, so an agent that arrives this frame keeps its facing.
    if (agent.has_target && WithinArrival(agent, at)) {
        crowd.ResetMove(agent.crowd_index);
        agent.has_target = false;
    }
    glm::mat4 parentWorld(1.0f);
    glm::quat parentRotation(1.0f, 0.0f, 0.0f, 0.0f);
    const Parent* parent = scene.registry.try_get<Parent>(entity);
    if (parent && scene.registry.valid(parent->parent)) {
        parentWorld = scene.WorldMatrix(parent->parent);
        parentRotation = ParentRotation(parentWorld);
    }
    const float height = GroundHeight(scene, physics, entity, at) + agent.foot_offset;
    Transform& transform = scene.registry.get<Transform>(entity);
    // The crowd works in world space while the transform is relative to the parent, hence the
    // inverse.
    transform.position = glm::vec3(glm::inverse(parentWorld) * glm::vec4(at.x, height, at.z, 1.0f));
    const glm::vec3 velocity = crowd.Velocity(agent.crowd_index);
    const glm::vec3 flat(velocity.x, 0.0f, velocity.z);
    // Slow drift gives no steady heading, and a zero vector can't be normalised.
    if (!agent.has_target || glm::length(flat) <= 0.2f) return;
    const glm::quat look = glm::quatLookAt(glm::normalize(flat), glm::vec3(0.0f, 1.0f, 0.0f));
    // Undoing the model's own front rotation makes its front, not its raw axis, face the velocity;
    // the parent's rotation is then taken out to get a local one.
    const glm::quat wanted = glm::inverse(parentRotation) * (look * glm::inverse(scene.FrontRotation(entity)));
    // At 60 frames a second this covers about 0.13 of the remaining turn each frame; from a step
    // of 0.125 s it completes at once, and the cap prevents overshooting.
    transform.rotation = TurnToward(transform.rotation, wanted, std::min(8.0f * dt, 1.0f));
}

void Navigation::Update(Scene& scene, PhysicsWorld* physics, float dt) {
    if (!impl_->crowd || dt <= 0.0f) return;
    UpdateObstacleStates(scene, false);
    if (physics) UpdateBodyObstacles(scene, *physics);
    if (impl_->tile_cache && impl_->navmesh) impl_->tile_cache->update(dt, impl_->navmesh);
    // Checked after the obstacle and tile cache steps, so a change they flag is picked up in the
    // same frame, before the crowd moves.
    if (impl_->mesh_changed) {
        impl_->mesh_changed = false;
        RefreshMeshInfo();
    }
    impl_->crowd->Update(dt);
    for (entt::entity e : scene.registry.view<NavAgent, Transform>()) {
        NavAgent& agent = scene.registry.get<NavAgent>(e);
        // Ragdolled or staggered agents keep their crowd slot and are still stepped; only their
        // transform isn't written.
        if (agent.crowd_index < 0 || scene.registry.any_of<Ragdolled, Staggered>(e)) continue;
        if (agent.stopped && !agent.has_target) continue;
        StandAgent(scene, physics, e, agent, dt);
    }
}

// ---- queries

namespace {

bool NearestPoly(const Navigation::Impl& impl, const glm::vec3& point, dtPolyRef& ref, glm::vec3& nearest) {
    if (!impl.query || !Finite(point)) return false;
    ref = 0;
    const dtStatus status = impl.query->findNearestPoly(&point.x, kNavSearchExtents, &impl.filter, &ref, &nearest.x);
    // Detour reports success even when no polygon lies within the extents, so the reference must
    // be tested too.
    return dtStatusSucceed(status) && ref != 0;
}

} // namespace

std::optional<glm::vec3> Navigation::NearestPoint(const glm::vec3& point) const {
    dtPolyRef ref = 0;
    glm::vec3 nearest(0.0f);
    if (!NearestPoly(*impl_, point, ref, nearest)) return std::nullopt;
    return nearest;
}

std::optional<glm::vec3> Navigation::RandomPoint(const std::optional<glm::vec3>& centre, float radius) const {
    if (!impl_->query || !std::isfinite(radius)) return std::nullopt;
    dtPolyRef ref = 0;
    glm::vec3 point(0.0f);
    dtStatus status = DT_FAILURE;
    if (centre) {
        dtPolyRef start = 0;
        glm::vec3 nearest(0.0f);
        if (!NearestPoly(*impl_, *centre, start, nearest)) return std::nullopt;
        // Detour uses the circle to choose the polygons it visits, so the point can lie somewhat
        // outside the radius.
        status = impl_->query->findRandomPointAroundCircle(start, &nearest.x, radius, &impl_->filter, RandomUnit, &ref,
                                                           &point.x);
    } else {
        status = impl_->query->findRandomPoint(&impl_->filter, RandomUnit, &ref, &point.x);
    }
    if (dtStatusFailed(status)) return std::nullopt;
    return point;
}

std::vector<glm::vec3> Navigation::FindPath(const glm::vec3& from, const glm::vec3& to) const {
    constexpr int kMaxPolys = 512, kMaxPoints = 256;
    dtPolyRef startRef = 0, endRef = 0;
    glm::vec3 start(0.0f), end(0.0f);
    if (!NearestPoly(*impl_, from, startRef, start) || !NearestPoly(*impl_, to, endRef, end)) return {};
    std::vector<dtPolyRef> corridor(kMaxPolys);
    int count = 0;
    impl_->query->findPath(startRef, endRef, &start.x, &end.x, &impl_->filter, corridor.data(), &count, kMaxPolys);
    if (count <= 0) return {};
    // An unreachable goal gives a partial corridor; the end is moved onto its last polygon, so the
    // path stops there.
    if (corridor[count - 1] != endRef) impl_->query->closestPointOnPoly(corridor[count - 1], &end.x, &end.x, nullptr);
    std::vector<float> straight(kMaxPoints * 3);
    int points = 0;
    impl_->query->findStraightPath(&start.x, &end.x, corridor.data(), count, straight.data(), nullptr, nullptr, &points,
                                   kMaxPoints, 0);
    std::vector<glm::vec3> path;
    // Points are packed as three floats: point 2 is read from elements 6, 7 and 8.
    for (int i = 0; i < points; ++i) path.emplace_back(straight[i * 3], straight[i * 3 + 1], straight[i * 3 + 2]);
    return path;
}

} // namespace kx
