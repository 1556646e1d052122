// Horses' gaits: the weights around the speed, one shared cycle for every gait clip, the stand
// clip filling in while the horse is still, and the children leaned and put back.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../scene/AnimationFixture.h"
#include "gameplay/GaitAnimation.h"

namespace {

using animtest::Rig;
using Path = kx::Clip::Path;

TEST(GaitWeights, BlendTwoGaitsAroundTheSpeed) {
    const std::vector<float> speeds{1.7f, 4.0f, 9.0f};
    struct Case {
        float s, speed;
        std::vector<float> weights;
    };
    const Case cases[] = {
        {2.85f, 2.85f, {0.5f, 0.5f, 0.0f}},
        {2.4f, 2.4f, {1.0f, 0.0f, 0.0f}},
        {12.0f, 12.0f, {0.0f, 0.0f, 1.0f}},
        {2.0f, -2.0f, {1.0f, 0.0f, 0.0f}},   // backing up: the slowest gait
        {0.06f, 0.06f, {0.0f, 0.0f, 0.0f}},  // too slow to show any gait
    };
    for (const Case& c : cases) {
        const std::vector<float> w = kx::GaitWeights(c.s, c.speed, speeds);
        SCOPED_TRACE(c.s);
        for (std::size_t j = 0; j < speeds.size(); ++j) EXPECT_NEAR(w[j], c.weights[j], 1e-4f);
    }
    const float slow = kx::GaitWeights(0.2f, 0.2f, speeds)[0];
    EXPECT_GT(slow, 0.0f);
    EXPECT_LT(slow, 1.0f);
}

struct Horse : Rig {
    entt::entity horse = Add("Horse");
    entt::entity legs = Add("Legs", horse);
    entt::entity saddle = Add("Saddle", horse, {0, 1.5f, 0});

