// Fluid coupling and buoyancy: the records the fluid side writes, how they blend and go stale,
// pushes no faster than the flow, what floats, and the geometry handed to the fluid side.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

class Fluid : public PhysicsScene {};

// A lake without waves over the whole level.
class Lake final : public kx::WaterSampler {
public:
    explicit Lake(float height) : height_(height) {}
    bool Any() const override { return true; }
    bool Sample(float, float, kx::WaterSample& out) const override {
        out = kx::WaterSample{};
        out.height = height_;
        return true;
    }

private:
    float height_;
};

TEST_F(Fluid, SamplesBlendWhileFreshAndAreReplacedWhenStale) {
    // 10 kg in 0.01 m^3 (a 0.2154 m cube): the density of water.
    const float side = std::cbrt(0.01f);
    const entt::entity buoy = Box("Buoy", {0, 0, 0}, glm::vec3(0.5f * side), BodyMotion::Dynamic, BodyShape::Box, 10.0f);
    scene.environment.gravity = glm::vec3(0.0f);
    Build();
    glm::vec3 normal(0.0f, 1.0f, 0.0f);
    physics.SubmitFluidSample(buoy, 1.0f, glm::vec3(2, 0, 0), 1000.0f, normal);
    const kx::FloatingRecord& c = Impl().fluid_contacts.at(buoy);
    EXPECT_NEAR(c.buoyancy, 1.0f, 1e-3f);
    Run(1);
    normal = glm::vec3(1, 0, 0);
    physics.SubmitFluidSample(buoy, 2.0f, glm::vec3(0, 0, 0), 2000.0f, normal);
    EXPECT_NEAR(c.surface_height, 1.3f, 1e-5f);
    EXPECT_NEAR(c.flow.x, 1.4f, 1e-5f);
    EXPECT_NEAR(c.buoyancy, 2.0f, 1e-3f);   // not blended
    EXPECT_NEAR(glm::length(c.normal), 1.0f, 1e-5f);
    // 21 steps later a sample starts a new record.
    Run(21);
    physics.SubmitFluidSample(buoy, 5.0f, glm::vec3(0, 0, 0), 1000.0f, normal);
    EXPECT_EQ(Impl().fluid_contacts.at(buoy).surface_height, 5.0f);
    // One left alone goes once 21 steps have passed.
    Run(21);
    EXPECT_FALSE(Impl().fluid_contacts.empty());
    Run(1);
    EXPECT_TRUE(Impl().fluid_contacts.empty());
    // Values that aren't numbers write nothing.
    physics.SubmitFluidSample(buoy, std::nanf(""), glm::vec3(0), 1000.0f, normal);
    EXPECT_TRUE(Impl().fluid_contacts.empty());
}

TEST_F(Fluid, WhatFloatsRisesAndPushesNeverOutrunTheFlow) {
    scene.environment.gravity = glm::vec3(0.0f, -9.81f, 0.0f);
    const entt::entity cork = Box("Cork", {0, -1, 0}, glm::vec3(0.25f), BodyMotion::Dynamic, BodyShape::Box, 10.0f);
    const entt::entity stone = Box("Stone", {3, -1, 0}, glm::vec3(0.25f), BodyMotion::Dynamic, BodyShape::Box, 10.0f);
    Build();
    glm::vec3 up(0.0f, 1.0f, 0.0f);
    for (int i = 0; i < 60; ++i) {
        physics.SubmitFluidSample(cork, 0.0f, glm::vec3(0.0f), 200.0f, up);   // cork is half the fluid's density
        Run(1);
    }
    EXPECT_GT(Position(cork).y, -0.3f);   // came up to float
    EXPECT_LT(Position(stone).y, -5.0f);  // no fluid there: it fell

    // A floating body is never pushed up and gets no spin from the push.
    Body(cork)->setLinearVelocity(btVector3(0, 0, 0));
    Body(cork)->setAngularVelocity(btVector3(0, 0, 0));
    physics.ApplyFluidForce(cork, glm::vec3(0, 50, 0), glm::vec3(5, 5, 5), glm::vec3(0));
    EXPECT_LE(Body(cork)->getLinearVelocity().y(), 0.0f);
    EXPECT_EQ(Body(cork)->getAngularVelocity().length(), 0.0f);

    // A body already as fast as the flow speeds up by at most 1 m/s a push.
    Body(stone)->setLinearVelocity(btVector3(3, 0, 0));
    physics.ApplyFluidForce(stone, glm::vec3(1000, 0, 0), glm::vec3(0), glm::vec3(3, 0, 0));
    EXPECT_NEAR(Body(stone)->getLinearVelocity().x(), 4.0f, 1e-4f);
    physics.ApplyFluidForce(stone, glm::vec3(std::nanf(""), 0, 0), glm::vec3(0), glm::vec3(0));
    EXPECT_NEAR(Body(stone)->getLinearVelocity().x(), 4.0f, 1e-4f);
}

