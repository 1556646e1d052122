// Ragdolls: definitions read from kx_ragdoll or generated from the humanoid bones, going limp,
// falling and resting on the floor, the limit on simulated ragdolls, getting up, and replicas.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <nlohmann/json.hpp>

#include "PhysicsScene.h"
#include "../scene/HumanoidEntity.h"
#include "physics/RagdollImpl.h"
#include "scene/Transforms.h"

namespace physics_test {

using kx::RagdollDef;
using nlohmann::json;

using Dummy = kx::test::Humanoid;

class Ragdolls : public PhysicsScene {
public:
    void SetUp() override {
        PhysicsScene::SetUp();
        ragdolls.Attach(physics);
    }

    entt::entity Bone(const std::string& name, entt::entity parent, glm::vec3 at, Dummy& d) {
        return kx::test::AddHumanoidBone(scene, name, parent, at, d);
    }
    Dummy MakeDummy(glm::vec3 at = glm::vec3(0.0f), float scale = 1.0f, bool arms = true, bool hands = true) {
        return kx::test::AddHumanoid(scene, at, scale, arms, hands);
    }

    glm::vec3 World(entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
    // Frames of physics, the ragdolls' tick and the world transforms, as the application runs them.
    void Frames(int n, float dt = kFrame) {
        for (int i = 0; i < n; ++i) {
            ragdolls.RestoreRestPoses(scene);
            physics.Step(dt, scene, move);
            if (ragdolls.Tick(scene, physics, dt)) scene.UpdateWorldTransforms();
        }
    }
    int Simulated() { return physics.JoltSystem()->getNumCollisionObjects(); }
    kx::RagdollInstance* Instance(entt::entity e) { return ragdolls.impl->Find(e); }

    kx::Ragdolls ragdolls;
};

std::string Captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

// ---- definitions

TEST(RagdollDefinitions, ReadFromTheLevelsText) {
    const struct {
        const char* what;
        const char* text;
        bool read;
        std::vector<std::string> bones;
    } cases[] = {
        {"unknown parent skipped",
         R"({"parts":[{"bone":"a"},{"bone":"b","parent":"zz"},{"bone":"c","parent":"a"}]})", true, {"a", "c"}},
        {"repeated bone skipped", R"({"parts":[{"bone":"a"},{"bone":"a","parent":"a"}]})", true, {"a"}},
        {"empty bone skipped", R"({"parts":[{"bone":""},{"bone":"a"}]})", true, {"a"}},
        {"no parts", R"({"mass":3})", false, {}},
        {"a string for mass", R"({"mass":"heavy","parts":[{"bone":"a"}]})", false, {}},
        {"a part that is no object", R"({"parts":[{"bone":"a"},3]})", false, {}},
        {"text in a vec3", R"({"parts":[{"bone":"a","a":[0,"x",0]}]})", false, {}},
    };
    for (const auto& c : cases) {
        RagdollDef def;
        EXPECT_EQ(kx::ParseRagdollDef(json::parse(c.text), def), c.read) << c.what;
        std::vector<std::string> bones;
        for (const auto& p : def.parts) bones.push_back(p.bone);
        EXPECT_EQ(bones, c.bones) << c.what;
    }

    RagdollDef def;
    ASSERT_TRUE(kx::ParseRagdollDef(json::parse(R"({"forward":[1,0],"mass":80,"parts":[
        {"bone":"a","radius":0,"mass":0},{"bone":"b","parent":"a","mass":1,"shape":"sphere","joint":"hinge",
         "axis":[0,0,1],"min":-10,"max":90}]})"),
                                    def));
    EXPECT_EQ(def.forward, glm::vec3(0, 0, 1));   // two numbers keep the default
    EXPECT_FLOAT_EQ(def.mass, 80.0f);
    EXPECT_FLOAT_EQ(def.parts[0].radius, 0.0001f);
    EXPECT_NEAR(def.parts[0].mass, 0.001f / 1.001f, 1e-6f);
    EXPECT_NEAR(def.parts[0].mass + def.parts[1].mass, 1.0f, 1e-6f);
    EXPECT_EQ(def.parts[1].parent, 0);
    EXPECT_EQ(def.parts[1].shape, kx::RagdollDef::Shape::Sphere);
    EXPECT_EQ(def.parts[1].joint, kx::RagdollDef::Link::Hinge);
    EXPECT_EQ(def.parts[1].axis, glm::vec3(0, 0, 1));
    EXPECT_FLOAT_EQ(def.parts[1].max, 90.0f);
}

