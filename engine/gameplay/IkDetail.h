#pragma once
// Small helpers the character IK's solvers share (not part of the engine's surface).
#include <cmath>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {
struct CharacterIK;
}

namespace kx::ik {

inline constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
inline const glm::quat kIdentity{1.0f, 0.0f, 0.0f, 0.0f};

inline bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool Finite(const glm::quat& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}
inline bool Alive(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }
inline glm::vec3 Position(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
inline glm::vec3 Horizontal(glm::vec3 v) {
    v.y = 0.0f;
    return v;
}
// The angle from u to v about +Y.
inline float SignedAngle(const glm::vec3& u, const glm::vec3& v) {
    return std::atan2(glm::dot(kUp, glm::cross(u, v)), glm::dot(u, v));
}
inline glm::quat AboutY(float angle) { return glm::angleAxis(angle, kUp); }
// slerp along the shorter arc (glm's slerp takes it), a linear blend when nearly equal.
inline glm::quat Part(const glm::quat& q, float share) { return glm::slerp(kIdentity, q, share); }
// The bone's world rotation becomes turn x its present one.
// The parent's world matrix is composed once for both the read and the write.
inline void Premultiply(Scene& scene, entt::entity bone, const glm::quat& turn) {
    if (!Alive(scene, bone)) return;
    Transform* t = scene.registry.try_get<Transform>(bone);
    if (!t) return;
    const entt::entity parent = scene.ParentOf(bone);
    if (parent == entt::null || !scene.registry.all_of<Transform>(parent)) {
        scene.SetWorldRotation(bone, turn * scene.WorldRotation(bone));
        return;
    }
    const glm::mat4 parent_world = scene.WorldMatrix(parent);
    const glm::quat world = NormalizedOrIdentity(MatrixRotation(parent_world * t->Matrix()));
    const glm::quat parent_rotation = NormalizedOrIdentity(MatrixRotation(parent_world));
    t->rotation = NormalizedOrIdentity(glm::inverse(parent_rotation) * (turn * world));
}
// Whether the entity or an ancestor (64 links at most) carries T.
template <typename T> bool OnSelfOrAncestor(const Scene& scene, entt::entity e) {
    for (int step = 0; step < 64 && e != entt::null; ++step) {
        if (scene.registry.all_of<T>(e)) return true;
        e = scene.ParentOf(e);
    }
    return false;
}
// Whether `e` is `root` or lies below it.
inline bool AtOrBelow(const Scene& scene, entt::entity e, entt::entity root) {
    for (int step = 0; step < 64 && e != entt::null; ++step) {
        if (e == root) return true;
        e = scene.ParentOf(e);
    }
    return false;
}

// The body root of a humanoid: the first ancestor of the hips with a navigation agent, searched
// from the hips' parent up to the character's root R, else R.
template <typename Agent> entt::entity BodyRootOf(const Scene& scene, entt::entity hips, entt::entity root) {
    entt::entity at = scene.ParentOf(hips);
    for (int step = 0; step < 256 && at != entt::null; ++step) {
        if (scene.registry.all_of<Agent>(at)) return at;
        if (at == root) break;
        at = scene.ParentOf(at);
    }
    return root;
}

// The two hand goals of a humanoid, with their fingers (IkHands.cpp).
void SolveHandGoals(Scene& scene, CharacterIK& ik, float dt);

} // namespace kx::ik
