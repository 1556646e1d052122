// Montages: blend-in and blend-out weights and the end record, interruption by a newer montage
// and by a stop, masks by object name, overriding the blended pose, events, and the ends of
// montages that play backwards or whose character died.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnimationFixture.h"
#include "scene/components/Render.h"

namespace {

using animtest::Rig;
using animtest::Turn;
using Path = kx::Clip::Path;

constexpr float kTol = 1e-4f;

// A character: Hero > Spine > UpperArm > Forearm > Hand, with one clip that moves every bone.
struct Character : Rig {
    entt::entity hero = Add("Hero");
    entt::entity spine = Add("Spine", hero);
    entt::entity upperArm = Add("UpperArm", spine);
    entt::entity forearm = Add("Forearm", upperArm);
    entt::entity hand = Add("Hand", forearm);

    Character() {
        std::vector<kx::Clip::Channel> channels;
        for (entt::entity bone : {spine, upperArm, forearm, hand})
            channels.push_back(Channel(bone, Path::Translation, {0, 1}, {{4, 0, 0, 1}, {4, 0, 0, 1}}));
        channels.push_back(Weights(hand, {0, 1}, 1, {1, 1}));
        AddClip("Wave", std::move(channels), {{0.5f, "half"}, {1.0f, "done"}});
        AddClip("Nod", {Channel(spine, Path::Rotation, {0, 1}, {Turn(90), Turn(90)})});
    }