TEST_F(Ragdolls, GeneratedFromTheHumanoidBones) {
    const struct {
        const char* what;
        float scale;
        bool arms, hands;
        float mass;
        std::size_t parts;
    } cases[] = {
        {"a full humanoid", 1.0f, true, true, 70.0f, 16},
        {"1.2 m tall keeps 70 kg", 1.2f / 1.57f, true, true, 70.0f, 16},
        {"0.6 m tall", 0.6f / 1.57f, true, true, 70.0f * std::pow(0.6f / 1.55f, 3.0f), 16},
        {"30 m tall", 30.0f / 1.57f, true, true, 3000.0f, 16},
        {"no arms", 1.0f, false, false, 70.0f, 10},
        {"arms without hands are left out", 1.0f, true, false, 70.0f, 10},
    };
    for (const auto& c : cases) {
        const Dummy d = MakeDummy(glm::vec3(0.0f), c.scale, c.arms, c.hands);
        RagdollDef def;
        ASSERT_TRUE(kx::GenerateRagdollDef(scene, d.armature, d.joints, def)) << c.what;
        EXPECT_NEAR(def.mass, c.mass, c.mass * 0.01f) << c.what;
        EXPECT_EQ(def.parts.size(), c.parts) << c.what;
        float sum = 0.0f;
        for (const auto& p : def.parts) sum += p.mass;
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << c.what;
        EXPECT_NEAR(glm::dot(def.forward, glm::vec3(0, 0, 1)), 1.0f, 1e-4f) << c.what;
        EXPECT_EQ(def.parts[0].bone, "Hips");
        for (std::size_t k = 1; k < def.parts.size(); ++k) EXPECT_LT(def.parts[k].parent, static_cast<int>(k));
        scene.registry.clear();
    }
}

TEST_F(Ragdolls, AFiveBoneSpineKeepsItsFirstAndLast) {
    Dummy d = MakeDummy();
    // Three more spine bones between Spine1 and the neck.
    const entt::entity neck = scene.ParentOf(d.head);
    entt::entity at = d.chest;
    for (const char* name : {"Spine2", "Spine3", "Spine4"}) {
        const entt::entity b = Bone(name, at, glm::vec3(0, 0.03f, 0), d);
        at = b;
    }
    scene.registry.get<kx::Parent>(neck).parent = at;
    scene.registry.get<kx::Skin>(d.mesh).joints = d.joints;
    scene.UpdateWorldTransforms();
    RagdollDef def;
    ASSERT_TRUE(kx::GenerateRagdollDef(scene, d.armature, d.joints, def));
    EXPECT_EQ(def.parts[1].bone, "Spine");
    EXPECT_EQ(def.parts[2].bone, "Spine4");
    EXPECT_EQ(def.parts[3].bone, "Head");
}

