#include "scene/Teleporters.h"

#include <cmath>
#include <utility>

#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kVerticalBelow = 0.001f;   // a direction this short on the ground plane has no yaw
constexpr float kFlatUp = 0.7f;            // +Y this long on the ground plane gives the heading

} // namespace

std::optional<float> YawOf(const glm::vec3& v) {
    if (std::hypot(v.x, v.z) < kVerticalBelow) return std::nullopt;
    return std::atan2(v.z, v.x) * kDegreesPerRadian;
}

std::optional<float> HeadingOf(const glm::quat& q) {
    const glm::vec3 up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    if (std::hypot(up.x, up.z) > kFlatUp) return std::atan2(up.z, up.x) * kDegreesPerRadian;
    return YawOf(q * glm::vec3(0.0f, 0.0f, -1.0f));
}

void Teleporters::Reset(GameContext& levelContext) {
    context = &levelContext;
    destinations.clear();
    requests.clear();
    level_changes.clear();
}

void Teleporters::Bind(Scene& levelScene, BodyBounds bounds) {
    scene = &levelScene;
    body_bounds = std::move(bounds);
}

std::vector<TeleportRequest> Teleporters::TakeLevelRequests() { return std::move(level_changes); }

TeleportDestination Teleporters::DestinationOf(entt::entity entity) const {
    TeleportDestination d;
    if (!scene || entity == entt::null || !scene->registry.valid(entity) ||
        !scene->registry.all_of<WorldTransform>(entity))
        return d;
    const glm::mat4 world = scene->WorldMatrix(entity);
    d.valid = true;
    d.entity = entity;
    d.position = glm::vec3(world[3]);
    if (const std::optional<float> heading = HeadingOf(MatrixRotation(world))) {
        d.has_heading = true;
        d.heading = *heading;
    }
    // Things arrive standing on the floor of a trigger volume.
    const PhysicsBody* body = scene->registry.try_get<PhysicsBody>(entity);
    glm::vec3 lo(0.0f), hi(0.0f);
    if (body && body->motion == BodyMotion::Trigger && body_bounds && body_bounds(entity, lo, hi))
        d.position = glm::vec3((lo.x + hi.x) * 0.5f, lo.y, (lo.z + hi.z) * 0.5f);
    return d;
}

bool Teleporters::Teleport(entt::entity, const TeleportDestination&, entt::entity, bool, float) { return false; }

} // namespace kx
