// The level's joints: the limits each kind is made with, joints that hold, wait, break once and
// keep their bodies apart, and what happens to them when a body goes away or comes back.
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

constexpr float kPi = 3.14159265f;

class Joints : public PhysicsScene {
protected:
    // A joint node at the given place; its frame comes from the node.
    entt::entity Joint(const std::string& name, kx::Joint joint, glm::vec3 at,
                       glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
        kx::Transform t;
        t.position = at;
        t.rotation = rotation;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<kx::Joint>(e, std::move(joint));
        return e;
    }
    static kx::Joint Of(kx::JointKind kind, const std::string& a, const std::string& b = "") {
        kx::Joint j;
        j.kind = kind;
        j.a = a;
        j.b = b;
        return j;
    }
    kx::Joint& Component(entt::entity joint) { return scene.registry.get<kx::Joint>(joint); }
    btTypedConstraint* Constraint(entt::entity joint) { return Impl().joints->ConstraintOf(joint); }
};

TEST(JointSettings, EachKindsLimitsAreClampedAsTheyAreMade) {
    struct Case {
        const char* name;
        kx::Joint joint;
        float lower, upper;   // hinge or slider range; cone: swing, twist
    };
    auto hinge = [](bool has, float a, float b) {
        kx::Joint j;
        j.kind = kx::JointKind::Hinge;
        j.has_ang_limits = has;
        j.ang_min = a;
        j.ang_max = b;
        return j;
    };
    kx::Joint slider;
    slider.kind = kx::JointKind::Slider;
    slider.has_lin_limits = true;
    slider.lin_min = 2.0f;   // given the wrong way round
    slider.lin_max = 0.5f;
    kx::Joint cone;
    cone.kind = kx::JointKind::Cone;
    cone.swing = 200.0f;
    cone.twist = -10.0f;
    const Case cases[] = {
        {"hinge (30, 200): each end on its side of zero", hinge(true, 30, 200), 0.0f, kPi},
        {"hinge (-400, -20)", hinge(true, -400, -20), -kPi, 0.0f},
        {"hinge without a range is free", hinge(false, 30, 200), 1.0f, -1.0f},
        {"slider (0.5, 2) holds where it was built", slider, 0.0f, 2.0f},
        {"cone swing 200, twist -10", cone, 179.0f * 0.017453292f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<kx::JointSettings> s = kx::MakeJointSettings(c.joint, true, glm::vec3(0));
        ASSERT_TRUE(s);
        const float lower = c.joint.kind == kx::JointKind::Cone ? s->swing : s->lower, upper = c.joint.kind == kx::JointKind::Cone ? s->twist : s->upper;
        EXPECT_NEAR(lower, c.lower, 1e-5f);
        EXPECT_NEAR(upper, c.upper, 1e-5f);
    }

    // The piston slides and turns along its axis only; the generic joint's low-above-high axes stay free.
    kx::Joint piston;
    piston.kind = kx::JointKind::Piston;
    piston.has_lin_limits = true;
    piston.lin_min = 1.0f;
    piston.lin_max = -1.0f;
    const kx::JointSettings p = *kx::MakeJointSettings(piston, true, glm::vec3(0));
    EXPECT_EQ(p.axis_lower[0], -1.0f);
    EXPECT_EQ(p.axis_upper[0], 1.0f);
    for (int axis : {1, 2, 4, 5}) EXPECT_EQ(p.axis_lower[axis], p.axis_upper[axis]) << axis;
    EXPECT_GT(p.axis_lower[3], p.axis_upper[3]);
    kx::Joint generic;
    generic.kind = kx::JointKind::Generic;
    generic.lin_lo = glm::vec3(-1, 1, 0);
    generic.lin_hi = glm::vec3(1, 0, 0);
    generic.ang_lo = glm::vec3(-90, 1, 1);
    generic.ang_hi = glm::vec3(90, 0, 0);
    generic.spring_k = glm::vec3(50, 50, 50);
    const kx::JointSettings g = *kx::MakeJointSettings(generic, true, glm::vec3(0));
    EXPECT_EQ(g.axis_lower[0], -1.0f);
    EXPECT_GT(g.axis_lower[1], g.axis_upper[1]);
    EXPECT_EQ(g.axis_lower[2], g.axis_upper[2]);
    EXPECT_NEAR(g.axis_upper[3], kPi / 2.0f, 1e-5f);
    EXPECT_GT(g.axis_lower[4], g.axis_upper[4]);
    EXPECT_TRUE(g.spring[0]);
    EXPECT_FALSE(g.spring[1]);   // a spring needs a range
    EXPECT_FALSE(g.spring[2]);

    // A distance joint without a range keeps the distance it was built at.
    kx::Joint rope;
    rope.kind = kx::JointKind::Distance;
    rope.pivot = glm::vec3(0, 5, 0);
    const kx::JointSettings d = *kx::MakeJointSettings(rope, true, glm::vec3(0, 2, 0));
    EXPECT_FLOAT_EQ(d.min_distance, 0.0f);
    EXPECT_FLOAT_EQ(d.max_distance, 3.0f);
    rope.lin_min = -2.0f;
    rope.lin_max = 1.5f;
    const kx::JointSettings r = *kx::MakeJointSettings(rope, true, glm::vec3(0, 2, 0));
    EXPECT_FLOAT_EQ(r.min_distance, 0.0f);
    EXPECT_FLOAT_EQ(r.max_distance, 1.5f);

    kx::Joint unknown;
    unknown.kind = static_cast<kx::JointKind>(9);
    EXPECT_FALSE(kx::MakeJointSettings(unknown, true, glm::vec3(0)));
    EXPECT_STREQ(kx::JointKindName(static_cast<kx::JointKind>(9)), "?");
}

TEST_F(Joints, AHingeNamingOnlyItsSecondBodyHoldsItToTheWorldAboutTheNodesUp) {
    // A door of 1 x 2 m hinged at its left edge; a hinge node turned so its up is the world's +Z:
    // the door then swings down about a horizontal axis, keeping its distance from the hinge.
    const entt::entity door = Box("Door", {0.5f, 5, 0}, glm::vec3(0.5f, 1.0f, 0.05f), BodyMotion::Dynamic);
    const entt::entity loose = Box("Loose", {5, 5, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const glm::quat up_to_z = glm::angleAxis(kPi / 2.0f, glm::vec3(1, 0, 0));
    const entt::entity hinge = Joint("Hinge", Of(kx::JointKind::Hinge, "", "Door"), {0, 5, 0}, up_to_z);
    Component(hinge).a = "Door";   // what the loader makes of a joint naming only b
    Component(hinge).b = "";
    ::testing::internal::CaptureStderr();
    Build();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Joints: 1 made (1 in all)"), 1u) << log;
    ASSERT_NE(Constraint(hinge), nullptr);
    EXPECT_NEAR(glm::length(Component(hinge).up - glm::vec3(0, 0, 1)), 0.0f, 1e-5f);
    EXPECT_FALSE(static_cast<btHingeConstraint*>(Constraint(hinge))->hasLimit());
    Run(120);
    EXPECT_LT(Position(loose).y, 0.0f);   // the unjointed one falls away
    const glm::vec3 p = Position(door);
    EXPECT_NEAR(glm::distance(p, glm::vec3(0, 5, 0)), std::sqrt(0.5f * 0.5f), 0.05f);
    EXPECT_NEAR(p.z, 0.0f, 0.02f);   // in the plane across the hinge's axis
    EXPECT_LT(p.y, 5.0f);            // it swung down
}

TEST_F(Joints, AMotorTurnsItsBodyAboutTheAxisAtItsSpeed) {
    const entt::entity wheel = Box("Wheel", {0, 5, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Sphere);
    kx::Joint motor = Of(kx::JointKind::Motor, "Wheel");
    motor.motor = 90.0f;   // degrees a second
    const entt::entity joint = Joint("Motor", motor, {0, 5, 0});   // axis: the world's +X
    Build();
    Run(60);
    const btVector3 w = Body(wheel)->getAngularVelocity();
    EXPECT_NEAR(w.x(), kPi / 2.0f, 0.02f);
    EXPECT_NEAR(w.y(), 0.0f, 0.02f);
    // A script turning it off: the constraint takes it.
    Component(joint).motor = 0.0f;
    EXPECT_EQ(physics.ApplyJoint(scene, joint), &Component(joint));
    EXPECT_FALSE(static_cast<btHingeConstraint*>(Constraint(joint))->getEnableAngularMotor());
}

TEST_F(Joints, ADistanceJointKeepsItsBodyWithinReachAndLetsItCloser) {
    const entt::entity bob = Box("Bob", {2, 5, 0}, glm::vec3(0.2f), BodyMotion::Dynamic, BodyShape::Sphere);
    Joint("Tether", Of(kx::JointKind::Distance, "Bob"), {0, 5, 0});
    Build();
    float farthest = 0.0f, lowest = 5.0f;
    for (int i = 0; i < 120; ++i) {
        Run(1);
        farthest = std::max(farthest, glm::distance(Position(bob), glm::vec3(0, 5, 0)));
        lowest = std::min(lowest, Position(bob).y);
    }
    EXPECT_LT(farthest, 2.05f);
    EXPECT_LT(lowest, 3.1f);   // it swung down on its tether
    Body(bob)->setLinearVelocity(kx::physics::Bt(glm::normalize(glm::vec3(0, 5, 0) - Position(bob)) * 5.0f));
    Run(6);
    EXPECT_LT(glm::distance(Position(bob), glm::vec3(0, 5, 0)), 1.9f);   // nothing holds it out
}

TEST_F(Joints, APlankBreaksOnceUnderAFallingBoxAndItsUnbreakableTwinHolds) {
    const entt::entity plank = Box("Plank", {0, 2, 0}, glm::vec3(1.0f, 0.05f, 0.3f), BodyMotion::Dynamic,
                                   BodyShape::Box, 5.0f);
    const entt::entity twin = Box("Twin", {5, 2, 0}, glm::vec3(1.0f, 0.05f, 0.3f), BodyMotion::Dynamic,
                                  BodyShape::Box, 5.0f);
    Box("Crate", {0, 4, 0}, glm::vec3(0.3f), BodyMotion::Dynamic, BodyShape::Box, 50.0f);
    Box("TwinCrate", {5, 4, 0}, glm::vec3(0.3f), BodyMotion::Dynamic, BodyShape::Box, 50.0f);
    kx::Joint breaking = Of(kx::JointKind::Fixed, "Plank");
    breaking.break_force = 100.0f;
    const entt::entity joint = Joint("PlankJoint", breaking, {0, 2, 0});
    const entt::entity holds = Joint("TwinJoint", Of(kx::JointKind::Fixed, "Twin"), {5, 2, 0});
    Build();
    ::testing::internal::CaptureStderr();
    std::vector<entt::entity> events;
    for (int i = 0; i < 120; ++i) {
        Run(1);
        for (entt::entity e : physics.TakeJointEvents()) events.push_back(e);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Joint PlankJoint (fixed) broke: "), 1u) << log;
    EXPECT_EQ(Count(log, " N s (it holds 100)"), 1u) << log;
    EXPECT_EQ(Count(log, "TwinJoint"), 0u) << log;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], joint);
    EXPECT_TRUE(Component(joint).broken);
    EXPECT_GT(Component(joint).impulse, 100.0f);
    EXPECT_EQ(Constraint(joint), nullptr);
    EXPECT_FALSE(Component(holds).broken);
    EXPECT_GT(Component(holds).impulse, 1.0f);   // it carries the crate's weight
    EXPECT_LT(Position(plank).y, 1.0f);          // the broken plank fell with its crate
    EXPECT_NEAR(Position(twin).y, 2.0f, 0.05f);
    // Broken is final, through a level rebuild too; breaking again does nothing.
    EXPECT_FALSE(physics.BreakJoint(scene, joint, false));
    Build();
    EXPECT_EQ(Constraint(joint), nullptr);
    EXPECT_NE(Constraint(holds), nullptr);
}

TEST_F(Joints, AFixedArmHoldsStiffAndBreaksOnlyBelowItsSteadyImpulse) {
    // A 10 kg box fixed to the world 1 m from the joint: the joint takes its weight and its moment,
    // 98.1 N and 98.1 N m, so sqrt(2) x 1.635 = 2.31 N s a substep from the first substep on.
    const float steady = std::sqrt(2.0f) * 10.0f * 9.81f / 60.0f;
    struct Case {
        const char* name;
        float threshold;
        bool breaks;
    };
    const Case cases[] = {{"10 % above", 2.55f, false}, {"7 % below", 2.15f, true}, {"never breaks", 0.0f, false}};
    std::vector<entt::entity> arms, joints;
    for (const Case& c : cases) {
        const float x = 10.0f * static_cast<float>(arms.size());
        const std::string name = std::string("Arm") + std::to_string(arms.size());
        arms.push_back(Box(name, {x + 1.0f, 5, 0}, glm::vec3(0.1f), BodyMotion::Dynamic, BodyShape::Box, 10.0f));
        kx::Joint fixed = Of(kx::JointKind::Fixed, name);
        fixed.break_force = c.threshold;
        joints.push_back(Joint(name + "Joint", fixed, {x, 5, 0}));
    }
    Build();
    std::vector<int> broke_at(std::size(cases), 0);
    float sag = 0.0f;
    for (int substep = 1; substep <= 180; ++substep) {
        Run(1);
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (!broke_at[i] && Component(joints[i]).broken) broke_at[i] = substep;
            if (cases[i].breaks) continue;
            SCOPED_TRACE(cases[i].name);
            // The same reading from the first substep to the last: it neither starts short nor overshoots.
            ASSERT_NEAR(Component(joints[i]).impulse, steady, 0.02f * steady) << "substep " << substep;
            sag = std::max(sag, 5.0f - Position(arms[i]).y);
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].breaks) {
            EXPECT_GE(broke_at[i], 1);
            EXPECT_LE(broke_at[i], 3);
            EXPECT_LT(Position(arms[i]).y, 4.0f);   // it fell
        } else {
            EXPECT_EQ(broke_at[i], 0);
        }
    }
    EXPECT_LT(sag, 0.005f);
}


TEST_F(Joints, BodiesKeptApartPassThroughEachOtherUntilTheirJointBreaks) {
    Box("Slab", {0, 0, 0}, glm::vec3(3.0f, 0.1f, 3.0f), BodyMotion::Static);
    const entt::entity ball = Box("Ball", {0, 2, 0}, glm::vec3(0.3f), BodyMotion::Dynamic, BodyShape::Sphere);
    kx::Joint slack = Of(kx::JointKind::Distance, "Ball", "Slab");
    slack.lin_min = 0.0f;
    slack.lin_max = 1000.0f;   // it holds nothing, only keeps the two apart
    const entt::entity joint = Joint("Slack", slack, {0, 2, 0});
    Build();
    Run(60);
    EXPECT_LT(Position(ball).y, -1.0f);   // through the slab
    EXPECT_TRUE(Impl().joints->HasNoCollidePairs());

    EXPECT_TRUE(physics.BreakJoint(scene, joint, false));
    EXPECT_FALSE(Impl().joints->HasNoCollidePairs());
    EXPECT_EQ(physics.TakeJointEvents(), std::vector<entt::entity>{joint});
    Body(ball)->setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 2, 0)));
    Body(ball)->setLinearVelocity(btVector3(0, 0, 0));
    Run(90);
    EXPECT_NEAR(Position(ball).y, 0.4f, 0.05f);   // resting on it now
}

