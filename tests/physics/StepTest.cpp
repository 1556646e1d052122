// The step: frame times to fixed substeps, the blend of the write-back, kinematic bodies that
// follow their entities, the carried body, teleports and the same pile stepped twice.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

class Step : public PhysicsScene {};

TEST_F(Step, FrameTimesBecomeFixedSubstepsAndABlend) {
    Floor();
    Build();
    struct Case {
        const char* name;
        std::vector<float> frames;
        std::uint64_t substeps;   // in the last frame
        float alpha;              // after it
    };
    const Case cases[] = {
        {"a 0.01 s frame from nothing", {0.01f}, 0, 0.6f},
        {"a second counts as 0.4 s", {1.0f}, 23, 0.99998f},
        {"a 30 Hz frame", {0.0f, 1.0f / 30.0f}, 2, 0.0f},
        {"60 Hz frames", {1.0f / 60.0f, 1.0f / 60.0f}, 1, 0.0f},
        {"what one frame leaves, the next takes", {0.01f, 0.01f}, 1, 0.2f},
        {"a frame time that isn't a number steps nothing", {std::nanf("")}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build();   // an empty accumulator
        std::uint64_t before = 0;
        for (float dt : c.frames) {
            before = physics.StepCount();
            physics.Step(dt, scene, move);
        }
        EXPECT_EQ(physics.StepCount() - before, c.substeps);
        EXPECT_NEAR(physics.InterpolationAlpha(), c.alpha, 2e-4f);
    }
    // The cap: what a second left over beyond 23 substeps (just under one) is carried, not more.
    Build();
    physics.Step(1.0f, scene, move);
    const std::uint64_t after_long = physics.StepCount();
    physics.Step(0.0f, scene, move);
    EXPECT_EQ(physics.StepCount(), after_long);
}

TEST_F(Step, TheWriteBackBlendsTheLastTwoSubstepsAndStartsAfresh) {
    Floor();
    const entt::entity ball = Box("Ball", {0, 5, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Sphere);
    Build();
    // A frame too short for a substep shows the body where it is.
    physics.Step(0.005f, scene, move);
    EXPECT_EQ(Position(ball), glm::vec3(0, 5, 0));
    Run(10);
    const kx::BodyRecord& r = *Impl().FindBody(ball);
    physics.Step(0.5f * kFrame, scene, move);   // half a substep carried
    const float alpha = physics.InterpolationAlpha();
    EXPECT_GT(alpha, 0.4f);
    EXPECT_NEAR(Position(ball).y, r.previous_position.y + alpha * (r.current_position.y - r.previous_position.y), 1e-5f);

    // After a teleport the first write-back is the new place, with no blend across the jump.
    physics.Teleport(ball, glm::vec3(3, 2, 1), glm::quat(1, 0, 0, 0));
    physics.Step(0.0f, scene, move);
    EXPECT_EQ(Position(ball), glm::vec3(3, 2, 1));
    EXPECT_EQ(Body(ball)->getLinearVelocity().length(), 0.0f);
    // Values that aren't numbers move nothing.
    physics.Teleport(ball, glm::vec3(std::nanf(""), 0, 0), glm::quat(1, 0, 0, 0));
    physics.Teleport(ball, glm::vec3(0, 9, 0), glm::quat(0, 0, 0, 0));
    physics.Step(0.0f, scene, move);
    EXPECT_EQ(Position(ball), glm::vec3(3, 2, 1));
}

TEST_F(Step, BodiesLoseSpeedByTheStepsDampingAndByAnyBulletDampingOfTheirOwn) {
    // Sideways in the air, so gravity and contacts leave x alone: the step's damping always, and
    // Bullet's on top for a body given some (the world's prediction skips it only where it is 0).
    struct Case {
        const char* name;
        float bullet_damping;
        entt::entity ball;
    };
    Case cases[] = {{"engine's damping only", 0.0f, entt::null}, {"with Bullet's own", 0.5f, entt::null}};
    float x = 0.0f;
    for (Case& c : cases) {
        c.ball = Box(c.name, {x, 50, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Sphere);
        x += 100.0f;
    }
    Build();
    for (const Case& c : cases) {
        Body(c.ball)->setDamping(c.bullet_damping, c.bullet_damping);
        SetVelocity(c.ball, glm::vec3(10, 0, 0));
    }
    Run(1);
    for (const Case& c : cases) {
        const float expected = 10.0f * (1.0f - 0.05f * kFrame) * std::pow(1.0f - c.bullet_damping, kFrame);
        EXPECT_NEAR(Body(c.ball)->getLinearVelocity().x(), expected, 1e-5f) << c.name;
    }
}

TEST_F(Step, KinematicBodiesFollowTheirEntities) {
    const entt::entity lift = Box("Lift", {0, 0, 0}, glm::vec3(1.0f, 0.1f, 1.0f), BodyMotion::Kinematic);
    Build();
    auto pose_of = [&] { return kx::physics::Glm(Body(lift)->getWorldTransform().getOrigin()); };
    // Moved 1 m for a 30 Hz frame: half way at the first substep, there at the second.
    scene.registry.get<kx::Transform>(lift).position = glm::vec3(0, 1, 0);
    scene.UpdateWorldTransforms();
    physics.Step(1.0f / 30.0f, scene, move);
    EXPECT_NEAR(pose_of().y, 1.0f, 1e-5f);
    EXPECT_NEAR(Body(lift)->getLinearVelocity().y(), 30.0f, 0.01f);   // 0.5 m in a substep
    // Moved 100 m: placed at once, not swept there.
    scene.registry.get<kx::Transform>(lift).position = glm::vec3(100, 1, 0);
    scene.UpdateWorldTransforms();
    physics.Step(kFrame, scene, move);
    EXPECT_NEAR(pose_of().x, 100.0f, 1e-4f);
    EXPECT_EQ(Body(lift)->getLinearVelocity().length(), 0.0f);
}

TEST_F(Step, TheCarriedBodyFollowsTheHoldPointUntilItIsPulledAway) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 0.5f, 0}, glm::vec3(0.25f), BodyMotion::Dynamic);
    Build();
    physics.held_entity = crate;
    physics.hold_point = glm::vec3(0, 1.5f, 0);
    Run(60);
    EXPECT_EQ(physics.held_entity, crate);
    EXPECT_NEAR(glm::length(Position(crate) - physics.hold_point), 0.0f, 0.05f);
    // Held against a wall it can't pass: dropped once more than 4 m from the point.
    physics.hold_point = glm::vec3(0, -10, 0);
    Run(30);
    EXPECT_EQ(physics.held_entity, entt::entity{entt::null});
    Run(60);
    EXPECT_NEAR(Position(crate).y, 0.25f, 0.02f);
}

