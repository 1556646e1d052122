// What scripts and pick-up do to one body: velocities and impulses (the player's go to its
// character), mass, bounds, freezing, grabbing and dropping, and locking to a plane.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

using kx::BodyMotion;
using kx::BodyShape;

// Adds nothing to PhysicsScene; it only gives these tests a suite name of their own.
class BodyOperations : public PhysicsScene {};

TEST_F(BodyOperations, ThePlayersVelocityAndImpulsesGoToItsCharacter) {
    Floor();
    Build();
    const entt::entity player = scene.CreateEntity("Player", kx::Transform{});
    // Without a character nothing happens.
    physics.AddImpulse(player, glm::vec3(80, 0, 0));
    EXPECT_EQ(physics.GetVelocity(player), glm::vec3(0.0f));
    physics.CreatePlayer(glm::vec3(0.0f), player);
    // Gives the character time to settle, as the next check needs it on the ground.
    Run(20);
    ASSERT_TRUE(physics.IsPlayerOnGround());
    physics.AddImpulse(player, glm::vec3(80, 0, 0));
    // The impulse is kept as a change of velocity, already divided by the character's mass: 80 /
    // 80 = 1 m/s. It waits here until the next step applies it.
    EXPECT_EQ(Impl().player.pending_impulse, glm::vec3(1, 0, 0));
    Run(1);
    EXPECT_NEAR(physics.GetVelocity(player).x, 1.0f, 1e-4f);
    physics.SetVelocity(player, glm::vec3(0, 8, 0));
    Run(1);
    // After one step the full 8 m/s is still there: gravity has not yet taken anything from it.
    EXPECT_NEAR(physics.GetVelocity(player).y, 8.0f, 1e-4f);
    // Values that aren't numbers do nothing.
    physics.AddImpulse(player, glm::vec3(std::nanf(""), 0, 0));
    // Zero also shows that the earlier impulse was used up by its step and isn't applied again.
    EXPECT_EQ(Impl().player.pending_impulse, glm::vec3(0.0f));
}

TEST_F(BodyOperations, VelocitiesAndImpulsesMoveOnlyLiveDynamicBodies) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Box, 4.0f);
    const entt::entity wall = Box("Wall", {5, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    const entt::entity lift = Box("Lift", {-5, 1, 0}, glm::vec3(0.5f), BodyMotion::Kinematic);
    const entt::entity flat = Box("Flat", {0, 3, 5}, glm::vec3(0.5f), BodyMotion::Dynamic);
    Build();
    physics.SetVelocity(crate, glm::vec3(1, 2, 3));
    EXPECT_EQ(physics.GetVelocity(crate), glm::vec3(1, 2, 3));
    physics.AddImpulse(crate, glm::vec3(4, 0, 0));   // 1 m/s on 4 kg
    // The x velocity was 1 from SetVelocity and the impulse adds 4 / 4 = 1. No step is needed in
    // between: both calls act on the body at once.
    EXPECT_NEAR(physics.GetVelocity(crate).x, 2.0f, 1e-5f);
    physics.SetAngularVelocity(crate, glm::vec3(0, 1, 0));
    EXPECT_EQ(physics.GetAngularVelocity(crate), glm::vec3(0, 1, 0));
    physics.SetVelocity(crate, glm::vec3(1e6f, 0, 0));
    // Speed is capped at 500 m/s.
    EXPECT_NEAR(glm::length(physics.GetVelocity(crate)), 500.0f, 0.01f);
    physics.SetVelocity(crate, glm::vec3(0, INFINITY, 0));
    // One infinite component makes the whole call void: x keeps its 500 rather than becoming the 0
    // that was passed.
    EXPECT_NEAR(physics.GetVelocity(crate).x, 500.0f, 0.01f);
    // Static and kinematic bodies ignore both calls and report a mass of 0, so 0 means "can't be
    // pushed" rather than "weighs nothing".
    for (entt::entity e : {wall, lift}) {
        physics.SetVelocity(e, glm::vec3(1, 0, 0));
        physics.AddImpulse(e, glm::vec3(1, 0, 0));
        EXPECT_EQ(physics.GetVelocity(e), glm::vec3(0.0f));
        EXPECT_EQ(physics.GetMass(e), 0.0f);
    }
    EXPECT_EQ(physics.GetMass(crate), 4.0f);
    // A body taken out of the simulation reports mass 0 as well, and setting its velocity has no
    // effect.
    physics.SetBodyEnabled(crate, false);
    EXPECT_EQ(physics.GetMass(crate), 0.0f);
    physics.SetVelocity(crate, glm::vec3(7, 0, 0));
    EXPECT_NE(physics.GetVelocity(crate).x, 7.0f);
    // Bounds, for a body out of the simulation too.
    glm::vec3 min(9.0f), max(9.0f);
    ASSERT_TRUE(physics.GetBodyBounds(crate, min, max));
    // No step has run, so the crate is still centred at y = 3 with a half size of 0.5: 2.5 to 3.5,
    // with a little slack.
    EXPECT_NEAR(min.y, 2.5f, 0.05f);
    EXPECT_NEAR(max.y, 3.5f, 0.05f);
    glm::vec3 untouched(9.0f);
    EXPECT_FALSE(physics.GetBodyBounds(entt::null, untouched, untouched));
    // On failure the caller's values are left as they were.
    EXPECT_EQ(untouched, glm::vec3(9.0f));
    (void)flat;
}

TEST_F(BodyOperations, ABodyMadeWithMassZeroWeighsTenGrams) {
    Floor();
    const entt::entity feather = Box("Feather", {0, 3, 0}, glm::vec3(0.2f), BodyMotion::Dynamic, BodyShape::Box, 0.0f);
    Build();
    // Bullet treats a mass of 0 as static, so a dynamic body needs some mass to move at all.
    EXPECT_FLOAT_EQ(physics.GetMass(feather), 0.01f);
}

TEST_F(BodyOperations, FreezeAndUnfreezeGiveBackADynamicBody) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Box, 2.0f);
    const entt::entity lift = Box("Lift", {-5, 1, 0}, glm::vec3(0.5f), BodyMotion::Kinematic);
    Build();
    // Grabbed first, so that freezing has a hold to release.
    ASSERT_TRUE(physics.Grab(crate));
    physics.Freeze(crate);
    EXPECT_EQ(physics.held_entity, entt::entity{entt::null}) << "a frozen body is let go";
    EXPECT_FALSE(physics.IsDynamic(crate));
    Run(30);
    EXPECT_NEAR(Position(crate).y, 3.0f, 1e-4f) << "frozen in the air";
    physics.Unfreeze(crate);
    EXPECT_TRUE(physics.IsDynamic(crate));
    // Freezing makes the body non-dynamic, so its mass has to be remembered and given back here.
    EXPECT_FLOAT_EQ(physics.GetMass(crate), 2.0f);
    Run(60);
    EXPECT_LT(Position(crate).y, 1.0f) << "falls again";
    // A body the level made kinematic is never unfrozen.
    physics.Unfreeze(lift);
    // Unfreezing has to tell a body that was frozen from one that was kinematic to begin with;
    // both are non-dynamic at this point.
    EXPECT_FALSE(physics.IsDynamic(lift));
}