    std::int32_t Montage(const std::string& clip, float blendIn = 0.15f, float blendOut = 0.2f, float speed = 1.0f,
                         float start = 0.0f) {
        kx::MontageOptions o;
        o.blend_in = blendIn;
        o.blend_out = blendOut;
        o.speed = speed;
        o.start = start;
        return scene.PlayMontage(hero, clip, o);
    }
};

TEST(Montages, BlendInFullWeightBlendOutAndEnd) {
    Character c;
    ASSERT_EQ(c.Montage("Wave"), 1);
    struct Step {
        float dt;
        float weight;
    } steps[] = {{0.075f, 0.5f}, {0.075f, 1.0f}, {0.4f, 1.0f}, {0.25f, 1.0f}, {0.1f, 0.5f}};
    float time = 0.0f;
    for (const Step& s : steps) {
        time += s.dt;
        SCOPED_TRACE(time);
        c.T(c.spine).position.x = 0.0f;  // the pose the clips left this frame
        c.scene.UpdateMontages(s.dt);
        ASSERT_EQ(c.scene.montages.size(), 1u);
        EXPECT_NEAR(c.scene.montages[0].weight, s.weight, kTol);
        EXPECT_NEAR(c.T(c.spine).position.x, 4.0f * s.weight, kTol) << "the bone moves by the weight";
    }
    EXPECT_TRUE(c.scene.montage_ends.empty());
    c.scene.UpdateMontages(0.1f);
    EXPECT_TRUE(c.scene.montages.empty());
    ASSERT_EQ(c.scene.montage_ends.size(), 1u);
    EXPECT_EQ(c.scene.montage_ends[0].entity, c.hero);
    EXPECT_EQ(c.scene.montage_ends[0].clip, "Wave");
    EXPECT_FALSE(c.scene.montage_ends[0].interrupted);
    // Its events went to the character it was started on, in order; morph weights were never touched.
    ASSERT_EQ(c.scene.anim_events.size(), 2u);
    EXPECT_EQ(c.scene.anim_events[0].event, "half");
    EXPECT_EQ(c.scene.anim_events[1].event, "done");
    EXPECT_EQ(c.scene.anim_events[0].entity, c.hero);
    EXPECT_EQ(c.scene.registry.try_get<kx::MorphWeights>(c.hand), nullptr);
}

TEST(Montages, ANewerMontageOrAStopInterrupts) {
    Character c;
    const auto first = c.Montage("Wave");
    c.scene.UpdateMontages(0.3f);
    const auto second = c.Montage("Nod", 0.2f);
    EXPECT_EQ(second, 2);
    ASSERT_NE(c.scene.FindMontage(c.hand), nullptr) << "a bone of the character finds it too";
    EXPECT_EQ(c.scene.FindMontage(c.hero)->id, std::uint32_t(second));
    c.scene.UpdateMontages(0.1f);
    EXPECT_NEAR(c.scene.montages[0].weight, 0.5f, kTol) << "the first blends out over the second's blend-in";
    EXPECT_NEAR(c.scene.montages[1].weight, 0.5f, kTol);
    c.scene.UpdateMontages(0.1f);
    ASSERT_EQ(c.scene.montages.size(), 1u);
    EXPECT_EQ(c.scene.montages[0].id, std::uint32_t(second));
    ASSERT_EQ(c.scene.montage_ends.size(), 1u);
    EXPECT_TRUE(c.scene.montage_ends[0].interrupted);
    (void)first;

    // A stop with no blend-out ends it in the next update, interrupted.
    c.scene.StopMontage(c.hero, 0.0f);
    EXPECT_EQ(c.scene.FindMontage(c.hero), nullptr);
    c.scene.UpdateMontages(1.0f / 60.0f);
    EXPECT_TRUE(c.scene.montages.empty());
    ASSERT_EQ(c.scene.montage_ends.size(), 2u);
    EXPECT_EQ(c.scene.montage_ends[1].clip, "Nod");
    EXPECT_TRUE(c.scene.montage_ends[1].interrupted);

    // Montages on an unrelated character play on.
    const auto stranger = c.Add("Stranger");
    c.AddClip("Wave", {Rig::Channel(stranger, Path::Translation, {0, 1}, {{1, 0, 0, 1}, {1, 0, 0, 1}})});
    kx::MontageOptions o;
    EXPECT_GT(c.scene.PlayMontage(stranger, "Wave", o), 0);
    c.Montage("Wave");
    EXPECT_FALSE(c.scene.montages[0].stopping);
    EXPECT_EQ(c.scene.PlayMontage(c.hero, "Missing", o), 0);
}

TEST(Montages, MasksCoverNamedObjectsAndTheirChildren) {
    struct Case {
        std::vector<std::string> mask;
        bool children;
        std::vector<bool> covered;  // spine, upper arm, forearm, hand, hand's weights
    } cases[] = {
        {{}, true, {true, true, true, true, true}},
        {{"UpperArm"}, true, {false, true, true, true, true}},
        {{"UpperArm"}, false, {false, true, false, false, false}},
        {{"Hand", "Spine"}, false, {true, false, false, true, true}},
        {{"Nobody"}, true, {false, false, false, false, false}},
        {{"Hero"}, true, {true, true, true, true, true}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.mask.size() << " names, children " << k.children);
        Character c;
        kx::MontageOptions o;
        o.mask = k.mask;
        o.children = k.children;
        ASSERT_GT(c.scene.PlayMontage(c.hero, "Wave", o), 0);
        EXPECT_EQ(c.scene.montages[0].mask, k.covered);
    }
    // The walk up stops at the montage's own entity: a name above it covers nothing.
    for (const char* name : {"Hero", "UpperArm"}) {
        SCOPED_TRACE(name);
        Character c;
        c.AddClip("Reach", {Rig::Slide(c.forearm, 1, 1), Rig::Slide(c.hand, 1, 1)});
        kx::MontageOptions o;
        o.mask = {name};
        ASSERT_GT(c.scene.PlayMontage(c.upperArm, "Reach", o), 0);
        EXPECT_EQ(c.scene.montages[0].mask, std::vector<bool>(2, std::string(name) == "UpperArm"));
    }
}

TEST(Montages, FullWeightReplacesThePoseOfTheCoveredBones) {
    Character c;
    c.T(c.spine).position.x = -7.0f;  // whatever clips or graphs wrote this frame
    c.T(c.spine).rotation = glm::angleAxis(glm::radians(-60.0f), glm::vec3(1, 0, 0));
    c.Montage("Nod", 0.0f, 0.0f);
    c.scene.UpdateMontages(0.5f);
    EXPECT_NEAR(std::abs(glm::dot(animtest::AsVec4(c.T(c.spine).rotation), Turn(90))), 1.0f, kTol);
    EXPECT_EQ(c.T(c.spine).position.x, -7.0f) << "the clip has no translation for it";
}

TEST(Montages, BackwardMontagesEndAtTheStartAndDeadCharactersVanish) {
    Character c;
    c.Montage("Wave", 0.0f, 0.0f, -1.0f, 1.0f);
    c.scene.UpdateMontages(0.6f);
    ASSERT_EQ(c.scene.montages.size(), 1u);
    EXPECT_NEAR(c.scene.montages[0].time, 0.4f, kTol);
    c.scene.UpdateMontages(0.6f);
    EXPECT_TRUE(c.scene.montages.empty());
    ASSERT_EQ(c.scene.montage_ends.size(), 1u);
    EXPECT_FALSE(c.scene.montage_ends[0].interrupted);
    EXPECT_TRUE(c.scene.anim_events.empty()) << "no events while playing backwards";

    // The start is clamped into the clip; a montage whose character died leaves no record.
    c.Montage("Wave", 0.15f, 0.2f, 1.0f, 5.0f);
    EXPECT_FLOAT_EQ(c.scene.montages[0].time, 1.0f);
    c.scene.montages[0].time = 0.5f;
    c.scene.registry.destroy(c.hero);
    c.scene.UpdateMontages(0.1f);
    EXPECT_TRUE(c.scene.montages.empty());
    EXPECT_EQ(c.scene.montage_ends.size(), 1u);
}

} // namespace