TEST_F(Step, TheSamePileSteppedTwiceGivesTheSameBodies) {
    auto pile = [](PhysicsScene& s) {
        s.Floor();
        for (int i = 0; i < 40; ++i)
            s.Box("Crate" + std::to_string(i), {0.3f * (i % 3), 0.6f + 1.1f * i, 0.2f * (i % 2)}, glm::vec3(0.5f),
                  BodyMotion::Dynamic, i % 2 ? BodyShape::Convex : BodyShape::Box, 1.0f + i % 5,
                  glm::angleAxis(0.1f * i, glm::vec3(0, 1, 0)));
    };
    auto poses = [](kx::Scene& s) {
        std::vector<kx::Transform> out;
        s.registry.view<kx::PhysicsBody, kx::Transform>().each(
            [&](entt::entity, kx::PhysicsBody&, kx::Transform& t) { out.push_back(t); });
        return out;
    };
    auto same = [](const std::vector<kx::Transform>& a, const std::vector<kx::Transform>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(kx::Transform)), 0) << i;
    };
    pile(*this);
    const std::vector<kx::Transform> start = poses(scene);
    Build();
    Run(240);
    const std::vector<kx::Transform> first = poses(scene);
    EXPECT_LT(Position(scene.FindEntity("Crate39")).y, 20.0f);   // the pile fell

    // The same level again in this world, from the same start.
    size_t i = 0;
    scene.registry.view<kx::PhysicsBody, kx::Transform>().each(
        [&](entt::entity, kx::PhysicsBody&, kx::Transform& t) { t = start[i++]; });
    Build();
    Run(240);
    same(first, poses(scene));

    // And in a world of its own.
    class Other : public PhysicsScene {
        void TestBody() override {}
    } other;
    other.SetUp();
    pile(other);
    other.Build();
    other.Run(240);
    same(first, poses(other.scene));
}

TEST_F(Step, APilePastThePairAndContactCapsKeepsWithinThemAndSaysSoOnce) {
    // 60 cubes in one place: far more pairs than the caps lowered to 300 pairs and 40 touching
    // pairs (the world's own are 65,536 and 16,384).
    Floor();
    std::vector<entt::entity> cubes;
    for (int i = 0; i < 60; ++i)
        cubes.push_back(Box("Cube" + std::to_string(i), {0.05f * (i % 5), 1.0f + 0.05f * i, 0.05f * (i % 3)},
                            glm::vec3(0.5f), BodyMotion::Dynamic));
    kx::physics::LayerFilter& filter = Impl().layer_filter;
    EXPECT_EQ(filter.max_pairs, 65536);
    filter.max_pairs = 300;
    testing::internal::CaptureStderr();
    Build();
    auto& world = static_cast<kx::physics::DynamicsWorld&>(*Impl().world);
    EXPECT_EQ(world.max_contacts, 16384);
    world.max_contacts = 40;
    int most_pairs = 0;
    for (int frame = 0; frame < 120; ++frame) {
        Run(1);
        most_pairs = std::max(most_pairs, Impl().world->getPairCache()->getNumOverlappingPairs());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    filter.max_pairs = 65536;
    EXPECT_LE(most_pairs, 300);
    EXPECT_GT(filter.refused, 0u);
    EXPECT_GT(world.dropped_contacts, 0u);
    EXPECT_EQ(Count(log, "[Quillmoor] warn  Physics: more than 300 pairs of bodies overlap; the ones past that are "
                         "dropped and pass through each other\n"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "[Quillmoor] warn  Physics: more than 40 pairs of bodies touch at once; the ones past that "
                         "are dropped and pass through each other\n"),
              1u)
        << log;
    for (entt::entity e : cubes) {
        const glm::vec3 p = Position(e);
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
}

} // namespace
} // namespace physics_test