TEST_F(Ragdolls, AnUnreadableRigFallsBackOnTheBonesAndAFailureIsToldOnce) {
    Dummy d = MakeDummy();
    scene.registry.emplace<kx::RagdollRig>(d.armature).text = "not json {";
    std::string log = Captured([&] { EXPECT_EQ(kx::RagdollBoneNames(scene, d.root).size(), 16u); });
    EXPECT_EQ(Count(log, "Ragdoll: the armature's kx_ragdoll can't be read; making one from its bones"), 1u);
    log = Captured([&] { EXPECT_EQ(kx::RagdollBoneNames(scene, d.root).size(), 16u); });
    EXPECT_EQ(Count(log, "Ragdoll:"), 0u);

    // Without thighs there is no ragdoll; asking again (with a mass too) tries nothing more.
    Dummy bare = MakeDummy(glm::vec3(5, 0, 0));
    for (entt::entity j : bare.joints) {
        auto& name = scene.registry.get<kx::NameComponent>(j).name;
        if (name.find("UpLeg") != std::string::npos) name = "Stick";
    }
    log = Captured([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(kx::RagdollBoneNames(scene, bare.root).empty());
        kx::LimpOptions heavy;
        heavy.mass = 90.0f;
        EXPECT_FALSE(ragdolls.GoLimp(scene, physics, bare.root, heavy));
    });
    EXPECT_EQ(Count(log, "Ragdoll: no ragdoll for this skeleton (give its armature one in Blender: Generate Ragdoll)"), 1u);
    EXPECT_FLOAT_EQ(kx::Ragdolls::DefinitionMass(scene, bare.root), 0.0f);

    // A mass override replaces the held definition by a copy.
    kx::RagdollSkeleton skeleton;
    EXPECT_FALSE(kx::FindSkeleton(scene, d.hips, skeleton));   // no skin below a bone
    ASSERT_TRUE(kx::FindSkeleton(scene, d.root, skeleton));
    EXPECT_EQ(skeleton.owner, d.root);
    EXPECT_EQ(skeleton.armature, d.armature);
    EXPECT_FLOAT_EQ(kx::GetRagdollDef(scene, skeleton, 90.0f)->mass, 90.0f);
    EXPECT_FLOAT_EQ(kx::Ragdolls::DefinitionMass(scene, d.root), 90.0f);
}

TEST(RagdollAxes, PerpendicularEvenWhenParallel) {
    EXPECT_NEAR(glm::length(kx::PerpendicularAxis({0, 1, 0}, {0, 1, 0}) - glm::vec3(0, 0, -1)), 0.0f, 1e-5f);
    EXPECT_NEAR(std::abs(glm::dot(kx::PerpendicularAxis({1, 0, 0}, {1, 0, 0}), {1, 0, 0})), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(kx::PerpendicularAxis({1, 0, 0}, {0, 1, 0}) - glm::vec3(0, 0, 1)), 0.0f, 1e-5f);
}

// ---- falling, resting, getting up

TEST_F(Ragdolls, FallsRestsHoldsTogetherAndGetsUp) {
    Floor();
    Dummy d = MakeDummy();
    Build();
    const float standing = glm::length(World(d.head) - World(d.hips));
    std::string log = Captured([&] {
        ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, {}));
        EXPECT_EQ(ragdolls.State(d.root), kx::kRagdollLimp);
        EXPECT_TRUE(scene.registry.all_of<kx::Ragdolled>(d.root));
        EXPECT_FALSE(ragdolls.IsFaceUp(d.root));   // pending
        EXPECT_FALSE(ragdolls.GetUp(scene, d.root, "", 0.5f));   // not built yet
        Frames(180);
    });
    EXPECT_EQ(Count(log, "Ragdoll:"), 0u) << log;
    EXPECT_LT(World(d.head).y, 0.45f);
    for (entt::entity j : d.joints) EXPECT_GT(World(j).y, -0.05f);
    EXPECT_NEAR(glm::length(World(d.head) - World(d.hips)), standing, 0.15f * standing);
    ASSERT_TRUE(ragdolls.PartBody(d.head).has_value());
    EXPECT_EQ(ragdolls.PartBody(d.root), ragdolls.PartBody(d.hips));   // the owner answers the root part
    EXPECT_NE(ragdolls.PartBody(d.head), ragdolls.PartBody(d.hips));
    EXPECT_EQ(ragdolls.OwnerOf(d.head), d.root);
    for (int i = 0; i < 180 && !ragdolls.IsSettled(d.root); ++i) Frames(1);
    EXPECT_TRUE(ragdolls.IsSettled(d.root));

    const int bodies = Simulated();
    ASSERT_TRUE(ragdolls.GetUp(scene, d.root, "", 0.0f));
    EXPECT_EQ(Simulated(), bodies - 16);
    EXPECT_EQ(ragdolls.State(d.root), kx::kRagdollGettingUp);
    const auto events = ragdolls.TakeGetUpEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].entity, d.root);
    EXPECT_NEAR(World(d.root).y, 0.0f, 0.1f);   // on the ground under the pelvis
    Frames(4);                                  // a blend of 0 takes 0.05 s
    EXPECT_EQ(ragdolls.State(d.root), kx::kRagdollNone);
    EXPECT_GT(World(d.head).y - World(d.root).y, 1.5f);   // the rest pose again
    EXPECT_FALSE(scene.registry.all_of<kx::Ragdolled>(d.root));
    EXPECT_EQ(ragdolls.TakeGotUp(), std::vector<entt::entity>{d.root});
}

