// The camera rig: its entries and ids, the blend lookup and curves, which camera is live by
// priority and state, switches that blend or cut, the shake of noise and impulses, overrides and
// the camera it writes.
#include "gameplay/CameraRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scene/Camera.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// A fixed camera that keeps its own angles (pitch 0, the yaw given).
VirtualCamera Fixed(glm::vec3 at, float yaw, int32_t priority = 10, const std::string& name = "") {
    // With a fixed body and kept aim, the pose the rig should produce is exactly the position and
    // yaw passed in, so tests can compare the camera with plain numbers. The priority of 10 leaves
    // room for a later camera at 20 or 30 to take over.
    VirtualCamera c;
    c.name = name;
    c.body = CameraBody::Fixed;
    c.aim = CameraAim::Keep;
    c.position = at;
    c.angles = glm::vec3(0.0f, yaw, 0.0f);
    c.priority = priority;
    return c;
}

// Googletest builds a fresh fixture for each test, so ids count from 1 and the clock from 0 every
// time; a camera added first has id 1.
class Rig : public ::testing::Test {
protected:
    // One frame of `dt` with the player looking along the camera's current angles.
    bool Step(float dt, bool overridden = false, float shake_scale = 1.0f) {
        // The camera's own yaw and pitch go back in as the player's look, so whatever the rig
        // wrote last frame, shake included, is the look angle of the next one.
        return rig.Update(scene, nullptr, camera, dt, 16.0f / 9.0f, overridden, camera.yaw, camera.pitch, shake_scale);
    }
    // The rig's first camera arrives at once.
    void CutTo(const VirtualCamera& c) {
        // The cut style holds for this one step and the default blend is then put back whole. A
        // test that wants its own default_blend must therefore set it after calling CutTo, or it
        // is overwritten.
        rig.default_blend.style = "cut";
        rig.Add(c);
        Step(1.0f / 60.0f);
        rig.default_blend = CameraBlend{};
    }

    Scene scene;
    Camera camera;
    CameraRig rig;
};

TEST_F(Rig, IdsStartAtOneAndAreNeverUsedAgainAndClearKeepsWhatItShould) {
    EXPECT_EQ(rig.Add(Fixed({}, 0)), 1);
    EXPECT_EQ(rig.Add(Fixed({}, 0)), 2);
    EXPECT_EQ(rig.entries[1].sequence, 2);
    // Removing id 1 shifts the remaining entry down, so index 0 now holds id 2: an index is not an
    // id.
    rig.Remove(1);
    ASSERT_EQ(rig.entries.size(), 1u);
    EXPECT_EQ(rig.entries[0].id, 2);

    // Values unlike the defaults go into both kinds of state, those Clear empties and those it
    // keeps, so the checks below can tell the two apart.
    rig.default_blend.time = 2.0f;
    rig.app_state = "driving";
    rig.script_state = "cutscene";
    rig.blend_map[{"a", "b"}] = CameraBlend{"linear", 1.0f, {}};
    rig.impulses.push_back(CameraImpulse{});
    // This step makes a camera live and moves the clock to 0.5; without it live_id would be 0
    // before Clear and the checks would prove nothing.
    Step(0.5f);
    rig.Clear();
    EXPECT_TRUE(rig.entries.empty() && rig.impulses.empty() && rig.blend_map.empty() && rig.script_state.empty());
    EXPECT_EQ(rig.live_id, 0);
    EXPECT_EQ(rig.published.live_id, 0);
    EXPECT_FLOAT_EQ(rig.blend_progress, 1.0f);
    EXPECT_FLOAT_EQ(rig.default_blend.time, 2.0f);
    EXPECT_EQ(rig.app_state, "driving");
    EXPECT_FLOAT_EQ(rig.clock, 0.5f);
    // The id counter outlives Clear: 1 and 2 were given out, so the next is 3 although the list is
    // empty. An id held from before can't come to mean a new camera.
    EXPECT_EQ(rig.Add(Fixed({}, 0)), 3);
}

TEST_F(Rig, ABlendIsLookedUpByPairThenByEitherWildcardThenTheDefault) {
    // The subscript creates the entry with default time and samples, and the style serves as a
    // label. The pair a to b matches all three entries and must give the exact one; c to d matches
    // none and gets "ease", the default blend's style.
    rig.blend_map[{"a", "b"}].style = "ab";
    rig.blend_map[{"*", "b"}].style = "any-b";
    rig.blend_map[{"a", "*"}].style = "a-any";
    const struct {
        const char* from;
        const char* to;
        const char* style;
    } cases[] = {{"a", "b", "ab"}, {"c", "b", "any-b"}, {"a", "c", "a-any"}, {"c", "d", "ease"}};
    for (const auto& c : cases) EXPECT_EQ(rig.BlendFor(c.from, c.to).style, c.style) << c.from << " to " << c.to;
}

