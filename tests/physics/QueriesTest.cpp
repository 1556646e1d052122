// Ray and shape queries: what each one skips and reports, and how far a sunk body must rise.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

class Queries : public PhysicsScene {};

TEST_F(Queries, RaysSkipWhatTheirFiltersSkipAndReportTheRest) {
    Floor();
    const entt::entity zone = Box("Zone", {0, 1, 0}, glm::vec3(1.0f), BodyMotion::Trigger);
    const entt::entity crate = Box("Crate", {0, 1, 0}, glm::vec3(0.25f), BodyMotion::Dynamic);
    const entt::entity platform = Box("Platform", {0, 3, 0}, glm::vec3(0.5f, 0.1f, 0.5f), BodyMotion::Kinematic);
    const entt::entity hand = Box("Hand", {3, 1, 0}, glm::vec3(0.2f), BodyMotion::Kinematic);
    scene.registry.get<kx::PhysicsBody>(hand).on_bone = true;   // a hitbox meets nothing but rays
    scene.environment.gravity = glm::vec3(0.0f);
    Build();
    const entt::entity floor = scene.FindEntity("Floor");
    const glm::vec3 down(0.0f, -2.0f, 0.0f);   // any length

    // From above: the platform, then (ignored) the crate, through the sensor, to the floor.
    auto hit = physics.RayCast({0, 5, 0}, down, 10.0f, entt::null);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entity, platform);
    EXPECT_NEAR(hit->distance, 1.9f, 1e-3f);
    EXPECT_NEAR(hit->normal.y, 1.0f, 1e-3f);
    hit = physics.RayCast({0, 2.5f, 0}, down, 10.0f, crate);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entity, floor);
    EXPECT_NEAR(hit->point.y, 0.0f, 1e-3f);
    EXPECT_EQ(hit->kind, kx::kHitStatic);
    hit = physics.RayCast({3, 5, 0}, down, 10.0f, entt::null);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entity, hand);

    // The fixed geometry only: through the kinematic platform and the crate, no normal.
    hit = physics.RaycastStatic({0, 5, 0}, down, 10.0f);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entity, floor);
    EXPECT_EQ(hit->normal, glm::vec3(0.0f));

    // Every body once, nearest first, with its kind.
    const std::vector<kx::RayHit> all = physics.RayCastAll({0, 5, 0}, down, 10.0f, false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].entity, platform);
    EXPECT_EQ(all[0].kind, kx::kHitKinematic);
    EXPECT_EQ(all[1].entity, crate);
    EXPECT_EQ(all[1].kind, kx::kHitDynamic);
    EXPECT_NEAR(all[1].distance, 3.75f, 1e-3f);
    EXPECT_EQ(all[2].entity, floor);
    const auto hitbox = physics.RayCastAll({3, 5, 0}, down, 10.0f, false);
    ASSERT_FALSE(hitbox.empty());
    EXPECT_EQ(hitbox[0].kind, kx::kHitHitbox);
    EXPECT_TRUE(physics.RayCastAll({0, 5, 0}, glm::vec3(0.0f), 10.0f, false).empty());
    EXPECT_TRUE(physics.RayCastAll({0, 5, 0}, down, 0.0f, false).empty());

    // A body the scene doesn't know is hit with no entity.
    EXPECT_EQ(physics.ForgetBody(Impl().FindBody(platform)->body), 1);
    EXPECT_EQ(physics.ForgetBody(Impl().FindBody(platform)->body), 0);
    hit = physics.RayCast({0, 5, 0}, down, 10.0f, entt::null);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entity, entt::entity{entt::null});
    EXPECT_NEAR(hit->point.y, 3.1f, 1e-3f);
    (void)zone;
}

TEST_F(Queries, AHollowBoxIsOneHitAtItsNearerFace) {
    // A closed box mesh seen from outside: the ray crosses two faces; the far one faces away.
    const entt::entity shell = Box("Shell", {0, 0, 0}, glm::vec3(1.0f), BodyMotion::Static, BodyShape::Mesh);
    Build();
    const std::vector<kx::RayHit> hits = physics.RayCastAll({-5, 0, 0}, {1, 0, 0}, 10.0f, false);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].entity, shell);
    EXPECT_NEAR(hits[0].distance, 4.0f, 1e-3f);
}