TEST_F(Ragdolls, AStartingVelocityIsCappedAndAPendingImpulseLandsOnItsBone) {
    Floor();
    Dummy d = MakeDummy(glm::vec3(0, 0.5f, 0));
    Build();
    kx::LimpOptions options;
    options.velocity = glm::vec3(0, 0, 1.0f);
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, options));
    // The animation moved the character 1 m within the frame: 60 m/s, capped at 20.
    scene.registry.get<kx::Transform>(d.root).position.x += 1.0f;
    scene.UpdateWorldTransforms();
    EXPECT_TRUE(ragdolls.AddImpulse(d.head, glm::vec3(0, 0, 5.0f), std::nullopt));
    ragdolls.Tick(scene, physics, 0.0f);   // dt 0 counts as 1/240
    kx::RagdollInstance& in = *Instance(d.root);
    EXPECT_EQ(in.options.bone, "Head");
    auto& m = Impl();
    const btRigidBody* hips = m.bodies.Body(in.ragdoll->bodies[0]);
    const btRigidBody* head = m.bodies.Body(in.ragdoll->bodies[3]);
    EXPECT_NEAR(hips->getLinearVelocity().x(), 20.0f, 0.01f);
    EXPECT_NEAR(hips->getLinearVelocity().z(), 1.0f, 0.01f);
    EXPECT_GT(head->getLinearVelocity().z(), 1.5f);   // the impulse went to the head's body
    for (kx::PhysicsBodyId id : in.ragdoll->bodies) {
        const btRigidBody* b = m.bodies.Body(id);
        EXPECT_TRUE(std::isfinite(b->getLinearVelocity().length()));
        EXPECT_GE(1.0f / b->getInvMass(), 0.2f - 1e-4f);
    }
}

TEST_F(Ragdolls, PushesLimpTwiceAndTheLimit) {
    Floor();
    std::vector<Dummy> dummies;
    for (int i = 0; i < 13; ++i) dummies.push_back(MakeDummy(glm::vec3(3.0f * i, 0, 0)));
    Build();
    for (const Dummy& d : dummies) ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, {}));
    Frames(1);
    // All equal: the first is the one frozen.
    EXPECT_TRUE(Instance(dummies[0].root)->frozen);
    kx::RagdollInstance& first = *Instance(dummies[1].root);
    ASSERT_NE(first.ragdoll, nullptr);
    // Going limp again with an impulse pushes the body; a push without a point reaches every
    // body by impulse / mass.
    const btRigidBody* hips = Impl().bodies.Body(first.ragdoll->bodies[0]);
    const float before = hips->getLinearVelocity().x();
    kx::LimpOptions push;
    push.impulse = glm::vec3(70.0f, 0, 0);
    EXPECT_TRUE(ragdolls.GoLimp(scene, physics, dummies[1].root, push));
    EXPECT_NEAR(hips->getLinearVelocity().x() - before, 1.0f, 1e-3f);
    // A script's NaN never reaches a body.
    EXPECT_TRUE(ragdolls.AddImpulse(dummies[1].hips, glm::vec3(NAN, 0, 0), std::nullopt));
    EXPECT_TRUE(std::isfinite(hips->getLinearVelocity().x()));
    // Thirteen at once: one of them is frozen (without bodies) and keeps its pose.
    std::size_t simulated = 0, frozen = 0;
    for (const Dummy& d : dummies) {
        simulated += Instance(d.root)->ragdoll != nullptr;
        frozen += Instance(d.root)->frozen;
    }
    EXPECT_EQ(simulated, 12u);
    EXPECT_EQ(frozen, 1u);
    ragdolls.limit = -3;   // counts as 0
    Frames(1);
    for (const Dummy& d : dummies) EXPECT_EQ(Instance(d.root)->ragdoll, nullptr);
    for (const Dummy& d : dummies) EXPECT_TRUE(ragdolls.IsSettled(d.root));
}

