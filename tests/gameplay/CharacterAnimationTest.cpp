// Characters' locomotion clips: the choice of idle, walk, run, bands and jump from the measured
// speed and air time, the rates, teleports, one-shot actions that pause the choice, and the
// characters that graphs or motion matching drive.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../scene/AnimationFixture.h"
#include "gameplay/CharacterAnimation.h"

namespace {

using animtest::Rig;
using Path = kx::Clip::Path;

constexpr float kTol = 1e-3f;

struct Walker : Rig {
    // The component sits on the guard and the clips move the hips below it, so the character's
    // travel and its animation don't share a transform.
    entt::entity guard = Add("Guard");
    entt::entity hips = Add("Hips", guard);
    glm::vec3 position{0.0f};

    Walker() {
        for (const char* clip : {"Idle", "Walk", "Run", "Jump", "Jog"})
            AddClip(clip, {Channel(hips, Path::Translation, {0, 1}, {{0, 0, 0, 1}, {0, 1, 0, 1}})});
        // The wave lasts one second, eight frames of 1/8 s, which the test of action clips counts
        // on.
        AddClip("Wave", {Slide(hips, 1.0f, 1.0f)});
        // Jog has a clip but no role here, so it can be chosen only when a test adds it as a speed
        // band.
        kx::CharacterAnimation a;
        a.idle = "Idle";
        a.walk = "Walk";
        a.run = "Run";
        a.jump = "Jump";
        scene.registry.emplace<kx::CharacterAnimation>(guard, a);
    }

    kx::CharacterAnimation& Anim() { return scene.registry.get<kx::CharacterAnimation>(guard); }

    // One frame: the character moved by velocity·dt since the last one.
    void Frame(glm::vec3 velocity, float dt) {
        position += velocity * dt;
        // The place is written straight into the world matrix's last column, because the speed is
        // measured from how far that column moved between two updates.
        scene.registry.get<kx::WorldTransform>(guard).world[3] = glm::vec4(position, 1.0f);
        // The choice runs before the clips advance, so a clip chosen in this frame already has one
        // dt of fade and play time when the test looks.
        kx::UpdateCharacterAnimations(scene, dt);
        scene.UpdateAnimations(dt);
    }
    // Frames at a steady horizontal speed; with dt = 1/8 s the smoothed speed is the measured one.
    void Move(float speed, int frames = 3, float dt = 0.125f) {
        for (int i = 0; i < frames; ++i) Frame({speed, 0, 0}, dt);
    }

    // The playing entry of the named clip with weight toward 1, or null.
    const kx::PlayingClip* Playing(const std::string& name) const {
        // A clip that is fading out is still in the list with a target of 0. It is skipped, so
        // null means not wanted any more, not necessarily gone.
        for (const kx::PlayingClip& p : scene.playing)
            if (scene.clips[size_t(p.clip)].name == name && p.target > 0.0f) return &p;
        return nullptr;
    }
};

TEST(CharacterAnimation, SpeedChoosesTheClipAndItsRate) {
    // The rate is the speed over the clip's own speed, 1.4 for the walk and 4 for the run, held
    // within 0.5 and 2: 9 / 4 = 2.25 becomes 2. The clip nearest in speed wins, so walk and run
    // part at 2.7; a jog at 2.5 moves the borders to 1.95 and 3.25.
    struct Case {
        float speed;
        std::vector<std::pair<std::string, float>> bands;
        const char* clip;
        float rate;
    } cases[] = {
        {0.0f, {}, "Idle", 1.0f},
        {0.2f, {}, "Idle", 1.0f},
        {0.5f, {}, "Walk", 0.5f},       // the rate stays within [0.5, 2]
        {1.0f, {}, "Walk", 1.0f / 1.4f},
        {2.69f, {}, "Walk", 2.69f / 1.4f},
        {2.71f, {}, "Run", 2.71f / 4.0f},
        {9.0f, {}, "Run", 2.0f},
        {1.9f, {{"Jog", 2.5f}}, "Walk", 1.9f / 1.4f},
        {2.0f, {{"Jog", 2.5f}}, "Jog", 0.8f},
        {3.2f, {{"Jog", 2.5f}}, "Jog", 1.28f},
        {3.3f, {{"Jog", 2.5f}}, "Run", 0.825f},
        {0.2f, {{"Jog", 2.5f}}, "Idle", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " m/s with " << c.bands.size() << " bands");
        Walker w;
        for (const auto& [name, speed] : c.bands) w.Anim().bands.push_back({name, speed});
        // Three frames are run because the first has no earlier position to measure a speed from.
        w.Move(c.speed);
        EXPECT_NEAR(w.Anim().speed, c.speed, kTol);
        EXPECT_EQ(w.Anim().current, c.clip);
        const kx::PlayingClip* p = w.Playing(c.clip);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->loop);
        EXPECT_NEAR(p->speed, c.rate, kTol);
    }
}

TEST(CharacterAnimation, CrossFadesOnceAndReRatesWithoutRestarting) {
    Walker w;
    w.Move(0.0f, 2);
    ASSERT_EQ(w.Anim().current, "Idle");
    // One frame of 0.125 s is half of the 0.25 s fade, hence 0.5 for the walk coming in and for
    // the idle going out.
    w.Move(1.0f, 1);
    ASSERT_EQ(w.Anim().current, "Walk");
    EXPECT_NEAR(w.Playing("Walk")->weight, 0.5f, kTol) << "a quarter-second cross-fade";
    EXPECT_NEAR(w.scene.playing[0].weight, 0.5f, kTol) << "the idle fades out meanwhile";
    // Four more frames end the fade and let the idle drop out of the list.
    w.Move(1.0f, 4);
    const float time = w.Playing("Walk")->time;
    // At 1.4 m/s the rate becomes 1, so the frame adds exactly 0.125 s to the kept time. The fmod
    // wraps it at the clip's length of one second.
    w.Move(1.4f, 1);
    EXPECT_NEAR(w.Playing("Walk")->speed, 1.0f, kTol);
    EXPECT_NEAR(w.Playing("Walk")->time, std::fmod(time + 0.125f, 1.0f), kTol) << "re-rated, not restarted";
    // A single entry proves two things: the idle has gone, and the new rate did not start a second
    // walk.
    EXPECT_EQ(w.scene.playing.size(), 1u);
}

