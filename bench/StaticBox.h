#pragma once
// A static box a benchmark's level stands on or hides behind: a mesh of the box and a box body.
#include <string>

#include <glm/vec3.hpp>

#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace benchlevel {

inline entt::entity Box(kx::Scene& scene, const std::string& name, glm::vec3 centre, glm::vec3 half) {
    kx::Transform t;
    t.position = centre;
    const entt::entity e = scene.CreateEntity(name, t);
    kx::MeshRenderer renderer;
    renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(half, 1.0f), nullptr});
    scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
    kx::PhysicsBody body;
    body.shape = kx::BodyShape::Box;
    scene.registry.emplace<kx::PhysicsBody>(e, body);
    return e;
}

} // namespace benchlevel