TEST_F(Ragdolls, GoingLimpOnABoneClimbsToTheCharacter) {
    Floor();
    Dummy d = MakeDummy();
    Build();
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.hips, {}));
    EXPECT_EQ(ragdolls.OwnerOf(d.hips), d.root);
    EXPECT_EQ(ragdolls.State(d.head), kx::kRagdollLimp);
    EXPECT_TRUE(ragdolls.GoLimp(scene, physics, d.head, {}));   // already limp
    EXPECT_EQ(ragdolls.impl->instances.size(), 1u);
    // Destroying the limp entity ends the instance and its bodies at the next tick.
    const int bodies = Simulated();
    Frames(1);
    EXPECT_EQ(Simulated(), bodies + 16);
    scene.registry.destroy(d.root);
    Frames(1);
    EXPECT_TRUE(ragdolls.impl->instances.empty());
    EXPECT_EQ(Simulated(), bodies);
}

TEST_F(Ragdolls, ADeadBoneEndsTheRagdollAndGivesTheCharacterBack) {
    Floor();
    Dummy d = MakeDummy();
    Build();
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, {}));
    Frames(2);
    const int bodies = Simulated();
    scene.registry.destroy(d.hands[0]);
    Frames(1);
    EXPECT_EQ(ragdolls.State(d.root), kx::kRagdollNone);
    EXPECT_EQ(Simulated(), bodies - 16);
    EXPECT_FALSE(scene.registry.all_of<kx::Ragdolled>(d.root));
}

TEST_F(Ragdolls, GettingUpFacesAlongTheBodyAndLimpAgainHalfway) {
    Floor();
    Dummy d = MakeDummy();
    Build();
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, {}));
    Frames(1);
    // Lying with its head to the north (-Z): face down it stands facing north, face up south.
    for (bool face_up : {false, true}) {
        kx::RagdollInstance& in = *Instance(d.root);
        for (std::size_t k = 0; k < in.current_positions.size(); ++k) {
            in.current_positions[k] = glm::vec3(0, 0.1f, k == 3 ? -1.0f : 0.0f);
            // Face down: the front (+Z standing) points down. The pelvis body lies across the hips.
            const glm::quat across = kx::RotationBetween(glm::vec3(0, 1, 0), glm::vec3(-1, 0, 0));
            in.current_rotations[k] =
                glm::angleAxis(glm::radians(face_up ? -90.0f : 90.0f), glm::vec3(1, 0, 0)) * across;
        }
        EXPECT_EQ(ragdolls.IsFaceUp(d.root), face_up);
        scene.registry.get<kx::Transform>(d.root).rotation = glm::quat(1, 0, 0, 0);
        ASSERT_TRUE(ragdolls.GetUp(scene, d.root, "missing clip", 0.5f));
        const glm::vec3 facing = scene.WorldRotation(d.root) * glm::vec3(0, 0, 1);
        EXPECT_NEAR(facing.z, face_up ? 1.0f : -1.0f, 1e-3f) << face_up;
        Frames(10);   // halfway
        ASSERT_EQ(ragdolls.State(d.root), kx::kRagdollGettingUp);
        scene.registry.get<kx::Transform>(d.root).rotation = glm::quat(1, 0, 0, 0);   // facing +Z again
        ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, {}));
        EXPECT_EQ(ragdolls.State(d.root), kx::kRagdollLimp);
        EXPECT_TRUE(Instance(d.root)->pending);
        Frames(1);
    }
}

// ---- bodies and joints