TEST_F(Rig, TheFiveCurves) {
    // Worked values: ease_in at 0.5 is 0.5 squared, ease_out is 1 minus that. Smoothstep at 0.25
    // is 3 * 0.0625 - 2 * 0.015625 = 0.15625. Custom samples lie evenly over the progress, so 0,
    // 1, 0 at 0.25 is half-way up to the middle sample, and at 1 it is the last sample, 0, not a
    // forced 1.
    const struct {
        CameraBlend blend;
        float t;
        float w;
    } cases[] = {
        {{"linear", 1.0f, {}}, 0.25f, 0.25f},
        {{"ease_in", 1.0f, {}}, 0.5f, 0.25f},
        {{"ease_out", 1.0f, {}}, 0.5f, 0.75f},
        {{"ease", 1.0f, {}}, 0.5f, 0.5f},
        {{"ease", 1.0f, {}}, 0.25f, 0.15625f},
        {{"custom", 1.0f, {0.0f, 1.0f, 0.0f}}, 0.25f, 0.5f},
        {{"custom", 1.0f, {0.0f, 1.0f, 0.0f}}, 1.0f, 0.0f},
        {{"custom", 1.0f, {1.0f}}, 0.5f, 0.5f},   // one sample: smoothstep
        {{"anything", 1.0f, {}}, 2.0f, 1.0f},     // progress clamped
    };
    for (const auto& c : cases) EXPECT_NEAR(BlendCurve(c.blend, c.t), c.w, 1e-6f) << c.blend.style << " " << c.t;
}

TEST_F(Rig, TheLiveCameraIsTheHighestPriorityOfItsStateAndTheLaterOfEqualOnes) {
    const int32_t a = rig.Add(Fixed({1, 0, 0}, 0));
    const int32_t b = rig.Add(Fixed({2, 0, 0}, 0));
    const int32_t driving = rig.Add(Fixed({3, 0, 0}, 0, 50));
    // The camera just added is at the back, which is how its state gets set. With priority 50 it
    // would win at once if the state did not keep it out while app_state is empty.
    rig.entries.back().state = "driving";
    const int32_t cutscene = rig.Add(Fixed({4, 0, 0}, 0, 40));
    rig.entries.back().state = "cutscene";
    Step(0.1f);
    EXPECT_EQ(rig.live_id, b) << "equal priorities: the later";
    rig.FindById(b)->enabled = false;
    Step(0.1f);
    EXPECT_EQ(rig.live_id, a);
    rig.app_state = "driving";
    Step(0.1f);
    EXPECT_EQ(rig.live_id, driving);
    // The script's state replaces the app's instead of joining it: the cutscene camera wins with
    // 40 although the driving one has 50 and app_state still says "driving".
    rig.script_state = "cutscene";
    Step(0.1f);
    EXPECT_EQ(rig.live_id, cutscene) << "the script's state wins";
    EXPECT_EQ(rig.published.live_state, "cutscene");
    // No enabled camera has the script's state now, yet the rig does not fall back to the app's
    // state. The driving camera stays out, b is disabled, and a is what is left.
    rig.FindById(cutscene)->state = "other";
    Step(0.1f);
    EXPECT_EQ(rig.live_id, a) << "only the script's state and state-less cameras";
    // The one not live and not warm is cold again.
    EXPECT_FALSE(rig.FindById(driving)->warm);
    EXPECT_FLOAT_EQ(rig.FindById(driving)->cur_distance, -1.0f);
}

