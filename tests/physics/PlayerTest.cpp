// The player's character: standing, falling and landing, the ground's velocity, jumps, launches
// and slides, stairs, crouching, the rope, teleports, collision off and its events.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

using kx::BodyMotion;

class Player : public PhysicsScene {
protected:
    // A floor, a level built from what the test added, and the character at `at`.
    void Start(glm::vec3 at = glm::vec3(0.0f)) {
        Floor();
        Build();
        player = scene.CreateEntity("Player", kx::Transform{});
        physics.CreatePlayer(at, player);
    }
    // One substep.
    void Substep() { physics.Step(kFrame, scene, move); }
    glm::vec3 Feet() { return Impl().player.current_position; }
    std::uint16_t LayerOfInner() { return Impl().bodies.Find(Impl().player.inner_body)->layer; }
    static bool Finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

    entt::entity player{entt::null};
};

TEST_F(Player, StandsFallsAndLandsOnTheFloor) {
    Start(glm::vec3(0, 2, 0));
    EXPECT_FALSE(physics.IsPlayerOnGround());
    Run(90);
    EXPECT_TRUE(physics.IsPlayerOnGround());
    EXPECT_NEAR(Feet().y, 0.02f, 0.015f);   // on the floor, the padding between
    EXPECT_NEAR(physics.GetPlayerVelocity().y, 0.0f, 0.01f);
    // It stays there.
    Run(60);
    EXPECT_NEAR(Feet().y, 0.02f, 0.015f);
    EXPECT_EQ(Feet().x, 0.0f);
    // Other bodies meet its inner body: a query sees the player.
    const auto hit = physics.RayCastAll(glm::vec3(0, 1, -3), glm::vec3(0, 0, 1), 5.0f, true);
    ASSERT_FALSE(hit.empty());
    EXPECT_EQ(hit[0].entity, player);
    EXPECT_EQ(hit[0].kind, kx::kHitPlayer);
}