TEST_F(Fluid, TheLevelsWaterFloatsBodiesLighterThanItAndDragsThem) {
    Floor();
    const entt::entity raft = Box("Raft", {0, 3, 0}, glm::vec3(0.5f, 0.2f, 0.5f), BodyMotion::Dynamic, BodyShape::Box, 40.0f);
    Lake lake(2.0f);
    physics.water = &lake;
    Build();
    // It bobs around the depth where it floats, less and less: with buoyancy 1.6 times its own
    // density, 1/1.6 of it is under water.
    const float floating = 2.0f + 0.2f - 0.4f / 1.6f;
    float low = 1e9f, high = -1e9f;
    auto swing = [&] {
        low = 1e9f;
        high = -1e9f;
        for (int i = 0; i < 120; ++i) {
            Run(1);
            low = std::min(low, Position(raft).y);
            high = std::max(high, Position(raft).y);
        }
        return high - low;
    };
    Run(120);
    const float early = swing();
    Run(600);
    EXPECT_LT(swing(), 0.5f * early);
    EXPECT_NEAR(0.5f * (low + high), floating, 0.01f);
    EXPECT_NEAR(Position(raft).x, 0.0f, 1e-3f);   // still water doesn't carry it
}

TEST_F(Fluid, TheFluidSideSeesMovingShapesAndTheStaticGeometry) {
    Floor();
    Box("Zone", {0, 1, 0}, glm::vec3(1.0f), BodyMotion::Trigger);
    const entt::entity ball = Box("Ball", {0, 1, 0}, glm::vec3(0.3f), BodyMotion::Dynamic, BodyShape::Sphere);
    const entt::entity lift = Box("Lift", {2, 1, 0}, glm::vec3(0.5f, 0.1f, 0.5f), BodyMotion::Kinematic);
    const entt::entity wall = Box("Wall", {-3, 1, 0}, glm::vec3(0.1f, 1.0f, 1.0f), BodyMotion::Static);
    const entt::entity crate = Box("Crate", {0, 1, 3}, glm::vec3(0.2f), BodyMotion::Dynamic);
    scene.environment.gravity = glm::vec3(0.0f);
    Build();
    const glm::vec3 lo(-4, -1, -1), hi(4, 3, 1);

    std::vector<kx::FluidCollider> movers;
    physics.FluidCollidersInBox(lo, hi, movers);
    ASSERT_EQ(movers.size(), 2u);   // not the floor, the wall, the sensor or the crate outside
    EXPECT_EQ(movers[0].entity, ball);   // nearest the box's centre first
    EXPECT_EQ(movers[0].shape, kx::FluidColliderShape::Sphere);
    EXPECT_NEAR(movers[0].extents.x, 0.3f, 1e-5f);
    EXPECT_EQ(movers[1].entity, lift);
    EXPECT_EQ(movers[1].shape, kx::FluidColliderShape::Box);
    EXPECT_NEAR(movers[1].extents.y, 0.1f, 1e-5f);
    // The player's character is an upright capsule of its bounds.
    const entt::entity player = scene.CreateEntity("Player", kx::Transform{});
    physics.CreatePlayer(glm::vec3(-1.5f, 0, 0), player);
    movers.clear();
    physics.FluidCollidersInBox(lo, hi, movers);
    ASSERT_EQ(movers.size(), 3u);
    EXPECT_EQ(movers[1].entity, player);
    EXPECT_EQ(movers[1].shape, kx::FluidColliderShape::Capsule);
    EXPECT_NEAR(movers[1].centre.y, 0.9f, 1e-5f);
    EXPECT_NEAR(movers[1].extents.x, 0.3f, 1e-5f);
    EXPECT_NEAR(movers[1].extents.y, 0.6f, 1e-5f);
    physics.RemovePlayer();

    std::vector<glm::vec3> triangles;
    physics.ShapesInBox(glm::vec3(-3.5f, 0.5f, -0.5f), glm::vec3(-2.5f, 1.5f, 0.5f), triangles);
    EXPECT_EQ(triangles.size() % 3, 0u);
    EXPECT_FALSE(triangles.empty());   // the wall's sides
    for (const glm::vec3& p : triangles) EXPECT_NEAR(std::fabs(p.x + 3.0f), 0.1f, 0.1001f);

    // Moving static geometry changes the signature; moving a dynamic body doesn't.
    const std::uint64_t before = physics.StaticBodiesSignature(lo, hi);
    EXPECT_EQ(physics.StaticBodiesSignature(lo, hi), before);
    physics.Teleport(crate, glm::vec3(0, 1, 0.5f), glm::quat(1, 0, 0, 0));
    physics.Teleport(ball, glm::vec3(0.5f, 1, 0), glm::quat(1, 0, 0, 0));
    EXPECT_EQ(physics.StaticBodiesSignature(lo, hi), before);
    physics.Teleport(wall, glm::vec3(-3, 1.5f, 0), glm::quat(1, 0, 0, 0));
    EXPECT_NE(physics.StaticBodiesSignature(lo, hi), before);
}

} // namespace
} // namespace physics_test