TEST(CharacterAnimation, FallingPlaysTheJumpClipAndTeleportsAreIgnored) {
    Walker w;
    const float dt = 1.0f / 60.0f;
    w.Frame({0, 0, 0}, dt);
    // Seven falling frames make 0.117 s and leave the idle playing; the eighth makes 0.133 s and
    // brings the jump. The wait keeps a short drop, such as a stair, from starting it.
    for (int i = 0; i < 7; ++i) w.Frame({0, -2.0f, 0}, dt);  // 0.117 s of falling
    EXPECT_EQ(w.Anim().current, "Idle");
    w.Frame({0, -2.0f, 0}, dt);
    EXPECT_EQ(w.Anim().current, "Jump");
    EXPECT_NEAR(w.Playing("Jump")->speed, 1.0f, kTol);
    w.Frame({0, 0, 0}, dt);
    EXPECT_EQ(w.Anim().air_time, 0.0f) << "landing resets the air time at once";
    EXPECT_EQ(w.Anim().current, "Idle");

    // 100 m in one frame changes neither the speed nor the clip.
    Walker t;
    t.Move(1.0f);
    ASSERT_EQ(t.Anim().current, "Walk");
    // 800 m/s for 0.125 s is a jump of 100 m. The frame is left out of the speed, but its position
    // is stored; otherwise the next ordinary frame would measure the same jump again.
    t.Frame({800.0f, 0, 0}, 0.125f);
    EXPECT_EQ(t.Anim().current, "Walk");
    EXPECT_NEAR(t.Anim().speed, 1.0f, kTol);
    EXPECT_EQ(t.Anim().last_position, t.position) << "the new place is taken over";
    t.Move(1.0f, 1);
    EXPECT_EQ(t.Anim().current, "Walk");
}

TEST(CharacterAnimation, AnActionClipPausesTheChoiceUntilItEnds) {
    Walker w;
    w.Move(1.0f);
    ASSERT_TRUE(w.Play("Wave", w.guard, false));
    // The choice forgets its current clip while the action plays. That empty name is what makes
    // the walk start anew afterwards, instead of being taken as still playing.
    w.Move(1.0f, 1);
    EXPECT_TRUE(w.Anim().current.empty());
    EXPECT_EQ(w.Playing("Walk"), nullptr) << "the action cut the walk and nothing restarts it";
    // With the frame above, eight frames of 1/8 s bring the wave to its end at 1 s. The walk
    // returns on the frame after that.
    w.Move(1.0f, 7);  // the wave reaches its end
    EXPECT_EQ(w.Playing("Walk"), nullptr);
    w.Move(1.0f, 1);
    EXPECT_EQ(w.Anim().current, "Walk");
    EXPECT_NEAR(w.Playing("Walk")->weight, 0.5f, kTol) << "the walk fades back in over 0.25 s";
}

TEST(CharacterAnimation, GraphsMotionMatchingAndManualCharactersAreLeftAlone) {
    struct Case {
        const char* what;
        bool graph, graphEnabled, matcher, matcherEnabled, autoAnimate;
        // The flag "measured" says whether the speed is followed, and "animated" whether a clip is
        // started. With auto off the two differ: the speed stays available to others though no
        // clip plays.
        bool measured, animated;
    } cases[] = {
        {"an enabled graph", true, true, false, false, true, false, false},
        {"a disabled graph", true, false, false, false, true, true, true},
        {"enabled motion matching", false, false, true, true, true, false, false},
        {"disabled motion matching", false, false, true, false, true, true, true},
        {"auto off", false, false, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walker w;
        if (c.graph) w.scene.registry.emplace<kx::AnimGraph>(w.guard).enabled = c.graphEnabled;
        if (c.matcher) w.scene.registry.emplace<kx::MotionMatcher>(w.guard).enabled = c.matcherEnabled;
        w.Anim().auto_animate = c.autoAnimate;
        w.Move(2.0f);
        // Having a stored position is the sign that the character was measured; one driven by an
        // enabled graph or matcher is skipped before that, and its speed stays 0.
        EXPECT_EQ(w.Anim().has_position, c.measured);
        EXPECT_NEAR(w.Anim().speed, c.measured ? 2.0f : 0.0f, kTol);
        EXPECT_EQ(w.scene.playing.empty(), !c.animated);
    }

    // A clip name the character's model lacks is tried again every frame; a zero step does nothing.
    Walker w;
    w.Anim().idle = "Missing";
    w.Move(0.0f, 2);
    // The name stays empty when the clip isn't found, so the next frame makes the choice again and
    // can succeed once a clip of that name exists.
    EXPECT_TRUE(w.Anim().current.empty());
    EXPECT_TRUE(w.scene.playing.empty());
    // The character is moved but the step is zero, so no speed can be worked out. The old position
    // has to stay, or the 5 m would be lost to the next real frame.
    w.scene.registry.get<kx::WorldTransform>(w.guard).world[3] = glm::vec4(5, 0, 0, 1);
    kx::UpdateCharacterAnimations(w.scene, 0.0f);
    EXPECT_EQ(w.Anim().last_position, glm::vec3(0.0f));
}

} // namespace