TEST_F(Player, FeetSettleAtThePaddingAboveTheFloorAndStayThere) {
    // Landed from a height, set down touching, or a little above: the feet come to rest the
    // character's 0.02 m padding above the floor, on the ground, every substep after.
    struct Case {
        const char* name;
        BodyShape floor;
        float start;
        float thickness = 1.0f;   // 0: a plane, its two faces back to back
    };
    const Case cases[] = {{"box floor, from 2 m", BodyShape::Box, 2.0f},
                          {"box floor, set down on it", BodyShape::Box, 0.0f},
                          {"box floor, from 5 cm", BodyShape::Box, 0.05f},
                          {"mesh floor, from 2 m", BodyShape::Mesh, 2.0f},
                          {"mesh floor, set down on it", BodyShape::Mesh, 0.0f},
                          {"mesh floor, set 10 cm into it", BodyShape::Mesh, -0.1f},
                          {"mesh floor, set 25 cm into it", BodyShape::Mesh, -0.25f},
                          {"mesh floor, from 10 m", BodyShape::Mesh, 10.0f},
                          {"mesh plane, from 2 m", BodyShape::Mesh, 2.0f, 0.0f},
                          {"mesh plane, from 10 m", BodyShape::Mesh, 10.0f, 0.0f},
                          {"mesh plane, set 10 cm into it", BodyShape::Mesh, -0.1f, 0.0f},
                          {"mesh plane, set 25 cm into it", BodyShape::Mesh, -0.25f, 0.0f},
                          {"box floor, set 10 cm into it", BodyShape::Box, -0.1f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.registry.clear();
        Box("Floor", glm::vec3(0.0f, -0.5f * c.thickness, 0.0f), glm::vec3(20.0f, 0.5f * c.thickness, 20.0f),
            BodyMotion::Static, c.floor);
        Build();
        player = scene.CreateEntity("Player", kx::Transform{});
        physics.CreatePlayer(glm::vec3(0, c.start, 0), player);
        Run(120);
        float low = 1e9f, high = -1e9f;
        for (int substep = 0; substep < 120; ++substep) {
            Run(1);
            if (!physics.IsPlayerOnGround()) {
                ADD_FAILURE() << "off the ground at substep " << substep << ", feet " << Feet().y;
                break;
            }
            low = std::min(low, Feet().y);
            high = std::max(high, Feet().y);
        }
        EXPECT_NEAR(low, 0.02f, 0.002f);
        EXPECT_NEAR(high, 0.02f, 0.002f);
    }
}

TEST_F(Player, StandingOnAMovingPlatformTakesItsVelocity) {
    const entt::entity platform = Box("Platform", {0, 0.2f, 0}, glm::vec3(2.0f, 0.2f, 2.0f), BodyMotion::Kinematic);
    Start(glm::vec3(0, 0.45f, 0));
    Run(30);
    ASSERT_TRUE(physics.IsPlayerOnGround());
    const glm::vec3 speed(1.5f, 0.0f, 0.5f);
    for (int i = 0; i < 60; ++i) {
        scene.registry.get<kx::Transform>(platform).position += speed * kFrame;
        scene.UpdateWorldTransforms();
        Substep();
    }
    EXPECT_NEAR(physics.GetPlayerVelocity().x, speed.x, 0.05f);
    EXPECT_NEAR(physics.GetPlayerVelocity().z, speed.z, 0.05f);
    // Carried along with it, still standing on it.
    EXPECT_NEAR(Feet().x, speed.x, 0.1f);
    EXPECT_NEAR(Feet().z, speed.z, 0.1f);
    EXPECT_TRUE(physics.IsPlayerOnGround());
    // The platform goes from under it: it falls to the floor.
    physics.RemoveBody(platform);
    Run(60);
    EXPECT_NEAR(Feet().y, 0.02f, 0.01f);
    EXPECT_NEAR(physics.GetPlayerVelocity().x, 0.0f, 1e-3f);
}

TEST_F(Player, AJumpAskedInTheAirIsTakenAtTheFirstGroundedSubstep) {
    Start(glm::vec3(0, 0.4f, 0));
    move.jump = true;
    Substep();
    EXPECT_TRUE(move.jump) << "pending while in the air";
    EXPECT_LT(physics.GetPlayerVelocity().y, 0.0f);
    // One long frame: it lands within it and jumps at once.
    physics.Step(0.4f, scene, move);
    EXPECT_FALSE(move.jump);
    EXPECT_GT(physics.GetPlayerVelocity().y, 3.0f);
    EXPECT_FALSE(physics.IsPlayerOnGround());
    // On the ground a jump goes at once, at the asked speed less a substep of gravity.
    Run(120);
    ASSERT_TRUE(physics.IsPlayerOnGround());
    move.jump = true;
    Substep();
    EXPECT_FALSE(move.jump);
    EXPECT_NEAR(physics.GetPlayerVelocity().y, 5.5f - 9.81f * kFrame, 0.01f);
}

TEST_F(Player, SetVelocityLaunchesUpAndSlidesSideways) {
    Start();
    Run(20);
    ASSERT_TRUE(physics.IsPlayerOnGround());
    physics.SetPlayerVelocity(glm::vec3(0, 8, 0));
    Substep();
    EXPECT_NEAR(physics.GetPlayerVelocity().y, 8.0f, 1e-4f);
    Substep();
    EXPECT_NEAR(physics.GetPlayerVelocity().y, 8.0f - 9.81f * kFrame, 1e-3f);
    EXPECT_GT(Feet().y, 0.2f);

    Run(180);
    ASSERT_TRUE(physics.IsPlayerOnGround());
    // Sideways: a slide that fades by exp(-1/15) a substep, while the input still steers.
    move.desired_velocity = glm::vec3(0, 0, 1);
    physics.SetPlayerVelocity(glm::vec3(8, 0, 0));
    Substep();
    EXPECT_NEAR(physics.GetPlayerVelocity().x, 8.0f, 1e-3f);
    for (int k = 1; k <= 10; ++k) {
        Substep();
        EXPECT_NEAR(physics.GetPlayerVelocity().x, 8.0f * std::exp(-k / 15.0f), 1e-3f) << k;
        EXPECT_NEAR(physics.GetPlayerVelocity().z, 1.0f, 1e-3f) << k;
    }
    EXPECT_TRUE(physics.IsPlayerOnGround());
}

TEST_F(Player, ClimbsStepsUpToItsStepHeightAndNoHigher) {
    struct Case {
        float height;
        bool climbed;
    };
    for (const Case c : {Case{0.1f, true}, Case{0.2f, true}, Case{0.4f, true}, Case{0.5f, false}, Case{0.8f, false}}) {
        SCOPED_TRACE(c.height);
        scene.registry.clear();
        Box("Step", {3.0f, 0.5f * c.height, 0}, glm::vec3(1.5f, 0.5f * c.height, 2.0f), BodyMotion::Static);
        Start();
        move.desired_velocity = glm::vec3(3, 0, 0);
        Run(90);
        if (c.climbed) {
            EXPECT_GT(Feet().x, 2.0f);
            EXPECT_NEAR(Feet().y, c.height + 0.02f, 0.03f);
            EXPECT_TRUE(physics.IsPlayerOnGround());
        } else {
            EXPECT_LT(Feet().x, 1.5f - 0.29f);   // held at the step's face
            EXPECT_NEAR(Feet().y, 0.02f, 0.02f);
        }
        move = kx::MoveIntent{};
    }
}

TEST_F(Player, WalkingUpStairsAndARampKeepsTheFeetOnWhatTheyClimb) {
    // Every substep of the climb the feet stay within 0.03 m of the highest surface under the
    // capsule's footprint (its 0.3 m radius): a step up puts them on the step's top, never above.
    constexpr float kRise = 0.2f, kRun = 0.3f, kFirst = 1.0f, kRadius = 0.3f;
    constexpr int kSteps = 6;
    constexpr float kRamp = glm::radians(20.0f);
    struct Case {
        const char* name;
        bool ramp;
        BodyShape shape;
        float speed;
    };
    const Case cases[] = {{"box stairs, walking", false, BodyShape::Box, 4.5f},
                          {"box stairs, sprinting", false, BodyShape::Box, 8.1f},
                          {"mesh stairs, walking", false, BodyShape::Mesh, 4.5f},
                          {"mesh stairs, sprinting", false, BodyShape::Mesh, 8.1f},
                          {"20 degree ramp, walking", true, BodyShape::Box, 4.5f},
                          {"20 degree mesh ramp, sprinting", true, BodyShape::Mesh, 8.1f}};
    // The highest surface under the footprint at x.
    const auto ground = [&](bool ramp, float x) {
        float top = 0.0f;
        const float front = x + kRadius;
        if (ramp) return std::max(0.0f, (front - kFirst) * std::tan(kRamp));
        for (int i = 0; i < kSteps; ++i)
            if (front > kFirst + i * kRun) top = (i + 1) * kRise;
        return top;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.registry.clear();
        if (c.ramp) {
            const glm::quat tilt = glm::angleAxis(kRamp, glm::vec3(0, 0, 1));
            Box("Ramp", glm::vec3(kFirst, 0, 0) + tilt * glm::vec3(3.0f, -0.25f, 0.0f), glm::vec3(3.0f, 0.25f, 2.0f),
                BodyMotion::Static, c.shape, 1.0f, tilt);
        } else {
            // Each step a block from the floor up to its top, as stairs are modelled.
            for (int i = 0; i < kSteps; ++i) {
                const float top = (i + 1) * kRise;
                const float start = kFirst + i * kRun;
                const float depth = i + 1 == kSteps ? 3.0f : kRun;
                Box("Step", {start + 0.5f * depth, 0.5f * top, 0}, glm::vec3(0.5f * depth, 0.5f * top, 2.0f),
                    BodyMotion::Static, c.shape);
            }
        }
        Start();
        Run(30);
        move.desired_velocity = glm::vec3(c.speed, 0, 0);
        float worst = -1.0f, worst_x = 0.0f;
        const float end = c.ramp ? kFirst + 5.0f : kFirst + kSteps * kRun + 1.0f;
        for (int substep = 0; substep < 240 && Feet().x < end; ++substep) {
            Substep();
            const float above = Feet().y - ground(c.ramp, Feet().x);
            if (above > worst) worst = above, worst_x = Feet().x;
        }
        EXPECT_GT(Feet().x, end - 0.5f) << "it climbed";
        EXPECT_LE(worst, 0.03f) << "at x = " << worst_x;
        move = kx::MoveIntent{};
    }
}

TEST_F(Player, WalksUpAGentleRampAndNotUpASteepOne) {
    struct Case {
        float degrees;
        bool climbed;
    };
    for (const Case c : {Case{30.0f, true}, Case{65.0f, false}}) {
        SCOPED_TRACE(c.degrees);
        scene.registry.clear();
        const float a = glm::radians(c.degrees);
        // A long slab tilted about Z, its lower end buried in the floor at x = 1.
        const glm::quat tilt = glm::angleAxis(a, glm::vec3(0, 0, 1));
        const glm::vec3 centre = glm::vec3(1, 0, 0) + tilt * glm::vec3(3.0f, -0.25f, 0.0f);
        Box("Ramp", centre, glm::vec3(3.0f, 0.25f, 2.0f), BodyMotion::Static, kx::BodyShape::Box, 1.0f, tilt);
        Start();
        move.desired_velocity = glm::vec3(3, 0, 0);
        Run(60);
        if (c.climbed)
            EXPECT_GT(Feet().y, 0.8f);
        else
            EXPECT_LT(Feet().y, 0.3f);
        move = kx::MoveIntent{};
    }
}

TEST_F(Player, CrouchesUnderALowCeilingAndCantStandUpThere) {
    // A slab whose underside is 1.5 m up, from x = 1 to x = 5.
    Box("Ceiling", {3.0f, 1.75f, 0}, glm::vec3(2.0f, 0.25f, 2.0f), BodyMotion::Static);
    Start();
    Run(10);
    move.desired_velocity = glm::vec3(2, 0, 0);
    Run(90);
    EXPECT_LT(Feet().x, 1.0f) << "standing, it doesn't fit";
    EXPECT_TRUE(physics.SetPlayerCrouched(true));
    Run(90);
    EXPECT_GT(Feet().x, 2.5f) << "crouched, it walks under";
    move.desired_velocity = glm::vec3(0.0f);
    Run(5);
    EXPECT_TRUE(physics.SetPlayerCrouched(false)) << "no room to stand";
    EXPECT_EQ(Impl().bodies.Find(Impl().player.inner_body)->shape, Impl().player.crouching_shape);
    // Out in the open again it stands.
    physics.TeleportPlayer(glm::vec3(-3, 0.02f, 0));
    EXPECT_FALSE(physics.SetPlayerCrouched(false));
    EXPECT_EQ(Impl().bodies.Find(Impl().player.inner_body)->shape, Impl().player.standing_shape);
}

TEST_F(Player, ARopeWrapsRoundAPillarAndUnwrapsSwingingBack) {
    // A thin tall pillar between the anchor and where the player walks to.
    Box("Pillar", {2.0f, 2.5f, 1.0f}, glm::vec3(0.1f, 2.5f, 0.1f), BodyMotion::Static);
    Start(glm::vec3(4, 0, 0));
    Run(10);
    physics.AttachPlayerRope(glm::vec3(0, 1.3f, 0), 30.0f, entt::null);
    ASSERT_TRUE(physics.IsPlayerRopeAttached());
    EXPECT_EQ(physics.PlayerRopeEnds().size(), 1u);
    move.desired_velocity = glm::vec3(0, 0, 2);
    Run(90);
    ASSERT_GT(Feet().z, 2.5f);
    const std::vector<glm::vec3> wrapped = physics.PlayerRopeEnds();
    ASSERT_EQ(wrapped.size(), 2u) << "one bend round the pillar";
    EXPECT_NEAR(wrapped[1].x, 2.0f, 0.2f);
    EXPECT_NEAR(wrapped[1].z, 1.0f, 0.2f);
    move.desired_velocity = glm::vec3(0, 0, -2);
    Run(90);
    ASSERT_LT(Feet().z, 0.5f);
    EXPECT_EQ(physics.PlayerRopeEnds().size(), 1u) << "back past the pillar, the bend is gone";

    // Round the pillar again, then reeled in: never shorter than the wrapped part and a metre.
    move.desired_velocity = glm::vec3(0, 0, 2);
    Run(90);
    ASSERT_EQ(physics.PlayerRopeEnds().size(), 2u);
    move.desired_velocity = glm::vec3(0.0f);
    physics.SetPlayerRopeLength(glm::length(physics.PlayerRopeEnds()[1] - glm::vec3(0, 1.3f, 0)) + 3.0f);
    physics.SetPlayerRopeReel(2.0f);
    int wrapped_substeps = 0;
    for (int i = 0; i < 240; ++i) {
        Substep();
        const std::vector<glm::vec3> ends = physics.PlayerRopeEnds();
        if (ends.size() < 2) continue;
        ++wrapped_substeps;
        EXPECT_GE(physics.PlayerRopeLength(), glm::length(ends[1] - ends[0]) + 1.0f - 1e-4f) << i;
    }
    EXPECT_GT(wrapped_substeps, 10);
}

TEST_F(Player, ARopeBendsNoMoreThanSixteenTimes) {
    // A block between the last bend and the player, where a new bend would go.
    Box("Block", {1.5f, 1.0f, 0}, glm::vec3(0.2f, 1.5f, 1.0f), BodyMotion::Static);
    Start(glm::vec3(3, 0, 0));
    Run(10);
    for (const std::size_t bends : {std::size_t{15}, std::size_t{16}}) {
        SCOPED_TRACE(bends);
        physics.AttachPlayerRope(glm::vec3(0, 5, 0), 20.0f, entt::null);
        // Bends straight down from the anchor, each still turning the same way round.
        kx::physics::PlayerRope& rope = Impl().player.rope;
        const glm::vec3 q = Feet() + glm::vec3(0, 1.3f, 0);
        for (std::size_t i = 1; i <= bends; ++i) {
            const glm::vec3 w(0, 5.0f - 0.1f * static_cast<float>(i), 0), before(0, 5.0f - 0.1f * (i - 1.0f), 0);
            rope.wraps.push_back({w, glm::cross(w - before, q - w)});
        }
        Substep();
        EXPECT_EQ(physics.PlayerRopeEnds().size(), 17u) << "anchor and sixteen bends";
    }
}

TEST_F(Player, ReelingInShortensTheRopeButNotBelowTheWrappedLengthAndAMetre) {
    Start(glm::vec3(3, 0, 0));
    Run(10);
    physics.AttachPlayerRope(glm::vec3(0, 1.3f, 0), 3.0f, entt::null);
    physics.SetPlayerRopeReel(2.0f);
    Substep();
    const float dist = glm::length(Feet() + glm::vec3(0, 1.3f, 0) - glm::vec3(0, 1.3f, 0));
    EXPECT_NEAR(physics.PlayerRopeLength(), std::min(3.0f, dist + 2.0f * kFrame) - 2.0f * kFrame, 0.02f);
    Run(180);
    EXPECT_NEAR(physics.PlayerRopeLength(), 1.0f, 1e-5f);
    EXPECT_LT(Feet().x, 1.2f) << "pulled in";
    // Paying out stops at 500 m; a length asked is kept within 1 to 500 m.
    physics.SetPlayerRopeReel(-60000.0f);
    Run(1);
    EXPECT_EQ(physics.PlayerRopeLength(), 500.0f);
    for (const auto& [asked, kept] : {std::pair{0.2f, 1.0f}, std::pair{900.0f, 500.0f}, std::pair{7.0f, 7.0f}}) {
        physics.SetPlayerRopeLength(asked);
        EXPECT_EQ(physics.PlayerRopeLength(), kept);
    }
    physics.SetPlayerRopeLength(std::nanf(""));
    EXPECT_EQ(physics.PlayerRopeLength(), 7.0f);
}

TEST_F(Player, ARopeOnABodyDetachesWhenTheBodyGoes) {
    const entt::entity post = Box("Post", {0, 1.0f, 0}, glm::vec3(0.2f, 1.0f, 0.2f), BodyMotion::Static);
    Start(glm::vec3(3, 0, 0));
    physics.AttachPlayerRope(glm::vec3(0, 2.0f, 0), 5.0f, post);
    Run(5);
    EXPECT_TRUE(physics.IsPlayerRopeAttached());
    physics.RemoveBody(post);
    Run(1);
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
}

TEST_F(Player, TeleportingShowsTheNewPlaceAtOnceAndDropsTheRope) {
    Start();
    Run(10);
    physics.AttachPlayerRope(glm::vec3(0, 3, 0), 4.0f, entt::null);
    physics.Step(0.5f * kFrame, scene, move);   // half a substep: a blend between substeps
    physics.TeleportPlayer(glm::vec3(5, 0.02f, 5));
    EXPECT_EQ(physics.PlayerPosition(), glm::vec3(5, 0.02f, 5));
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
    EXPECT_EQ(physics.GetPlayerVelocity(), glm::vec3(0.0f));
    // Values that aren't numbers do nothing.
    physics.TeleportPlayer(glm::vec3(std::nanf(""), 0, 0));
    physics.SetPlayerVelocity(glm::vec3(0, std::nanf(""), 0));
    physics.AddPlayerVelocity(glm::vec3(INFINITY, 0, 0));
    physics.AttachPlayerRope(glm::vec3(0, 3, 0), std::nanf(""), entt::null);
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
    Run(10);
    EXPECT_NEAR(Feet().x, 5.0f, 1e-4f);
    EXPECT_TRUE(Finite(physics.GetPlayerVelocity()));
}

TEST_F(Player, WithCollisionOffItStaysPutAndMakesNoEvents) {
    Box("Zone", {0, 2.5f, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    Start(glm::vec3(0, 1.5f, 0));
    physics.SetPlayerCollisionOff(true);
    EXPECT_TRUE(physics.IsPlayerCollisionOff());
    EXPECT_EQ(LayerOfInner(), kx::physics::kHitboxLayer);
    Run(30);
    EXPECT_EQ(Feet(), glm::vec3(0, 1.5f, 0));
    EXPECT_TRUE(physics.TakeSensorEvents().empty());
    // Collision back on: it enters the zone it is in, then falls out of it.
    physics.SetPlayerCollisionOff(false);
    EXPECT_EQ(LayerOfInner(), kx::physics::kMovingLayer);
    const std::uint64_t steps = physics.StepCount();
    Run(1);
    ASSERT_EQ(physics.StepCount(), steps + 1);
    std::vector<kx::SensorEvent> events = physics.TakeSensorEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].other, player);
    EXPECT_TRUE(events[0].entered);
    Run(90);
    events = physics.TakeSensorEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].entered);
}