TEST_F(Rig, ASwitchBlendsOverItsTimeBySmoothstepAndACutArrivesAtOnce) {
    CutTo(Fixed({0, 0, 0}, 0));
    EXPECT_TRUE(camera.cut) << "the first camera's cut";
    // The test clears the flag itself, so the check after the next step shows that a blend does
    // not raise it.
    camera.cut = false;
    rig.Add(Fixed({10, 0, 0}, 0, 20));
    // The default blend lasts 0.6 s, so 0.3 s is progress 0.5 and smoothstep gives 0.5: x = 5. The
    // next 0.15 s makes progress 0.75, weight 0.84375 and x about 8.44; the last 0.15 s completes
    // it.
    Step(0.3f);
    EXPECT_NEAR(camera.position.x, 5.0f, 1e-4f) << "half-way by smoothstep after half the time";
    EXPECT_NEAR(rig.published.blend_progress, 0.5f, 1e-6f);
    EXPECT_EQ(rig.published.from_id, 1);
    EXPECT_FALSE(camera.cut);
    Step(0.15f);
    EXPECT_NEAR(camera.position.x, 10.0f * BlendCurve(CameraBlend{}, 0.75f), 1e-4f);
    Step(0.15f);
    EXPECT_NEAR(camera.position.x, 10.0f, 1e-5f);
    EXPECT_FLOAT_EQ(rig.blend_progress, 1.0f);

    // The style alone decides a cut: the time of 0.6 s has no effect here. The camera being left
    // has an empty name, which the "*" side matches.
    rig.blend_map[{"*", "third"}] = CameraBlend{"cut", 0.6f, {}};
    rig.Add(Fixed({-5, 0, 0}, 0, 30, "third"));
    Step(0.01f);
    EXPECT_EQ(camera.position.x, -5.0f);
    EXPECT_TRUE(camera.cut);
}

TEST_F(Rig, AYawBlendTakesTheShortWayRound) {
    // From 170 to -170 is 20 degrees through 180 but 340 the other way. A plain mix of the two
    // numbers would pass through 0 at half-way; the short way gives 180, then 185 at three
    // quarters.
    CutTo(Fixed({0, 0, 0}, 170.0f));
    rig.default_blend.style = "linear";
    rig.default_blend.time = 1.0f;
    rig.Add(Fixed({0, 0, 0}, -170.0f, 20));
    Step(0.5f);
    EXPECT_NEAR(std::remainder(camera.yaw, 360.0f), 180.0f, 1e-3f) << camera.yaw;
    Step(0.25f);
    // Subtracting 185 before folding into -180 to 180 accepts 185 and -175 alike, as they are the
    // same heading.
    EXPECT_NEAR(std::remainder(camera.yaw - 185.0f, 360.0f), 0.0f, 1e-3f) << camera.yaw;
}

TEST_F(Rig, AnImpulseShakesByTheSquareOfItsFadeAndGoesWhenItHasLasted) {
    CutTo(Fixed({0, 0, 0}, 0));
    CameraImpulse impulse;
    impulse.strength = 1.0f;
    impulse.duration = 0.5f;
    rig.impulses.push_back(impulse);
    // After 0.25 s of 0.5 s the fade is 0.5, squared 0.25, so the published shake is 1 * 0.25 *
    // 2.5 = 0.625. The second step reaches the full duration, and the impulse is dropped within
    // that same update.
    Step(0.25f);
    EXPECT_NEAR(rig.published.shake, 1.0f * 0.25f * 2.5f, 1e-5f) << "half-way: a quarter (fade squared) of 2.5";
    Step(0.25f);
    EXPECT_TRUE(rig.impulses.empty());
    EXPECT_FLOAT_EQ(rig.published.shake, 0.0f);

    // A positional one fades with distance: half the radius away, half as strong.
    impulse.positional = true;
    // The camera sits at the origin, 10 m away within a radius of 20, so the strength is 1 - 10/20
    // = 0.5 and the shake 0.3125.
    impulse.position = glm::vec3(10.0f, 0.0f, 0.0f);
    impulse.radius = 20.0f;
    rig.impulses.push_back(impulse);
    Step(0.25f);
    EXPECT_NEAR(rig.published.shake, 0.5f * 0.25f * 2.5f, 1e-5f);
}

TEST_F(Rig, ShakeScaleZeroShakesNothingAndReportsNoShake) {
    VirtualCamera noisy = Fixed({0, 0, 0}, 0);
    noisy.noise = 5.0f;
    CutTo(noisy);
    // Both sources of shake, the camera's noise and an impulse, are present, so a scale of 0 has
    // to silence the two of them. The comparisons are exact: not even a tiny angle may be left.
    rig.impulses.push_back(CameraImpulse{});
    Step(0.1f, false, 0.0f);
    EXPECT_EQ(camera.pitch, 0.0f);
    EXPECT_EQ(camera.yaw, 0.0f);
    EXPECT_EQ(camera.roll, 0.0f);
    EXPECT_EQ(rig.published.shake, 0.0f);
    Step(0.1f, false, 1.0f);
    EXPECT_GT(rig.published.shake, 5.0f);
    EXPECT_NE(camera.pitch, 0.0f);
    EXPECT_EQ(rig.last_output.pitch, 0.0f) << "the output kept is without shake";
}

