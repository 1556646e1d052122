#pragma once
// A box-meshed entity with a collider, the small building block of the levels that the physics,
// script, audio and frame tests put together in code.
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"

namespace kx::test {

struct BoxBody {
    BodyShape shape = BodyShape::Box;
    float mass = 1.0f;
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    entt::entity parent = entt::null;
};

inline entt::entity AddBoxEntity(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half,
                                 BodyMotion motion, const BoxBody& extra = {}) {
    Transform t;
    t.position = position;
    t.rotation = extra.rotation;
    const entt::entity e = scene.CreateEntity(name, t);
    if (extra.parent != entt::null) scene.registry.emplace<Parent>(e, Parent{extra.parent});
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), nullptr});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    PhysicsBody body;
    body.motion = motion;
    body.shape = extra.shape;
    body.mass = extra.mass;
    scene.registry.emplace<PhysicsBody>(e, body);
    return e;
}

// A breakable object's piece: a hidden box mesh under `parent` (at its local `position`) with a
// BreakablePiece record and no body, as the level gives them.
inline entt::entity AddBreakablePiece(Scene& scene, const std::string& name, entt::entity parent, glm::vec3 position,
                                      glm::vec3 half) {
    Transform t;
    t.position = position;
    const entt::entity e = scene.CreateEntity(name, t);
    scene.registry.emplace<Parent>(e, Parent{parent});
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), nullptr});
    renderer.visible = false;
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    scene.registry.emplace<BreakablePiece>(e);
    return e;
}

} // namespace kx::test
