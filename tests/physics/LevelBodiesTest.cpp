// The level's bodies: the layer rules, what each collider becomes, bodies made, parked and
// removed one by one, and the world's reset between levels.
#include <string>

#include "PhysicsScene.h"
#include "physics/Ragdolls.h"
#include "scene/NodeExtras.h"

namespace physics_test {
namespace {

using namespace kx::physics;

class LevelBodies : public PhysicsScene {};

TEST(PhysicsLayers, EachPairOfLayersMeetsAsTheRulesSay) {
    // Rows and columns: static, moving, hitbox, hair.
    const bool meets[4][4] = {
        {false, true, false, false},
        {true, true, false, false},
        {false, false, false, true},
        {false, false, true, false},
    };
    for (std::uint16_t a = 0; a < 4; ++a)
        for (std::uint16_t b = 0; b < 4; ++b) EXPECT_EQ(PairCollides(a, b), meets[a][b]) << a << " with " << b;
    EXPECT_STREQ(BroadPhaseName(BroadPhaseOf(kStaticLayer)), "Static");
    EXPECT_STREQ(BroadPhaseName(BroadPhaseOf(kHairLayer)), "Moving");
}

TEST_F(LevelBodies, WhatSomethingElseMovesBecomesKinematicAndTheRestKeepsItsKind) {
    Floor();
    const entt::entity animated_root = scene.CreateEntity("Lift");
    const entt::entity on_lift = Box("OnLift", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Parent>(on_lift, kx::Parent{animated_root});
    const entt::entity scripted_root = scene.CreateEntity("Door");
    scene.registry.emplace<kx::Script>(scripted_root);
    const entt::entity door = Box("DoorPanel", {2, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Parent>(door, kx::Parent{scripted_root});
    const entt::entity agent_static = Box("Guard", {4, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    const entt::entity agent_dynamic = Box("Dog", {6, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity agent_trigger = Box("Aura", {8, 1, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    for (entt::entity e : {agent_static, agent_dynamic, agent_trigger}) scene.registry.emplace<kx::NavAgent>(e);
    const entt::entity moving_trigger = Box("Beam", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    scene.registry.emplace<kx::Parent>(moving_trigger, kx::Parent{animated_root});
    const entt::entity still_trigger = Box("Zone", {0, 5, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    const entt::entity hitbox = Box("Hand", {0, 7, 0}, glm::vec3(0.1f), BodyMotion::Kinematic);
    scene.registry.get<kx::PhysicsBody>(hitbox).on_bone = true;
    const entt::entity none = Box("Prop", {0, 9, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Template>(none);
    const entt::entity far = Box("FarHouse", {0, 11, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::StandIn>(far);
    kx::Clip clip;
    kx::Clip::Channel channel;
    channel.target = animated_root;
    clip.channels.push_back(channel);
    scene.clips.push_back(clip);
    Build();

    struct Case {
        entt::entity e;
        std::int32_t kind;
        std::uint16_t layer;
        bool kinematic, sensor;
    };
    const Case cases[] = {
        {on_lift, 2, kMovingLayer, true, false},       {door, 2, kMovingLayer, true, false},
        {agent_static, 2, kMovingLayer, true, false},  {agent_dynamic, 2, kMovingLayer, true, false},
        {agent_trigger, 3, kStaticLayer, false, true}, {moving_trigger, 3, kMovingLayer, true, true},
        {still_trigger, 3, kStaticLayer, false, true}, {hitbox, 2, kHitboxLayer, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(scene.NameOf(c.e));
        const kx::BodyRecord* r = Impl().FindBody(c.e);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(LayerOf(c.e), c.layer);
        EXPECT_EQ(Body(c.e)->isKinematicObject(), c.kinematic);
        EXPECT_EQ(!Body(c.e)->hasContactResponse(), c.sensor);
    }
    EXPECT_FALSE(physics.HasBody(none));
    EXPECT_FALSE(physics.HasBody(far));
    EXPECT_EQ(physics.BodyCount(), 9u);
}

TEST_F(LevelBodies, ADynamicBodyLeavesItsParentKeepingItsWorldPose) {
    kx::Transform shelf;
    shelf.position = glm::vec3(5.0f, 2.0f, 0.0f);
    shelf.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    const entt::entity parent = scene.CreateEntity("Shelf", shelf);
    const entt::entity jar = Box("Jar", {1, 0, 0}, glm::vec3(0.1f), BodyMotion::Dynamic);
    scene.registry.emplace<kx::Parent>(jar, kx::Parent{parent});
    scene.UpdateWorldTransforms();
    const glm::mat4 before = scene.WorldMatrix(jar);
    Build();
    EXPECT_FALSE(scene.registry.all_of<kx::Parent>(jar));
    const glm::mat4 after = scene.WorldMatrix(jar);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(after[c][r], before[c][r], 1e-5f);
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(jar).body_id, static_cast<std::int32_t>(Impl().FindBody(jar)->body));
}

TEST_F(LevelBodies, BodiesAreMadeParkedAndRemovedOneByOne) {
    Floor();
    Build();
    const entt::entity crate = Box("Crate", {0, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    EXPECT_TRUE(physics.EnsureBody(scene, crate));
    const kx::PhysicsBodyId id = Impl().FindBody(crate)->body;
    EXPECT_TRUE(physics.EnsureBody(scene, crate));   // nothing new
    EXPECT_EQ(physics.BodyCount(), 2u);

    // Parked twice in a row: done once; it comes back with its id at its pose.
    const int bodies_in_world = Impl().world->getNumCollisionObjects();
    physics.SetBodyEnabled(crate, false);
    physics.SetBodyEnabled(crate, false);
    EXPECT_EQ(Impl().world->getNumCollisionObjects(), bodies_in_world - 1);
    EXPECT_FALSE(physics.IsBodyEnabled(crate));
    EXPECT_EQ(Impl().JointBodyOf(crate), kx::kNoBody);   // joints don't hold a parked body
    Run(30);
    physics.SetBodyEnabled(crate, true);
    EXPECT_EQ(Impl().FindBody(crate)->body, id);
    EXPECT_EQ(Impl().JointBodyOf(crate), id);
    EXPECT_NEAR(Position(crate).y, 0.5f, 1e-3f);

    // Made again, it replaces its body: none is left behind in the simulation.
    const int in_world = Impl().world->getNumCollisionObjects();
    ASSERT_TRUE(physics.CreateCollider(scene, crate, false).made);
    EXPECT_EQ(Impl().bodies.Count(), physics.BodyCount());
    EXPECT_EQ(Impl().world->getNumCollisionObjects(), in_world - 1);   // the caller adds the new one

    physics.RemoveBody(crate);
    EXPECT_FALSE(physics.HasBody(crate));
    EXPECT_EQ(Impl().bodies.Find(id), nullptr);   // (its first id, long gone)
    EXPECT_EQ(physics.BodyCount(), 1u);
    physics.RemoveBody(crate);   // no body: nothing
}

TEST_F(LevelBodies, AColliderThatFailsIsLoggedByNameOrStandIn) {
    auto line = std::make_shared<kx::Mesh>(std::vector<kx::Vertex>(3), std::vector<uint32_t>{0, 1, 1});
    const entt::entity named = scene.CreateEntity("Wire");
    const entt::entity unnamed = scene.NewEntity();
    for (entt::entity e : {named, unnamed}) {
        scene.registry.emplace_or_replace<kx::Transform>(e);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{line, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, r);
        scene.registry.emplace<kx::PhysicsBody>(e);
    }
    testing::internal::CaptureStderr();
    Build();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn  Collider for 'Wire' failed: a mesh shape needs at least one triangle"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Collider for 'entity " + std::to_string(entt::to_entity(unnamed)) + "' failed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("info  Physics: 0 bodies, 0 vehicles"), std::string::npos) << log;
}

TEST_F(LevelBodies, TheWorldHoldsAtMostSixtyFiveThousandFiveHundredAndThirtySixBodies) {
    const int extra = 3;
    for (int i = 0; i < 65536 + extra; ++i) {
        const entt::entity e = scene.NewEntity();
        kx::Transform t;
        t.position = glm::vec3(static_cast<float>(i % 256) * 2.0f, 0.0f, static_cast<float>(i / 256) * 2.0f);
        scene.registry.emplace<kx::Transform>(e, t);
        scene.registry.emplace<kx::PhysicsBody>(e);
    }
    testing::internal::CaptureStderr();
    Build();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(physics.BodyCount(), 65536u);
    size_t warnings = 0;
    for (size_t at = log.find("Out of physics bodies"); at != std::string::npos; at = log.find("Out of physics bodies", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, static_cast<size_t>(extra));
}

TEST_F(LevelBodies, EveryLevelStartsAFreshWorldAndTellsTheRagdolls) {
    Floor();
    Box("Crate", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    EXPECT_EQ(physics.BodyCount(), 0u);
    EXPECT_EQ(physics.JoltSystem(), nullptr);
    {
        kx::Ragdolls ragdolls;
        ragdolls.Attach(physics);
        ragdolls.records[3].active = true;
        Build();
        EXPECT_TRUE(ragdolls.records.empty());   // the reset forgot them
        Run(20);
        ragdolls.records[3].active = true;
        Build();                                 // the same level again
        EXPECT_TRUE(ragdolls.records.empty());
        EXPECT_EQ(physics.BodyCount(), 2u);
        EXPECT_EQ(physics.JoltSystem()->getNumCollisionObjects(), 2);
    }
    // The ragdolls went first and took their hook with them.
    EXPECT_FALSE(static_cast<bool>(physics.reset_hook));
    scene.Clear();
    Build();
    EXPECT_EQ(physics.BodyCount(), 0u);
}

} // namespace
} // namespace physics_test