TEST_F(Ragdolls, BodiesAndJointsKeepToTheirLimits) {
    Floor();
    // Parts read from a rig: a root sphere, a capsule whose ends coincide, a hinge whose axis lies
    // along its bone with limits past +-179, and a cone with a swing past 170.
    Dummy d = MakeDummy();
    scene.registry.emplace<kx::RagdollRig>(d.armature).text = R"({"mass":0.4,"parts":[
        {"bone":"Hips","shape":"sphere","a":[0,1,0],"b":[0,1.1,0],"radius":0.1},
        {"bone":"Spine","parent":"Hips","a":[0,1.15,0],"b":[0,1.15,0],"radius":0.05},
        {"bone":"Spine1","parent":"Spine","joint":"hinge","a":[0,1.15,0],"b":[0,1.35,0],"axis":[0,1,0],
         "min":-200,"max":200},
        {"bone":"Neck","parent":"Spine1","a":[0,1.35,0],"b":[0,1.5,0],"swing":190,"twist":-5}]})";
    Build();
    kx::LimpOptions active;
    active.active = 0.8f;
    active.active_time = 1.2f;
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, active));
    Frames(1);
    kx::RagdollInstance& in = *Instance(d.root);
    ASSERT_NE(in.ragdoll, nullptr);
    auto& m = Impl();
    // The coincident part points up and gets the shortest capsule.
    const auto* capsule = static_cast<const btCapsuleShape*>(m.bodies.Body(in.ragdoll->bodies[1])->getCollisionShape());
    EXPECT_NEAR(capsule->getHalfHeight(), 0.01f, 1e-5f);
    EXPECT_NEAR(capsule->getRadius(), 0.05f, 1e-5f);
    for (kx::PhysicsBodyId id : in.ragdoll->bodies) EXPECT_NEAR(1.0f / m.bodies.Body(id)->getInvMass(), 0.2f, 1e-4f);   // never below 0.2 kg
    auto* hinge = dynamic_cast<btHingeConstraint*>(in.ragdoll->joints[1].get());
    ASSERT_NE(hinge, nullptr);
    EXPECT_NEAR(hinge->getLowerLimit(), glm::radians(-179.0f), 1e-4f);
    EXPECT_NEAR(hinge->getUpperLimit(), glm::radians(179.0f), 1e-4f);
    // Its axis was along the bone: it is turned across the bone and the character's forward.
    const btVector3 axis = hinge->getRigidBodyA().getWorldTransform().getBasis() * hinge->getAFrame().getBasis().getColumn(2);
    EXPECT_NEAR(std::abs(axis.y()), 0.0f, 1e-3f);
    auto* cone = dynamic_cast<btConeTwistConstraint*>(in.ragdoll->joints[2].get());
    ASSERT_NE(cone, nullptr);
    EXPECT_NEAR(cone->getSwingSpan1(), glm::radians(170.0f), 1e-4f);
    EXPECT_NEAR(cone->getTwistSpan(), 0.0f, 1e-5f);
    // The motors hold the pose and fade out over the active time.
    EXPECT_TRUE(in.motors_on);
    EXPECT_GT(in.constraint_weights[0], 0.0f);
    Frames(80);
    EXPECT_FALSE(in.motors_on);
}

TEST(RagdollMasses, AChainIsEvenedOutKeepingItsTotal) {
    // A pelvis with a spine and a light arm of three parts, and a lone part (nothing to share with).
    const std::vector<std::int32_t> parents = {-1, 0, 1, 2, 3, -1};
    std::vector<float> masses = {10.0f, 10.0f, 2.0f, 1.0f, 0.2f, 5.0f};
    std::vector<glm::vec3> inertias = {glm::vec3(0.1f), glm::vec3(0.1f), glm::vec3(0.02f, 0.001f, 0.02f),
                                       glm::vec3(0.01f), glm::vec3(0.001f), glm::vec3(0.3f)};
    const std::vector<float> before = masses;
    kx::StabilizeRagdollMasses(parents, masses, inertias);
    float total = 0.0f;
    for (std::size_t k = 0; k < 5; ++k) total += masses[k];
    EXPECT_NEAR(total, 23.2f, 1e-4f);
    for (std::size_t k = 1; k < 5; ++k) {
        const float ratio = masses[k] / masses[static_cast<std::size_t>(parents[k])];
        EXPECT_GE(ratio, 0.8f - 1e-5f);
        EXPECT_LE(ratio, 1.2f + 1e-5f);
    }
    EXPECT_NEAR(masses[1], masses[0], 1e-4f);   // equal parts stay equal
    EXPECT_EQ(masses[5], before[5]);
    EXPECT_EQ(inertias[5], glm::vec3(0.3f));
    // A leaf keeps its inertia's shape, scaled with its new mass.
    EXPECT_NEAR(inertias[4].x, 0.001f * masses[4] / 0.2f, 1e-7f);
    // A parent turns no more easily than its children together, to at most twice its largest:
    // the third part's thin axis is raised to the sum of what hangs below it.
    const float below = std::max({inertias[4].x, inertias[4].y, inertias[4].z}) +
                        std::max({inertias[3].x, inertias[3].y, inertias[3].z});
    const float own = 0.02f * masses[2] / 2.0f;
    EXPECT_NEAR(inertias[2].y, std::min(2.0f * own, std::max(below, 0.001f * masses[2] / 2.0f)), 1e-6f);
}

