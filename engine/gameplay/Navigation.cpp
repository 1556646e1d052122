#include "gameplay/Navigation.h"

#include <algorithm>
#include <cmath>

#include <glm/mat4x4.hpp>

#include "render/Mesh.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"
#include "scene/Scene.h"

namespace kx {

struct Navigation::Impl {
    // Holders of the mesh, its query, the crowd and the tile cache; empty until a level
    // builds its navigation mesh.
    std::shared_ptr<void> mesh;
    std::shared_ptr<void> query;
    std::shared_ptr<void> tile_cache;
    // The crowd the agents join; none without a mesh.
    std::unique_ptr<NavCrowd> crowd;
};

namespace {

// The agent of an entity in the crowd: its component, or null when it has none or isn't in it.
NavAgent* CrowdAgent(Scene& scene, entt::entity entity) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    return agent && agent->crowd_index >= 0 ? agent : nullptr;
}

// The crowd's parameters of an agent: its speed sets how far it looks around and ahead.
NavCrowd::AgentParams ParamsOf(const NavAgent& agent) {
    NavCrowd::AgentParams p;
    p.radius = agent.radius;
    p.height = agent.height;
    p.max_speed = agent.speed;
    p.max_acceleration = agent.accel;
    p.collision_range = std::max(1.2f * agent.speed, 12.0f * agent.radius);
    p.path_range = std::max(4.0f * agent.speed, 30.0f * agent.radius);
    return p;
}

// How far the entity's origin stands above the lowest point of its mesh (world heights); 0
// without a mesh.
float FootOffset(const Scene& scene, entt::entity entity) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(entity);
    if (!renderer) return 0.0f;
    const glm::mat4 world = scene.WorldMatrix(entity);
    float lowest = 1e30f;
    for (const MeshPart& part : renderer->parts) {
        if (!part.mesh || part.mesh->bounds_min.x > part.mesh->bounds_max.x) continue;
        const glm::vec3 lo = part.mesh->bounds_min, hi = part.mesh->bounds_max;
        for (int corner = 0; corner < 8; ++corner) {
            const glm::vec3 p(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z);
            lowest = std::min(lowest, (world * glm::vec4(p, 1.0f)).y);
        }
    }
    return lowest < 1e29f ? world[3].y - lowest : 0.0f;
}

} // namespace

Navigation::Navigation() : impl_(std::make_unique<Impl>()) {}

Navigation::~Navigation() {
    agents.clear();
    impl_.reset();
}

bool Navigation::HasMesh() const { return impl_ && impl_->mesh != nullptr; }

void Navigation::Build(Scene&, const glm::vec3*, const glm::vec3*, const NavAreaFilter&) {}

void Navigation::RebuildArea(Scene&, const glm::vec3&, const glm::vec3&, const NavAreaFilter&) {}

void Navigation::RebuildAreaAsync(Scene&, const glm::vec3&, const glm::vec3&, const NavAreaFilter&) {}

void Navigation::FinishRebuilds(Scene&, bool) {}

int32_t Navigation::RebuildsInFlight() const { return 0; }

void Navigation::Update(Scene&, PhysicsWorld&, float) {}

void Navigation::SetCrowd(std::unique_ptr<NavCrowd> crowd) { impl_->crowd = std::move(crowd); }

bool Navigation::HasCrowd() const { return impl_->crowd != nullptr; }

// ---- path queries: the mesh isn't built yet, so nothing is walkable

std::vector<glm::vec3> Navigation::FindPath(const glm::vec3&, const glm::vec3&) const { return {}; }

std::optional<glm::vec3> Navigation::RandomPoint(const std::optional<glm::vec3>&, float) const { return std::nullopt; }

std::optional<glm::vec3> Navigation::NearestPoint(const glm::vec3&) const { return std::nullopt; }

// ---- agents