TEST_F(Rig, ThePitchNeverLeavesItsLimitsHoweverStrongTheShake) {
    VirtualCamera wild = Fixed({0, 0, 0}, 0);
    // A base pitch of 80 leaves 9.5 degrees to the limit, and a new strong impulse is added on
    // each of the 200 frames, so the shaken sum has to be limited and not just the camera's own
    // angle.
    wild.angles.x = 80.0f;
    wild.noise = 400.0f;
    CutTo(wild);
    for (int i = 0; i < 200; ++i) {
        CameraImpulse kick;
        kick.strength = 100.0f;
        rig.impulses.push_back(kick);
        Step(1.0f / 60.0f);
        ASSERT_LE(std::fabs(camera.pitch), 89.5f) << i;
    }
}

TEST_F(Rig, AfterAnOverrideTheRigBlendsFromTheOverriddenPoseWithTheWildcardBlend) {
    CutTo(Fixed({0, 0, 0}, 0, 10, "a"));
    rig.blend_map[{"*", "*"}] = CameraBlend{"linear", 1.0f, {}};
    // This entry fits the camera being returned to by name. Were it chosen, z would be 0 at once
    // instead of 4.
    rig.blend_map[{"*", "a"}] = CameraBlend{"cut", 0.0f, {}};   // not the one an override ends with
    camera.position = glm::vec3(0.0f, 0.0f, 8.0f);
    // The false result says the rig wrote nothing to the camera, but the step still matters: it
    // lets the rig see the pose it will blend from.
    EXPECT_FALSE(Step(0.1f, true));
    EXPECT_EQ(camera.position, glm::vec3(0.0f, 0.0f, 8.0f)) << "untouched while overridden";
    EXPECT_TRUE(rig.published.overridden);
    // Half of a one-second linear blend from z = 8 to z = 0 gives 4. The from_id of -1 marks a
    // blend that starts at a pose and not at a camera.
    EXPECT_TRUE(Step(0.5f));
    EXPECT_FALSE(rig.published.overridden);
    EXPECT_EQ(rig.published.from_id, -1);
    EXPECT_NEAR(camera.position.z, 4.0f, 1e-5f) << "half-way, linearly, from where the override left it";
    // Without a ("*", "*") pair the default blend: smoothstep over 0.6 s, half-way after 0.3 s.
    rig.blend_map.clear();
    Step(0.1f, true);
    // The camera is moved between two overridden steps, so the second one sees it at z = 8 before
    // the rig takes over again.
    camera.position.z = 8.0f;
    Step(0.1f, true);
    Step(0.3f);
    EXPECT_NEAR(camera.position.z, 4.0f, 1e-5f);
}

TEST_F(Rig, WithoutCamerasOrShakeTheCameraStaysAsThePlayerPlacedIt) {
    camera.position = glm::vec3(1, 2, 3);
    camera.yaw = 33.0f;
    EXPECT_FALSE(Step(0.1f));
    EXPECT_EQ(camera.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(camera.yaw, 33.0f);
    EXPECT_FALSE(rig.has_output);
    // An impulse alone shakes the player's own view.
    rig.impulses.push_back(CameraImpulse{});
    // The result is now true because the camera was written. The shake turns the view and leaves
    // the position exactly where the player put it.
    EXPECT_TRUE(Step(0.1f));
    EXPECT_EQ(camera.position, glm::vec3(1, 2, 3));
    EXPECT_NE(camera.yaw, 33.0f);
}

TEST_F(Rig, TheFieldOfViewKeepsTheCamerasFirstAngleAndTheSecondMakesUpTheRest) {
    // The camera's own 70 degrees must survive, as a rig that overwrote it would lose the player's
    // setting. The difference of 90 - 70 = 20 goes to fov_extra, and VerticalFov gives the sum.
    camera.fov = 70.0f;
    VirtualCamera wide = Fixed({0, 0, 0}, 0);
    wide.fov = 90.0f;
    CutTo(wide);
    EXPECT_EQ(camera.fov, 70.0f);
    EXPECT_FLOAT_EQ(camera.fov_extra, 20.0f);
    EXPECT_FLOAT_EQ(camera.VerticalFov(), 90.0f);
}

} // namespace
} // namespace kx
