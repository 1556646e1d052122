// Hit reactions on a standing humanoid: the springs, the push into a stagger that steps the feet,
// the fall into a ragdoll, the wound hand, replicated hits and the update's guards.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "../scene/BoxEntity.h"
#include "../scene/HumanoidEntity.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/HitReactions.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"

namespace {

using kx::HitOptions;
using kx::HitReactionState;

class HitReactions : public ::testing::Test {
public:
    // The order matters: entities first, then their world transforms, then the physics level built
    // from them, then the ragdolls attached to that physics. Tests that need a new character call
    // this again.
    void SetUp() override {
        kx::GlRendererActive = false;
        kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, kx::BodyMotion::Static);
        dummy = kx::test::AddHumanoid(scene);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        ragdolls.Attach(physics);
        services.ragdolls = &ragdolls;
    }
    // Without a bone the hit lands on the chest, but the bone argument stays null, so ReactToHit
    // has to choose what bends. `local` false stands for a hit replicated from another player.
    HitReactionState Hit(glm::vec3 impulse, entt::entity bone = entt::null, HitOptions options = {},
                         bool local = true) {
        const glm::vec3 at = bone != entt::null ? World(bone) : World(dummy.chest);
        return kx::ReactToHit(services, scene, &physics, dummy.root, at, impulse, options, bone, local);
    }
    glm::vec3 World(entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
    // Frames of physics, ragdolls and reactions as the application runs them.
    bool Frames(int n, float dt = 1.0f / 60.0f) {
        bool active = false;
        for (int i = 0; i < n; ++i) {
            physics.Step(dt, scene, move);
            // Ragdoll poses have to reach the world matrices before the reactions read them, so
            // the transforms are refreshed here as well as at the end of the frame.
            if (ragdolls.Tick(scene, physics, dt)) scene.UpdateWorldTransforms();
            // The call stands left of ||. The other way round, the first active frame would
            // short-circuit all later updates.
            active = kx::UpdateHitReactions(services, scene, &physics, dt) || active;
            scene.UpdateWorldTransforms();
        }
        return active;
    }
    // The component has to exist, so a test calls this after its first hit.
    kx::HitReaction& Reaction() { return scene.registry.get<kx::HitReaction>(dummy.root); }

    // Members are destroyed in reverse order, so the ragdolls outlive the services that point to
    // them, and the physics outlives the ragdolls.
    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::Ragdolls ragdolls;
    kx::HitReactions services;
    kx::MoveIntent move;
    kx::test::Humanoid dummy;
};

TEST_F(HitReactions, AHundredStaggersAndStepsThreeHundredFalls) {
    EXPECT_EQ(Hit({100, 0, 0}), HitReactionState::Stagger);
    // The push is impulse over mass, 75 by default: 100 gives 1.33, which staggers, and the 300
    // further down gives 4, which fells.
    EXPECT_NEAR(Reaction().push.x, 100.0f / 75.0f, 1e-4f);
    EXPECT_TRUE(kx::IsStaggering(scene, dummy.root));
    EXPECT_TRUE(scene.registry.all_of<kx::Staggered>(dummy.root));
    const float x0 = World(dummy.root).x;
    EXPECT_TRUE(Frames(30));
    EXPECT_GT(World(dummy.root).x, x0 + 0.1f);   // it slid along the push
    EXPECT_GE(Reaction().step_count, 1);         // and stepped
    Frames(90);
    EXPECT_EQ(ragdolls.State(dummy.root), kx::kRagdollNone);   // still standing
    EXPECT_FALSE(kx::IsStaggering(scene, dummy.root));
    EXPECT_FALSE(scene.registry.all_of<kx::Staggered>(dummy.root));

    EXPECT_EQ(Hit({300, 0, 0}), HitReactionState::Fall);
    // The ragdoll goes limp within the hit itself; the Ragdolled component is looked for after a
    // frame has run.
    EXPECT_EQ(ragdolls.State(dummy.root), kx::kRagdollLimp);
    // A hit on a limp character only pushes the ragdoll.
    EXPECT_EQ(Hit({10, 0, 0}), HitReactionState::Fall);
    Frames(1);
    EXPECT_TRUE(scene.registry.all_of<kx::Ragdolled>(dummy.root));
}

// With the default mass, 30 gives a push of 0.4 and merely reacts. A mass of 20 turns 100 into a
// push of 5, a fall. An outcome that the options forbid drops to the next milder one.
TEST_F(HitReactions, WeakHitsAddUpAndTheOutcomeFollowsThePush) {
    const struct {
        const char* what;
        glm::vec3 impulse;
        HitOptions options;
        HitReactionState first;
    } cases[] = {
        {"a weak hit reacts", {30, 0, 0}, {}, HitReactionState::React},
        {"no stagger", {100, 0, 0}, [] { HitOptions o; o.can_stagger = false; return o; }(), HitReactionState::React},
        {"no fall", {300, 0, 0}, [] { HitOptions o; o.can_fall = false; return o; }(), HitReactionState::Stagger},
        {"a light body", {100, 0, 0}, [] { HitOptions o; o.mass = 20; return o; }(), HitReactionState::Fall},
    };
    // Pushes add up, so each case needs a new character. Clearing the registry also discards the
    // scene that the framework's own SetUp call made.
    const auto fresh = [&] {
        scene.registry.clear();
        SetUp();
    };
    for (const auto& c : cases) {
        fresh();
        EXPECT_EQ(Hit(c.impulse, entt::null, c.options), c.first) << c.what;
    }
    fresh();
    EXPECT_EQ(Hit({40, 0, 0}), HitReactionState::React);
    // One frame fades the first push from 0.53 to about 0.48. Alone either hit stays under 0.9;
    // together they reach about 1.02.
    Frames(1);
    EXPECT_EQ(Hit({40, 0, 0}), HitReactionState::Stagger);   // 0.53 e^-0.1 + 0.53 > 0.9
}

TEST_F(HitReactions, ABoneBendsAwayAndSettles) {
    const glm::quat before = scene.WorldRotation(dummy.chest);
    EXPECT_EQ(Hit({0, 0, 20}, dummy.head), HitReactionState::React);
    ASSERT_TRUE(Frames(3));
    // The dot product of equal unit rotations is 1. Below 0.99999 the chest has turned by more
    // than about half a degree.
    EXPECT_LT(glm::dot(before, scene.WorldRotation(dummy.chest)), 0.99999f);   // the chain below the head bends
    for (const auto& b : Reaction().reaction_bones) EXPECT_LE(glm::length(b.spin), 15.0f);
    Frames(120);
    // Compared exactly: after two seconds a spring has to be set to rest, not just come near zero.
    for (const auto& b : Reaction().reaction_bones) EXPECT_EQ(b.bend, glm::vec3(0.0f));
    // Negative strength bends nothing but still pushes; dt 0 does nothing.
    HitOptions weak;
    weak.strength = -1.0f;
    weak.recover = 0.05f;
    Hit({50, 0, 0}, dummy.head, weak);
    // The bones were at rest before this hit, so zero spin shows that a negative strength counts
    // as none instead of bending them the other way.
    for (const auto& b : Reaction().reaction_bones) EXPECT_EQ(b.spin, glm::vec3(0.0f));
    EXPECT_GT(Reaction().push.x, 0.0f);
    // The push from the last hit is still there, so false comes from the zero dt and not from a
    // lack of work.
    EXPECT_FALSE(kx::UpdateHitReactions(services, scene, &physics, 0.0f));
}

// Index 0 is the left side and 1 the right, so a wound on the left forearm is held by hand 1.
TEST_F(HitReactions, TheOtherHandClutchesTheWound) {
    Hit({10, 0, 0}, dummy.forearms[0]);
    kx::HitReaction& r = Reaction();
    EXPECT_EQ(r.wound_hand, 1);
    EXPECT_EQ(r.wound_bone, dummy.forearms[0]);
    EXPECT_FLOAT_EQ(r.wound_time, 3.0f);
    Frames(1);
    const kx::IkTarget& goal = scene.registry.get<kx::CharacterIK>(dummy.root).hands[1];
    EXPECT_TRUE(goal.active);
    EXPECT_EQ(goal.entity, dummy.forearms[0]);
    EXPECT_FLOAT_EQ(goal.weight, 0.85f);
    // With the frame before, 182 frames or 3.03 s. Exactly 180 could leave a rounding remainder of
    // the 3 s on the clock.
    Frames(181);
    EXPECT_FALSE(scene.registry.get<kx::CharacterIK>(dummy.root).hands[1].active);
    EXPECT_EQ(Reaction().wound_hand, -1);

    // A shin hit bends from the lowest spine bone and sets no wound.
    Hit({10, 0, 0}, dummy.shins[0]);
    EXPECT_EQ(Reaction().wound_hand, -1);
    EXPECT_NE(Reaction().reaction_bones[0].spin, glm::vec3(0.0f));
}

TEST_F(HitReactions, WithoutTheRightArmTheLeftForearmGetsNoWound) {
    scene.registry.destroy(dummy.hands[1]);
    scene.registry.destroy(dummy.forearms[1]);
    scene.registry.destroy(dummy.upper_arms[1]);
    // The joint list has to lose the destroyed bones, because a skin with a stale joint gives no
    // humanoid at all, and the test would then pass for the wrong reason.
    scene.registry.get<kx::Skin>(dummy.mesh).joints.clear();
    for (entt::entity j : dummy.joints)
        if (scene.registry.valid(j)) scene.registry.get<kx::Skin>(dummy.mesh).joints.push_back(j);
    Hit({10, 0, 0}, dummy.forearms[0]);
    EXPECT_EQ(Reaction().wound_hand, -1);
}

TEST_F(HitReactions, AReplicatedHitStepsWithoutMovingOrFalling) {
    // A record from another player: bad numbers count as zero or their default.
    const nlohmann::json record = {{"hit", {0, 1.3, 0}}, {"j", {400, 0, 0}}, {"bone", "Spine1"},
                                   {"mass", "heavy"},    {"stagger", true}};
    // At the default mass, 400 is a push of 5.3, more than the 4 that fells a character hit
    // locally. A replicated hit stops at a stagger.
    EXPECT_EQ(kx::ReactToHitJson(services, scene, &physics, dummy.root, record), HitReactionState::Stagger);
    // Two numbers for a point and four for a vector are both the wrong length. No frame has run
    // since the first record, so its stagger is still on.
    const nlohmann::json broken = {{"hit", {0, 1}}, {"j", {1, 2, 3, 4}}};
    EXPECT_EQ(kx::ReactToHitJson(services, scene, &physics, dummy.root, broken), HitReactionState::Stagger);
    HitOptions no_fall;
    no_fall.can_fall = false;
    no_fall.mass = NAN;
    EXPECT_EQ(kx::ReactToHit(services, scene, &physics, dummy.root, glm::vec3(NAN), glm::vec3(NAN), no_fall,
                             entt::null, false),
              HitReactionState::Stagger);
    // NaN plus anything is NaN, so a single bad impulse let into the push would spoil every later
    // sum.
    EXPECT_TRUE(std::isfinite(Reaction().push.x));
    EXPECT_EQ(ragdolls.State(dummy.root), kx::kRagdollNone);
}

TEST_F(HitReactions, LosingBalanceFalls) {
    // A push of 2 staggers without falling, so the ragdoll below can only come from the step
    // count, which the next update checks.
    EXPECT_EQ(Hit({150, 0, 0}), HitReactionState::Stagger);
    kx::HitReaction& r = Reaction();
    r.step_count = 7;   // a seventh step is one too many
    Frames(1);
    EXPECT_EQ(ragdolls.State(dummy.root), kx::kRagdollLimp);
    EXPECT_FALSE(kx::IsStaggering(scene, dummy.root));
}

} // namespace