TEST_F(BodyOperations, OnlyALiveDynamicBodyCanBeGrabbed) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity parked = Box("Parked", {3, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity wall = Box("Wall", {5, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    const entt::entity lift = Box("Lift", {-5, 1, 0}, glm::vec3(0.5f), BodyMotion::Kinematic);
    Build();
    // Parked is dynamic by its component but out of the simulation, and that alone is enough to
    // refuse the grab.
    physics.SetBodyEnabled(parked, false);
    for (entt::entity e : {wall, lift, parked}) {
        EXPECT_FALSE(physics.Grab(e));
        EXPECT_EQ(physics.held_entity, entt::entity{entt::null});
    }
    // Set before the grab, which works out hold_offset from it.
    physics.holder_rotation = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
    ASSERT_TRUE(physics.Grab(crate));
    EXPECT_EQ(physics.held_entity, crate);
    // The held body's rotation relative to the holder's.
    EXPECT_NEAR(std::fabs(glm::dot(physics.hold_offset, glm::inverse(physics.holder_rotation))), 1.0f, 1e-5f);
    physics.Drop(glm::vec3(0, 0, 4));
    EXPECT_EQ(physics.held_entity, entt::entity{entt::null});
    // The velocity given to Drop becomes the body's own at once, without a step.
    EXPECT_EQ(physics.GetVelocity(crate), glm::vec3(0, 0, 4));
    physics.Drop(glm::vec3(1, 1, 1));   // nothing held: nothing happens
    EXPECT_EQ(physics.GetVelocity(crate), glm::vec3(0, 0, 4));
}

TEST_F(BodyOperations, ALockToAPlaneStopsMotionAcrossItAtOnce) {
    Floor();
    const entt::entity crate = Box("Crate", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Box, 3.0f);
    Build();
    kx::Transform up;
    up.position = glm::vec3(4, 3, 0);
    const entt::entity later = scene.CreateEntity("Later", up);
    // Added after Build, so this entity has the component but no body yet.
    scene.registry.emplace<kx::PhysicsBody>(later).motion = BodyMotion::Dynamic;
    scene.UpdateWorldTransforms();
    physics.SetVelocity(crate, glm::vec3(1, 0, 2));
    physics.SetAngularVelocity(crate, glm::vec3(1, 1, 1));
    physics.SetLock2D(scene, crate, 1);   // "plane"
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(crate).lock_2d, kx::Lock2d::Plane);
    // The plane is x and y: of (1, 0, 2) the z part goes, and of the spin (1, 1, 1) only the turn
    // about z stays. The lock does this itself, before any step.
    EXPECT_EQ(physics.GetVelocity(crate), glm::vec3(1, 0, 0));
    EXPECT_EQ(physics.GetAngularVelocity(crate), glm::vec3(0, 0, 1));
    physics.SetVelocity(crate, glm::vec3(0, 0, 5));
    // A later SetVelocity can't bring motion across the plane back in.
    EXPECT_EQ(physics.GetVelocity(crate).z, 0.0f);
    Run(30);
    EXPECT_NEAR(Position(crate).z, 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(physics.GetMass(crate), 3.0f);
    // "top" damps hard; a mode past the known ones is none.
    physics.SetLock2D(scene, crate, 3);
    EXPECT_EQ(Impl().Slot(*Impl().FindBody(crate))->linear_damping, 2.0f);
    physics.SetLock2D(scene, crate, 9);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(crate).lock_2d, kx::Lock2d::None);
    // Leaving "top" must also undo its damping, from 2 back to 0.05; otherwise the crate would
    // stay sluggish without a lock.
    EXPECT_EQ(Impl().Slot(*Impl().FindBody(crate))->linear_damping, 0.05f);
    // An entity without a body only has its component changed: the body made later is locked.
    physics.SetLock2D(scene, later, 2);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(later).lock_2d, kx::Lock2d::Fixed);
    ASSERT_TRUE(physics.EnsureBody(scene, later));
    // Bullet multiplies linear motion by this factor, so the 0 blocks z. The body took it from the
    // component, set before the body existed.
    EXPECT_EQ(Body(later)->getLinearFactor(), btVector3(1, 1, 0));
}

} // namespace
} // namespace physics_test