    Horse() {
        for (const char* clip : {"Walk", "Trot", "Stand"})
            AddClip(clip, {Channel(legs, Path::Translation, {0, 1}, {{0, 0, 0, 1}, {0, 1, 0, 1}})});
        kx::GaitAnimation g;
        g.gaits = {"Walk", "Trot"};
        g.speeds = {1.7f, 4.0f};
        g.speeds2 = {1.7f, 4.0f};
        g.stand = "Stand";
        scene.registry.emplace<kx::GaitAnimation>(horse, g);
        scene.UpdateWorldTransforms();
    }
    kx::GaitAnimation& G() { return scene.registry.get<kx::GaitAnimation>(horse); }
    const kx::PlayingClip* Entry(std::int32_t clip) {
        for (const kx::PlayingClip& p : scene.playing)
            if (p.clip == clip) return &p;
        return nullptr;
    }
    // Frames of 1/60 s with the physics step commanding `speed` and `pitch`.
    void Command(int frames, float speed, float pitch = 0.0f) {
        for (int i = 0; i < frames; ++i) {
            G().commanded_speed = speed;
            G().since_command = 0.0f;
            G().command_pitch = pitch;
            kx::UpdateGaitAnimations(scene, 1.0f / 60.0f);
        }
    }
};

TEST(GaitAnimation, GaitsShareOnePhaseAndTheStandFillsIn) {
    Horse h;
    h.Command(240, 2.85f);
    ASSERT_NE(h.Entry(0), nullptr);
    ASSERT_NE(h.Entry(1), nullptr);
    EXPECT_NEAR(h.Entry(0)->weight, 0.5f, 0.01f);
    EXPECT_NEAR(h.Entry(1)->weight, 0.5f, 0.01f);
    EXPECT_EQ(h.Entry(0)->speed, 0.0f);   // the clips follow the shared phase, not their own clock
    EXPECT_FLOAT_EQ(h.Entry(0)->time, h.Entry(1)->time);
    EXPECT_FLOAT_EQ(h.Entry(0)->time, h.G().phase);
    EXPECT_EQ(h.Entry(2) ? h.Entry(2)->weight : 0.0f, 0.0f);
    EXPECT_EQ(h.G().dominant, 0);

    h.Command(240, 0.2f);
    EXPECT_GT(h.Entry(0)->weight, 0.0f);
    EXPECT_LT(h.Entry(0)->weight, 1.0f);
    ASSERT_NE(h.Entry(2), nullptr);
    EXPECT_NEAR(h.Entry(0)->weight + h.Entry(2)->weight, 1.0f, 0.01f);
    EXPECT_EQ(h.G().dominant, -1);   // too faint to dominate
}

TEST(GaitAnimation, AMissingClipKeepsItsShareATeleportIsSkippedAndTheStandYieldsToAScriptClip) {
    Horse h;
    h.G().gaits = {"Walk", "Canter"};   // no clip is called Canter
    h.Command(240, 2.85f);
    ASSERT_EQ(h.G().gait_clips.size(), 2u);
    EXPECT_EQ(h.G().gait_clips[1], -1);
    ASSERT_NE(h.Entry(0), nullptr);
    EXPECT_NEAR(h.Entry(0)->weight, 0.5f, 0.01f);   // the missing gait still takes its half

    // A jump of 100 m between two frames moves nothing on.
    const float phase = h.G().phase, speed = h.G().speed;
    h.T(h.horse).position.x += 100.0f;
    h.scene.UpdateWorldTransforms();
    h.Command(1, 2.85f);
    EXPECT_EQ(h.G().phase, phase);
    EXPECT_EQ(h.G().speed, speed);

    // Standing still the stand clip shows, until a script plays a clip of its own on the horse.
    h.Command(240, 0.0f);
    ASSERT_NE(h.Entry(2), nullptr);
    EXPECT_NEAR(h.Entry(2)->weight, 1.0f, 1e-3f);
    h.AddClip("Rear", {Rig::Channel(h.legs, Path::Translation, {0, 1}, {{0, 0, 0, 1}, {0, 2, 0, 1}})});
    ASSERT_TRUE(h.Play("Rear", h.horse));
    h.Command(1, 0.0f);
    EXPECT_EQ(h.Entry(2)->weight, 0.0f);
}

TEST(GaitAnimation, PitchLeansTheChildrenAndSlowsTheCycle) {
    Horse h;
    h.Command(120, 3.0f, 1.0f);
    const float phase = h.G().phase;
    h.Command(1, 3.0f, 1.0f);
    const float pitched_step = std::fmod(h.G().phase - phase + 1.0f, 1.0f);
    EXPECT_NEAR(h.G().pitch, 0.226893f, 0.01f);
    EXPECT_NE(h.T(h.saddle).rotation, glm::quat(1, 0, 0, 0));
    h.Command(1, 3.0f, 0.0f);
    const float before = h.G().phase;
    h.Command(1, 3.0f, 0.0f);
    const float level_step = std::fmod(h.G().phase - before + 1.0f, 1.0f);
    EXPECT_NEAR(pitched_step / level_step, 0.3f, 0.05f);
    // Once the pitch dies away the children are back at rest.
    h.Command(240, 3.0f, 0.0f);
    EXPECT_EQ(h.T(h.saddle).rotation, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(h.T(h.saddle).position, glm::vec3(0, 1.5f, 0));
}

TEST(GaitAnimation, TurningOnTheSpotWalksBackingRunsBackwardsAndTurnsBankAtMost12Degrees) {
    // Turning at 1 rad/s without moving: the walk plays.
    Horse h;
    float yaw = 0.0f;
    auto turn = [&](int frames, float rate, float speed) {
        for (int i = 0; i < frames; ++i) {
            yaw += rate / 60.0f;
            h.T(h.horse).rotation = glm::angleAxis(yaw, glm::vec3(0, 1, 0));
            h.scene.UpdateWorldTransforms();
            h.Command(1, speed);
        }
    };
    turn(120, 1.0f, 0.0f);
    ASSERT_NE(h.Entry(0), nullptr);
    EXPECT_NEAR(h.Entry(0)->weight, 1.0f, 0.05f);
    EXPECT_NEAR(h.G().roll, 0.0f, 1e-3f);   // no speed, no bank

    // At 8 m/s turning at 0.5 rad/s the bank would be 22 degrees: it stops at 12.
    turn(240, 0.5f, 8.0f);
    EXPECT_NEAR(std::fabs(h.G().roll), 0.20944f, 0.005f);

    // Backing up plays the walk with the phase running backwards.
    Horse back;
    back.Command(120, -1.5f);
    const float before = back.G().phase;
    back.Command(1, -1.5f);
    EXPECT_NEAR(back.Entry(0)->weight, 1.0f, 1e-3f);
    EXPECT_GT(std::fmod(back.G().phase - before + 1.0f, 1.0f), 0.5f);   // a small step back, not forward
}

} // namespace