bool Navigation::AddAgent(Scene& scene, entt::entity entity) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!agent || agent->crowd_index >= 0 || !impl_->crowd) return false;
    const float foot = FootOffset(scene, entity);
    const glm::vec3 feet = glm::vec3(scene.WorldMatrix(entity)[3]) - glm::vec3(0.0f, foot, 0.0f);
    const int index = impl_->crowd->AddAgent(feet, ParamsOf(*agent));
    if (index < 0) return false;
    agent->crowd_index = index;
    agent->foot_offset = foot;
    return true;
}

void Navigation::ResetAgent(Scene& scene, entt::entity entity) {
    if (!CrowdAgent(scene, entity)) return;
    LeaveCrowd(scene, entity);
    AddAgent(scene, entity);
}

void Navigation::LeaveCrowd(Scene& scene, entt::entity entity) {
    NavAgent* agent = CrowdAgent(scene, entity);
    if (!agent) return;
    if (impl_->crowd) impl_->crowd->RemoveAgent(agent->crowd_index);
    agent->crowd_index = -1;
}

bool Navigation::MoveTo(Scene& scene, entt::entity entity, const glm::vec3& target) {
    if (!impl_->crowd || !scene.registry.valid(entity) || !scene.registry.all_of<NavAgent>(entity)) return false;
    if (!CrowdAgent(scene, entity) && !AddAgent(scene, entity)) return false;
    const std::optional<glm::vec3> snapped = impl_->crowd->NearestPoint(target);
    if (!snapped) return false;
    NavAgent& agent = scene.registry.get<NavAgent>(entity);
    agent.has_target = true;
    agent.stopped = false;
    agent.target[0] = snapped->x, agent.target[1] = snapped->y, agent.target[2] = snapped->z;
    return impl_->crowd->RequestMove(agent.crowd_index, *snapped);
}

void Navigation::Stop(Scene& scene, entt::entity entity) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!agent) return;
    if (impl_->crowd && agent->crowd_index >= 0) impl_->crowd->ResetMove(agent->crowd_index);
    agent->has_target = false;
    agent->stopped = true;
}

bool Navigation::HasArrived(const Scene& scene, entt::entity entity) const {
    const NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!impl_->crowd || !agent || agent->crowd_index < 0 || !agent->has_target) return true;
    const glm::vec3 at = scene.WorldMatrix(entity)[3];
    const float dx = at.x - agent->target[0], dz = at.z - agent->target[2];
    return std::sqrt(dx * dx + dz * dz) < std::max(0.3f, 1.5f * agent->radius);
}

glm::vec3 Navigation::AgentVelocity(const Scene& scene, entt::entity entity) const {
    const NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!impl_->crowd || !agent || agent->crowd_index < 0) return glm::vec3(0.0f);
    return impl_->crowd->Velocity(agent->crowd_index);
}

void Navigation::SetAgentSpeed(Scene& scene, entt::entity entity, float speed) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!agent) return;
    agent->speed = speed;
    if (impl_->crowd && agent->crowd_index >= 0) impl_->crowd->UpdateParams(agent->crowd_index, ParamsOf(*agent));
}

void Navigation::SetAgentAcceleration(Scene& scene, entt::entity entity, float acceleration) {
    NavAgent* agent = scene.registry.valid(entity) ? scene.registry.try_get<NavAgent>(entity) : nullptr;
    if (!agent) return;
    agent->accel = acceleration;
    if (impl_->crowd && agent->crowd_index >= 0) impl_->crowd->UpdateParams(agent->crowd_index, ParamsOf(*agent));
}

void Navigation::RemoveAgent(Scene& scene, entt::entity entity) { LeaveCrowd(scene, entity); }

bool Navigation::IsReady() const { return HasMesh(); }

int32_t Navigation::ObstacleCount() const { return 0; }

int32_t Navigation::ClosedObstacleCount() const { return 0; }

// Nothing builds a mesh yet: no polygons, no edges to show.
int32_t Navigation::PolygonCount() const { return 0; }

const std::vector<Navigation::DebugSegment>& Navigation::DebugSegments() const {
    static const std::vector<DebugSegment> none;
    return none;
}

bool Navigation::PolygonFlagged(uint64_t) const { return false; }

int32_t Navigation::CarvedBodyCount() const { return 0; }

} // namespace kx