TEST_F(Ragdolls, ComesToRestHoweverItFalls) {
    // Uneven frames and a slight shove each way: every fall rests well within six seconds, with
    // the light hands and feet asleep as well as the trunk.
    Floor();
    Dummy d = MakeDummy();
    Build();
    std::uint32_t seed = 12345u;
    const auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    for (int fall = 0; fall < 8; ++fall) {
        SCOPED_TRACE(fall);
        kx::LimpOptions options;
        const float angle = 0.785398f * float(fall);
        options.velocity = 0.3f * glm::vec3(std::cos(angle), 0.0f, std::sin(angle)) * (0.5f + random());
        ASSERT_TRUE(ragdolls.GoLimp(scene, physics, d.root, options));
        float t = 0.0f;
        while (t < 6.0f && !ragdolls.IsSettled(d.root)) {
            const float dt = 1.0f / 75.0f + random() * (1.0f / 45.0f - 1.0f / 75.0f);
            Frames(1, dt);
            t += dt;
        }
        EXPECT_TRUE(ragdolls.IsSettled(d.root)) << "still awake after " << t << " s";
        ASSERT_TRUE(ragdolls.GetUp(scene, d.root, "", 0.0f));
        Frames(5);
        ASSERT_EQ(ragdolls.State(d.root), kx::kRagdollNone);
    }
}

// ---- replicas

TEST_F(Ragdolls, AReplicaFollowsThePosesItIsSent) {
    Floor();
    Dummy host = MakeDummy();
    Dummy copy = MakeDummy(glm::vec3(4, 0, 0));
    Build();
    ASSERT_TRUE(ragdolls.GoLimp(scene, physics, host.root, {}));
    json pose;
    EXPECT_FALSE(ragdolls.NetPose(scene, host.root, pose));   // pending
    Frames(30);
    ASSERT_TRUE(ragdolls.NetPose(scene, host.root, pose));
    EXPECT_EQ(pose.dump().substr(0, 6), R"({"p":[)");
    EXPECT_EQ(pose["q"].size(), 64u);

    // The first pose makes a pending replica and isn't applied; later ones are.
    const int bodies = Simulated();
    ASSERT_TRUE(ragdolls.ReceiveEvent(scene, physics, copy.root, json{{"ragdoll_pose", pose}}));
    EXPECT_TRUE(Instance(copy.root)->pending);
    Frames(1);
    EXPECT_EQ(Simulated(), bodies);   // a replica never gets bodies
    json moved = pose;
    moved["p"] = {4.0f, 2.0f, 0.0f};
    json short_q = moved;
    short_q["q"].erase(0);
    json nan_q = moved;
    nan_q["q"][0] = std::nan("");
    EXPECT_FALSE(ragdolls.ApplyNetPose(copy.root, short_q));
    EXPECT_FALSE(ragdolls.ApplyNetPose(copy.root, nan_q));
    ASSERT_TRUE(ragdolls.ApplyNetPose(copy.root, moved));
    kx::RagdollInstance& in = *Instance(copy.root);
    const float y0 = in.current_positions[0].y;
    Frames(1);
    EXPECT_NEAR((in.current_positions[0].y - y0) / (2.0f - y0), 1.0f - std::exp(-0.2f), 1e-3f);

    // A replica doesn't get up by itself; a received "get_up" stands it up.
    in.options.get_up = 0.0f;
    moved["s"] = true;
    ASSERT_TRUE(ragdolls.ApplyNetPose(copy.root, moved));
    Frames(5);
    EXPECT_EQ(ragdolls.State(copy.root), kx::kRagdollLimp);
    ASSERT_TRUE(ragdolls.ReceiveEvent(scene, physics, copy.root, json{{"get_up", ""}, {"blend", std::nan("")}}));
    EXPECT_EQ(ragdolls.State(copy.root), kx::kRagdollGettingUp);
    EXPECT_FLOAT_EQ(Instance(copy.root)->get_up_blend_time, 0.6f);
}

} // namespace physics_test
