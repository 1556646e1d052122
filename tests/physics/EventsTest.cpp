// Contact and sensor events: entering and leaving triggers once per body, impacts and collisions
// by how hard bodies meet, touch pairs, and the caps of the lists.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

// Checks the event lists that the physics world fills and hands over through its Take calls. A
// test places bodies, builds the world, runs some steps and takes a list; taking empties it, so a
// later check sees only what has happened since. Sensor overlaps are counted part by part but
// reported once per body, while impacts, collisions and touches gather in the listener first and
// reach the lists in a step.
class Events : public PhysicsScene {
protected:
    // A three-part sensor lying flat at the floor: three boxes side by side, one trigger body.
    entt::entity ThreePartSensor() {
        auto parts = std::make_shared<std::vector<std::vector<glm::vec3>>>();
        for (float x : {-1.0f, 0.0f, 1.0f}) {
            std::vector<glm::vec3> box;
            // The three low bits of i pick the corner: bit 0 the x side, bit 1 the height, bit 2
            // the z side. For i = 5 and x = 0 that is (0.5, -0.2, 0.5). The boxes are 1 m wide and
            // 1 m apart, so they meet without gaps from x = -1.5 to 1.5.
            for (int i = 0; i < 8; ++i)
                box.push_back(glm::vec3(x + (i & 1 ? 0.5f : -0.5f), i & 2 ? 0.1f : -0.2f, i & 4 ? 0.5f : -0.5f));
            parts->push_back(box);
        }
        const entt::entity sensor = scene.CreateEntity("Pad");
        kx::PhysicsBody body;
        body.motion = BodyMotion::Trigger;
        body.shape = BodyShape::Convex;
        body.convex_parts = parts;
        scene.registry.emplace<kx::PhysicsBody>(sensor, body);
        return sensor;
    }
    // Matches sensor, body and direction together, so a test can tell one enter from a repeated
    // one and from a leave.
    size_t Count(const std::vector<kx::SensorEvent>& events, entt::entity sensor, entt::entity other, bool entered) {
        size_t n = 0;
        for (const kx::SensorEvent& e : events) n += e.sensor == sensor && e.other == other && e.entered == entered;
        return n;
    }
};

TEST_F(Events, ACrateOnAThreePartSensorEntersOnceAndLeavesOnce) {
    Floor();
    const entt::entity pad = ThreePartSensor();
    // With a half width of 1.4 the crate reaches from x = -1.4 to 1.4 and so lies over all three
    // boxes of the pad.
    const entt::entity crate = Box("Crate", {0, 1.0f, 0}, glm::vec3(1.4f, 0.2f, 0.4f), BodyMotion::Dynamic);
    Build();
    Run(90);
    std::vector<kx::SensorEvent> events = physics.TakeSensorEvents();
    EXPECT_EQ(Count(events, pad, crate, true), 1u);
    EXPECT_EQ(Count(events, pad, crate, false), 0u);
    EXPECT_GT(Impl().listener.overlap_counts.begin()->second, 1);   // it touches more than one part
    // Lifted off.
    physics.Teleport(crate, glm::vec3(0, 5, 0), glm::quat(1, 0, 0, 0));
    Run(2);
    events = physics.TakeSensorEvents();
    EXPECT_EQ(Count(events, pad, crate, true), 0u);
    EXPECT_EQ(Count(events, pad, crate, false), 1u);
    // The count for a pair must go once its last part overlap ends; a leftover entry would keep
    // the next entry of the same body from being seen as new.
    EXPECT_TRUE(Impl().listener.overlap_counts.empty());
}

TEST_F(Events, ABodyOrSensorThatGoesAwayLeavesFirst) {
    Floor();
    const entt::entity pad = ThreePartSensor();
    const entt::entity crate = Box("Crate", {0, 0.5f, 0}, glm::vec3(0.4f), BodyMotion::Dynamic);
    const entt::entity ball = Box("Ball", {1, 0.5f, 0}, glm::vec3(0.4f), BodyMotion::Dynamic, BodyShape::Sphere);
    Build();
    Run(60);
    // One enter for the crate and one for the ball. Taking them here leaves the list empty for the
    // leaves that follow.
    EXPECT_EQ(physics.TakeSensorEvents().size(), 2u);
    // The leave is there right after the call, with no step in between. The same holds below for
    // switching the sensor off.
    physics.RemoveBody(crate);
    std::vector<kx::SensorEvent> events = physics.TakeSensorEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Count(events, pad, crate, false), 1u);
    physics.SetBodyEnabled(pad, false);
    events = physics.TakeSensorEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Count(events, pad, ball, false), 1u);
    // While the pad is off the resting ball causes no events, and its leave isn't reported a
    // second time.
    Run(5);
    EXPECT_TRUE(physics.TakeSensorEvents().empty());
    // The ball hasn't moved, but switching the pad on again starts a new overlap and so a new
    // enter.
    physics.SetBodyEnabled(pad, true);
    Run(5);
    events = physics.TakeSensorEvents();
    EXPECT_EQ(Count(events, pad, ball, true), 1u);
}