TEST_F(Joints, AJointLeavesWithItsBodyAndComesBackWithIt) {
    const entt::entity lamp = Box("Lamp", {0, 3, 0}, glm::vec3(0.2f), BodyMotion::Dynamic);
    const entt::entity joint = Joint("Chain", Of(kx::JointKind::Point, "Lamp"), {0, 4, 0});
    Build();
    ASSERT_NE(Constraint(joint), nullptr);

    physics.SetBodyEnabled(lamp, false);
    EXPECT_EQ(Constraint(joint), nullptr);
    Run(3);
    EXPECT_EQ(Constraint(joint), nullptr);   // waits while its body is out
    // Back with the node moved: rebuilt at the next step, from the node's new place.
    scene.registry.get<kx::Transform>(joint).position = glm::vec3(0, 3.5f, 0);
    scene.UpdateWorldTransforms();
    physics.SetBodyEnabled(lamp, true);
    Run(1);
    ASSERT_NE(Constraint(joint), nullptr);
    EXPECT_EQ(Component(joint).pivot, glm::vec3(0, 3.5f, 0));
    EXPECT_FALSE(Component(joint).broken);

    // Deleting the body's entity: the joint is broken for good, without an event.
    physics.RemoveBody(lamp);
    scene.registry.destroy(lamp);
    Run(1);
    EXPECT_EQ(Constraint(joint), nullptr);
    EXPECT_TRUE(Component(joint).broken);
    EXPECT_TRUE(physics.TakeJointEvents().empty());
}