TEST_F(Player, PushesADynamicBodyAndReportsTheCollision) {
    const entt::entity crate = Box("Crate", {2.0f, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic,
                                   kx::BodyShape::Box, 20.0f);
    Start();
    physics.SetCollisionThreshold(0.5f);
    Run(10);
    physics.TakeCollisions();
    move.desired_velocity = glm::vec3(3, 0, 0);
    Run(120);
    EXPECT_GT(Position(crate).x, 2.5f) << "pushed along";
    bool reported = false;
    for (const kx::CollisionEvent& e : physics.TakeCollisions())
        if (e.a == player && e.b == crate) reported = e.speed >= 0.5f;
    EXPECT_TRUE(reported);
    // A body far heavier than its strength can move stays where it is.
    scene.registry.clear();
    const entt::entity safe = Box("Safe", {2.0f, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic,
                                  kx::BodyShape::Box, 5000.0f);
    Start();
    Run(120);
    EXPECT_NEAR(Position(safe).x, 2.0f, 0.05f);
    EXPECT_LT(Feet().x, 1.5f);
}

TEST_F(Player, WithoutACharacterEveryOperationDoesNothing) {
    Floor();
    Build();
    physics.SetPlayerVelocity(glm::vec3(1, 2, 3));
    physics.AttachPlayerRope(glm::vec3(0, 2, 0), 3.0f, entt::null);
    EXPECT_FALSE(physics.IsPlayerRopeAttached());
    EXPECT_FALSE(physics.SetPlayerCrouched(true));
    physics.SetPlayerCollisionOff(true);
    EXPECT_FALSE(physics.IsPlayerCollisionOff());
    EXPECT_EQ(physics.PlayerPosition(), glm::vec3(0.0f));
    EXPECT_EQ(physics.GetPlayerVelocity(), glm::vec3(0.0f));
    Run(5);
    // Made and removed: its inner body goes with it.
    const std::size_t before = Impl().bodies.Count();
    physics.CreatePlayer(glm::vec3(0, 1, 0), entt::null);
    EXPECT_EQ(Impl().bodies.Count(), before + 1);
    physics.RemovePlayer();
    EXPECT_EQ(Impl().bodies.Count(), before);
    EXPECT_FALSE(physics.IsPlayerOnGround());
}

TEST_F(Player, HoldsUpABoardFallingOnItsHeadLikeAPillar) {
    // A 6 m board falls flat onto the player at one end and a 1.8 m pillar at the other.
    Box("Pillar", {2.7f, 0.9f, 0}, glm::vec3(0.2f, 0.9f, 0.2f), BodyMotion::Static);
    const entt::entity board =
        Box("Board", {0, 3.0f, 0}, glm::vec3(3.0f, 0.05f, 0.3f), BodyMotion::Dynamic, kx::BodyShape::Box, 5.0f);
    Start(glm::vec3(-2.7f, 0, 0));
    Run(180);
    glm::vec3 lo, hi;
    ASSERT_TRUE(physics.GetBodyBounds(board, lo, hi));
    EXPECT_LT(hi.y - lo.y, 0.2f) << "resting level";
    EXPECT_NEAR(lo.y, 1.8f, 0.05f);
    EXPECT_NEAR(Feet().x, -2.7f, 0.01f) << "the player stands where it was";
    EXPECT_NEAR(Feet().y, 0.02f, 0.01f);
}

} // namespace
} // namespace physics_test