TEST_F(Events, ImpactsAndCollisionsGoByHowHardBodiesMeet) {
    // A 2 kg body meeting the ground: the ground counts as 1e9 kg, the reduced mass is 2. No
    // gravity and no damping, so they meet at the speeds given.
    Floor();
    const entt::entity fast = Box("Fast", {-2, 0.6f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Box, 2.0f);
    const entt::entity slow = Box("Slow", {2, 0.6f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Box, 2.0f);
    scene.environment.gravity = glm::vec3(0.0f);
    Build();
    for (entt::entity e : {fast, slow}) Impl().bodies.Find(Impl().FindBody(e)->body)->linear_damping = 0.0f;
    // Set before the bodies meet, because collisions are recorded only while the threshold is
    // above 0.
    physics.SetCollisionThreshold(3.0f);
    SetVelocity(fast, {0, -5, 0});
    SetVelocity(slow, {0, -4, 0});
    Run(10);
    const std::vector<kx::ImpactEvent> impacts = physics.TakeContacts();
    // Strength is reduced mass times closing speed: 2 × 5 = 10 for the fast body and 2 × 4 = 8 for
    // the slow one. Only the first is listed, so the limit for an impact lies between the two.
    ASSERT_EQ(impacts.size(), 1u);
    const entt::entity floor = scene.FindEntity("Floor");
    EXPECT_TRUE((impacts[0].a == fast && impacts[0].b == floor) || (impacts[0].b == fast && impacts[0].a == floor));
    EXPECT_NEAR(impacts[0].strength, 10.0f, 1e-3f);
    EXPECT_NEAR(impacts[0].point.y, 0.0f, 0.1f);
    // Both closed faster than the 3 m/s threshold.
    const std::vector<kx::CollisionEvent> collisions = physics.TakeCollisions();
    ASSERT_EQ(collisions.size(), 2u);
    for (const kx::CollisionEvent& c : collisions) {
        const bool is_fast = c.a == fast || c.b == fast;
        EXPECT_NEAR(c.speed, is_fast ? 5.0f : 4.0f, 1e-3f);
        EXPECT_NEAR(c.strength, is_fast ? 10.0f : 8.0f, 1e-3f);
    }
    // Landing again: recorded, but a threshold of 0 drops what wasn't taken and records no more.
    physics.Teleport(fast, {-2, 0.6f, 0}, glm::quat(1, 0, 0, 0));
    Run(2);
    SetVelocity(fast, {0, -5, 0});
    Run(10);
    physics.SetCollisionThreshold(0.0f);
    EXPECT_TRUE(physics.TakeCollisions().empty());
    physics.Teleport(fast, {-2, 0.6f, 0}, glm::quat(1, 0, 0, 0));
    Run(2);
    SetVelocity(fast, {0, -5, 0});
    Run(10);
    EXPECT_TRUE(physics.TakeCollisions().empty());
    // Both later landings are still here, since the impacts were last taken before them.
    EXPECT_EQ(physics.TakeContacts().size(), 2u);   // impacts don't need a threshold
}

TEST_F(Events, TouchPairsAreRecordedWhileTracked) {
    const entt::entity a = Box("A", {0, 0, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity b = Box("B", {2, 0, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    scene.environment.gravity = glm::vec3(0.0f);
    Build();
    // The result is true only when tracking was on already and stays on: off to on gives false, on
    // to on true, and on to off, at the end of the test, false again.
    EXPECT_FALSE(physics.SetTouchTracking(true));
    EXPECT_TRUE(physics.SetTouchTracking(true));
    SetVelocity(a, {3, 0, 0});
    // The facing sides are 1 m apart, which takes about 20 steps at 3 m/s. The bodies have met
    // well within the 30 steps, and the pair is listed once, in either order.
    Run(30);
    const std::vector<kx::TouchPair> pairs = physics.TakeTouchPairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_TRUE((pairs[0].a == a && pairs[0].b == b) || (pairs[0].a == b && pairs[0].b == a));
    EXPECT_FALSE(physics.SetTouchTracking(false));
}

TEST_F(Events, TheListsKeepTheNewestImpactsAndTheOldestTouches) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    Build();
    const kx::PhysicsBodyId id = Impl().FindBody(crate)->body;
    // The entries are pushed straight into the listener, numbered by strength, so that the ones
    // that survive the cap can be told apart.
    for (int i = 0; i < 5000; ++i) {
        Impl().listener.impacts.push_back({id, kx::kNoBody, glm::vec3(0.0f), static_cast<float>(i)});
        Impl().listener.collisions.push_back({id, kx::kNoBody, glm::vec3(0.0f), static_cast<float>(i), 1.0f});
        Impl().listener.touches.push_back({id, id});
    }
    // A step of no length moves the gathered entries into the lists, where they are capped.
    physics.Step(0.0f, scene, move);
    const std::vector<kx::ImpactEvent> impacts = physics.TakeContacts();
    ASSERT_EQ(impacts.size(), 4096u);
    // Of 5,000 entries the first 904 are dropped, so the list starts at strength 904 and ends at
    // 4999.
    EXPECT_EQ(impacts.front().strength, 5000.0f - 4096.0f);
    EXPECT_EQ(impacts.back().strength, 4999.0f);
    EXPECT_EQ(impacts.back().b, entt::entity{entt::null});   // a body without an entity stays in as null
    EXPECT_EQ(physics.TakeCollisions().size(), 4096u);
    EXPECT_EQ(physics.TakeTouchPairs().size(), 4096u);
    EXPECT_TRUE(physics.TakeContacts().empty());
}

} // namespace
} // namespace physics_test
