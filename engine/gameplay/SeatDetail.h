#pragma once
// Small helpers the two-bone solvers, the seat rig, the grip parts and the seated bodies share
// (not part of the engine's surface). Positions and rotations come from kx::WorldTransform, which
// these passes keep current between their steps.
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx::seat {

inline bool Alive(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

// The translation of the bone's world matrix (the origin without one).
inline glm::vec3 Position(const Scene& scene, entt::entity e) {
    const WorldTransform* w = scene.registry.try_get<WorldTransform>(e);
    return w ? glm::vec3(w->world[3]) : glm::vec3(0.0f);
}

// The rotation of the bone's world matrix (the identity without one).
inline glm::quat Rotation(const Scene& scene, entt::entity e) {
    const WorldTransform* w = scene.registry.try_get<WorldTransform>(e);
    return w ? MatrixRotation(w->world) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

inline glm::quat& LocalRotation(Scene& scene, entt::entity e) {
    return scene.registry.get_or_emplace<Transform>(e).rotation;
}

// True when walking up the parent links from `e` (through live entities, 64 at most) reaches
// `ancestor`.
inline bool IsBelow(const Scene& scene, entt::entity e, entt::entity ancestor) {
    entt::entity at = e;
    for (int depth = 0; depth < 64; ++depth) {
        const Parent* parent = scene.registry.try_get<Parent>(at);
        if (!parent || !Alive(scene, parent->parent)) return false;
        at = parent->parent;
        if (at == ancestor) return true;
    }
    return false;
}

} // namespace kx::seat