TEST_F(Joints, AJointWithoutItsBodiesWaitsAndSaysSoOnceAndOneOnItselfWarnsOnce) {
    Box("Crate", {0, 3, 0}, glm::vec3(0.2f), BodyMotion::Static);
    const entt::entity ghost = Joint("GhostJoint", Of(kx::JointKind::Point, "Crate", "Ghost"), {0, 3, 0});
    Joint("SelfJoint", Of(kx::JointKind::Point, "Crate", "Crate"), {0, 3, 0});
    kx::Joint nameless = Of(kx::JointKind::Point, "Nobody");
    const entt::entity unnamed = scene.registry.create();   // as a script may make one
    scene.registry.emplace<kx::Transform>(unnamed);
    scene.registry.emplace<kx::Joint>(unnamed, nameless);
    ::testing::internal::CaptureStderr();
    Build();
    Run(200);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Joint GhostJoint: still waiting for its bodies (Crate, Ghost): do both have a body?"), 1u)
        << log;
    EXPECT_EQ(Count(log, "Joint SelfJoint: both ends are the same body"), 1u) << log;
    EXPECT_EQ(Count(log, "Joint entity "), 1u) << log;   // the unnamed one, by a name of its own
    EXPECT_EQ(Count(log, ": still waiting for its bodies (Nobody, the world)"), 1u) << log;
    EXPECT_GT(Component(ghost).wait_count, 200);
    EXPECT_EQ(Impl().joints->BuiltCount(), 0u);
}

} // namespace
} // namespace physics_test