TEST_F(Queries, SpheresFindWhatTheyOverlapOnce) {
    Floor();
    const entt::entity zone = Box("Zone", {0, 1, 0}, glm::vec3(1.0f), BodyMotion::Trigger);
    const entt::entity crate = Box("Crate", {0, 0.25f, 0}, glm::vec3(0.25f), BodyMotion::Dynamic);
    Build();
    const entt::entity floor = scene.FindEntity("Floor");
    auto has = [](const std::vector<kx::OverlapHit>& hits, entt::entity e, std::uint8_t kind) {
        int n = 0;
        for (const kx::OverlapHit& h : hits) n += h.entity == e && h.kind == kind;
        return n;
    };
    const auto without = physics.OverlapSphere({0, 0.3f, 0}, 0.5f, false);
    EXPECT_EQ(without.size(), 2u);
    EXPECT_EQ(has(without, floor, kx::kHitStatic), 1);
    EXPECT_EQ(has(without, crate, kx::kHitDynamic), 1);
    const auto with = physics.OverlapSphere({0, 0.3f, 0}, 0.5f, true);
    EXPECT_EQ(with.size(), 3u);
    EXPECT_EQ(has(with, zone, kx::kHitTrigger), 1);
    EXPECT_TRUE(physics.OverlapSphere({0, 0.3f, 0}, 0.0f, true).empty());
    EXPECT_TRUE(physics.OverlapSphere({0, 50, 0}, 1.0f, true).empty());
}

TEST_F(Queries, ABodySunkIntoTheFloorRisesOutOfIt) {
    Floor();
    const entt::entity sunk = Box("Sunk", {0, 0.1f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity resting = Box("Resting", {3, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    Build();
    EXPECT_NEAR(physics.StaticLift(sunk, 1.02f), 0.402f, 0.005f);
    EXPECT_EQ(physics.StaticLift(resting, 1.02f), 0.0f);
    EXPECT_EQ(physics.StaticLift(sunk, 0.0f), 0.0f);
    EXPECT_EQ(physics.StaticLift(scene.CreateEntity("Nothing"), 1.0f), 0.0f);
}

TEST_F(Queries, ASweptBodyRisesClearOfTheBodiesItOverlaps) {
    Floor();
    const entt::entity sunk = Box("Sunk", {0, 0.1f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity resting = Box("Resting", {3, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity outer = Box("Outer", {-3, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity inner = Box("Inner", {-3, 0.8f, 0}, glm::vec3(0.2f), BodyMotion::Dynamic);
    const entt::entity core = Box("Core", {-3, 0.4f, 0}, glm::vec3(0.1f), BodyMotion::Dynamic);
    Build();
    // Into the floor by 0.4 m: cast from 1.02 m above, it comes to rest 0.4 m higher.
    EXPECT_NEAR(physics.SweepBody(sunk, 1.02f), 0.4f, 0.01f);
    EXPECT_EQ(physics.SweepBody(resting, 1.02f), 0.0f);
    // Inside another body: raised, by no more than it was cast from.
    const float rise = physics.SweepBody(inner, 0.42f);
    EXPECT_GT(rise, 0.0f);
    EXPECT_LE(rise, 0.42f);
    EXPECT_GT(physics.SweepBody(outer, 0.5f), 0.0f);
    // Pieces of one cut leave each other out: nothing else to rise from.
    EXPECT_EQ(physics.SweepBody(inner, 0.42f, {outer, inner}), 0.0f);
    // Deep inside: the cast from 0.22 m above starts inside too, so all of it.
    EXPECT_EQ(physics.SweepBody(core, 0.22f), 0.22f);
    EXPECT_EQ(physics.SweepBody(sunk, 0.0f), 0.0f);
    EXPECT_EQ(physics.SweepBody(scene.CreateEntity("Nothing"), 1.0f), 0.0f);
}

} // namespace
} // namespace physics_test
