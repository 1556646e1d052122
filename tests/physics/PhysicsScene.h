#pragma once
// A scene with a physics world, and the small levels the physics tests build in it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "../scene/BoxEntity.h"

namespace physics_test {

using kx::BodyMotion;
using kx::BodyShape;

// How many times the part shows in the text (a captured log).
inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PhysicsScene : public ::testing::Test {
public:
    static constexpr float kFrame = 1.0f / 60.0f;

    void SetUp() override { kx::GlRendererActive = false; }

    // A box-meshed entity with a collider.
    entt::entity Box(const std::string& name, glm::vec3 position, glm::vec3 half, BodyMotion motion,
                     BodyShape shape = BodyShape::Box, float mass = 1.0f,
                     glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
        return kx::test::AddBoxEntity(scene, name, position, half, motion, {shape, mass, rotation});
    }
    // The floor: a static box whose top is at y = 0.
    entt::entity Floor() {
        return Box("Floor", glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(20.0f, 0.5f, 20.0f), BodyMotion::Static);
    }

    void Build() {
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    // Frames of the given length, with the world transforms refreshed after each as the frame does.
    void Run(int frames, float dt = kFrame) {
        for (int i = 0; i < frames; ++i) {
            physics.Step(dt, scene, move);
            scene.UpdateWorldTransforms();
        }
    }

    kx::PhysicsWorld::Impl& Impl() { return kx::ImplOf(physics); }
    btRigidBody* Body(entt::entity e) {
        const kx::BodyRecord* r = Impl().FindBody(e);
        return r ? Impl().RigidBody(*r) : nullptr;
    }
    std::uint16_t LayerOf(entt::entity e) { return Impl().Slot(*Impl().FindBody(e))->layer; }
    glm::vec3 Position(entt::entity e) { return scene.registry.get<kx::Transform>(e).position; }
    void SetVelocity(entt::entity e, glm::vec3 v) {
        Body(e)->setLinearVelocity(kx::physics::Bt(v));
        Body(e)->activate(true);
    }

    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::MoveIntent move;
};

} // namespace physics_test
