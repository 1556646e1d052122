// Motion matching on a humanoid built in code with clips made from key lists: the database
// (which clips, bones, speeds, poses, contacts and weights), then the search, playback, offsets,
// foot locking and steps on the spot, frame by frame as the character moves.
#include "gameplay/MotionMatching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "WalkRig.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;
using kx::testing_rig::KeyedChannel;
using kx::testing_rig::QuatKey;
using kx::testing_rig::WalkRig;

// The tests give a WalkRig hand-made clips through AddGait and hang a MotionMatcher on its hero
// through Match. They then build the database directly through Built, or let the first
// UpdateMotionMatching build it. The database tests read the rows of poses, features, contacts and
// weights. The search tests lean on Walker, which moves the hero's Transform before each update,
// because the matcher takes its speed from that movement. A capture of stderr has to be read back
// before the next one begins. Frames last 1/60 s, while database poses lie 1/30 s apart.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kPi = std::numbers::pi_v<float>;

struct Gait {
    const char* name;
    float duration = 1.0f;
    float swing = 0.0f;        // degrees each thigh swings forward and back
    float travel = 0.0f;       // the hips' forward speed, metres per second
    float hips_across = 0.0f;  // the hips' sideways speed
};

// A clip that drives the hips, thighs, shins and feet: thighs swinging in opposition once a clip.
std::int32_t AddGait(WalkRig& r, const Gait& g) {
    Clip clip;
    clip.name = g.name;
    clip.duration = g.duration;
    // Forward is -Z, so the travel is negated: at 1.5 m/s the hips stand at z = -0.75 after half a
    // second. The height stays at 1 m.
    clip.channels.push_back(KeyedChannel(r.hips, Clip::Path::Translation, g.duration, [&](float t) {
        return glm::vec4(g.hips_across * t, 1.0f, -g.travel * t, 0.0f);
    }));
    for (int i = 0; i < 2; ++i) {
        // The sign puts the legs in opposite phase. With a swing of 25 degrees and a 1 s clip, the
        // left thigh is at +25 and the right at -25 at 0.25 s, and both hang straight at 0 s and
        // 0.5 s.
        const float sign = i == 0 ? 1.0f : -1.0f;
        clip.channels.push_back(KeyedChannel(r.thigh[i], Clip::Path::Rotation, g.duration, [&](float t) {
            const float a = glm::radians(g.swing) * sign * std::sin(2.0f * kPi * t / g.duration);
            return QuatKey(glm::angleAxis(a, glm::vec3(1, 0, 0)));
        }));
        // Shins and feet get constant identity keys, so the clip still drives these bones. A clip
        // without channels for the feet is refused by the build, as the Sway case below shows.
        clip.channels.push_back(KeyedChannel(r.shin[i], Clip::Path::Rotation, g.duration,
                                             [](float) { return glm::vec4(0, 0, 0, 1); }));
        clip.channels.push_back(KeyedChannel(r.foot[i], Clip::Path::Rotation, g.duration,
                                             [](float) { return glm::vec4(0, 0, 0, 1); }));
    }
    r.scene.clips.push_back(std::move(clip));
    return static_cast<std::int32_t>(r.scene.clips.size() - 1);
}

// Replacing the component discards all former state of the matcher, including a refused build, so
// the next update builds anew.
MotionMatcher& Match(WalkRig& r, std::vector<MotionClipRequest> clips) {
    MotionMatcher& m = r.scene.registry.emplace_or_replace<MotionMatcher>(r.hero);
    m.clips = std::move(clips);
    return m;
}

// Returns what the build wrote to stderr and passes its result out through `ok`, so one call
// serves tests of the log and tests of success. `ok` may be null.
std::string Built(WalkRig& r, MotionMatcher& m, bool* ok = nullptr) {
    testing::internal::CaptureStderr();
    const bool built = BuildMotionDatabase(r.scene, r.hero, m);
    if (ok) *ok = built;
    return testing::internal::GetCapturedStderr();
}

// Features lie in one flat array, kMotionFeatures values per pose: value 16 of pose 30 is at 30 *
// kMotionFeatures + 16.
float Feature(const MotionMatcher& m, std::size_t pose, std::size_t j) { return m.features[pose * kMotionFeatures + j]; }

TEST(MotionDatabase, BuildsPosesFromTheRequestedClipsOnTheCharacter) {
    WalkRig r;
    const std::int32_t idle = AddGait(r, {"Idle"});
    AddGait(r, {"Walk", 1.0f, 25.0f});
    const std::int32_t walk = AddGait(r, {"Walk", 1.0f, 25.0f});   // the last of a name wins
    const std::int32_t other = r.Clip("Wave", {r.upper[0]});
    // Three clips play before the build. Idle and Walk are taken over by the matcher and stop;
    // Wave isn't requested and must go on playing.
    for (std::int32_t c : {idle, other, walk}) r.Play(c, 1.0f);
    // Four requests give three rows: Fly doesn't exist and is logged and skipped, while the second
    // Walk gets its own row because it doesn't loop. Three clips of 1 s at 30 poses a second make
    // 90 poses, with two contacts each.
    MotionMatcher& m = Match(r, {{"Idle", 0.0f}, {"Walk", 1.4f}, {"Fly"}, {"Walk", 1.4f, false}});
    bool ok = false;
    const std::string log = Built(r, m, &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_NE(log.find("Motion matching on 'Dummy': no clip 'Fly'"), std::string::npos) << log;
    EXPECT_NE(log.find("Motion matching on 'Dummy': 90 poses from 3 clips"), std::string::npos) << log;
    EXPECT_TRUE(m.built && MotionDatabaseTried(r.scene, r.hero));
    ASSERT_EQ(m.db_clips.size(), 3u) << "a clip listed twice gives two rows";
    EXPECT_EQ(m.db_clips[1].clip, walk);
    EXPECT_EQ(m.db_clips[2].clip, walk);
    EXPECT_FALSE(m.db_clips[2].loop);
    EXPECT_EQ(m.poses.size(), 90u);
    EXPECT_EQ(m.features.size(), 90u * kMotionFeatures);
    EXPECT_EQ(m.contacts.size(), 180u);
    // Bones follow their parents; every one is marked as posed by an animation system.
    ASSERT_EQ(m.bones.size(), 7u);
    EXPECT_EQ(m.bones[0], r.hips);
    for (std::size_t i = 0; i < m.bones.size(); ++i) {
        // A parent's index below its child's lets one pass from front to back work out every bone
        // from a finished parent. The hips come first and have -1.
        EXPECT_LT(m.parents[i], static_cast<std::int32_t>(i));
        EXPECT_TRUE(r.scene.registry.all_of<GraphPosed>(m.bones[i]));
    }
    EXPECT_EQ(m.parents[0], -1);
    EXPECT_EQ(m.bones[static_cast<std::size_t>(m.left_foot)], r.foot[0]);
    EXPECT_EQ(m.bones[static_cast<std::size_t>(m.right_shin)], r.shin[1]);
    EXPECT_EQ(m.right, glm::vec3(1, 0, 0));
    EXPECT_EQ(m.forward, glm::vec3(0, 0, -1));
    // A given speed is kept and sets the trajectory.
    EXPECT_EQ(m.db_clips[1].speed, 1.4f);
    // Pose 30 is the first of the Walk row, after Idle's 30. At 1.4 m/s the trajectory point 0.33
    // s ahead lies 0.462 m forward, although the clip itself moves the hips nowhere.
    EXPECT_NEAR(Feature(m, 30, 16), 1.4f * 0.33f, 1e-6f);
    EXPECT_NEAR(Feature(m, 30, 20), 1.4f, 1e-6f);
    EXPECT_EQ(Feature(m, 30, 22), 1.0f);
    EXPECT_NEAR(Feature(m, 0, 0), -0.1f, 1e-4f) << "the left foot, relative to the hips";
    // Its clips stop playing; the others stay in order.
    ASSERT_EQ(r.scene.playing.size(), 1u);
    EXPECT_EQ(r.scene.playing[0].clip, other);
    EXPECT_EQ(m.current, -1);
    EXPECT_EQ(m.pos_offset.size(), m.bones.size());
}

// With no speed in the request, the build measures one: from the hips if they travel, otherwise
// from how fast a planted foot slides back under the body. Slow results count as standing: 0.2 m/s
// gives 0 by either way, while 0.6 m/s is kept.
TEST(MotionDatabase, MeasuresSpeedsFromTheHipsTravelOrThePlantedFoot) {
    const struct {
        const char* label;
        float travel;       // the hips' forward speed
        float foot_slide;   // an in-place clip's planted foot moving back
        float speed;
    } cases[] = {{"forward travel", 1.5f, 0.0f, 1.5f},
                 {"in place, planted foot at 0.6 m/s", 0.0f, 0.6f, 0.6f},
                 {"in place, planted foot at 0.2 m/s", 0.0f, 0.2f, 0.0f},
                 {"slow travel, no planted foot speed", 0.2f, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WalkRig r;
        AddGait(r, {"Move", 1.0f, 0.0f, c.travel});
        Clip& clip = r.scene.clips.back();
        // The left foot slides back from 0.3 m ahead; the right one is lifted 0.1 m.
        clip.channels.push_back(KeyedChannel(r.foot[0], Clip::Path::Translation, 1.0f, [&](float t) {
            return glm::vec4(0.0f, -0.42f, 0.01f - 0.3f + c.foot_slide * t, 0.0f);
        }));
        clip.channels.push_back(KeyedChannel(r.foot[1], Clip::Path::Translation, 1.0f,
                                             [](float) { return glm::vec4(0.0f, -0.32f, 0.01f, 0.0f); }));
        MotionMatcher& m = Match(r, {{"Move"}});
        bool ok = false;
        Built(r, m, &ok);
        ASSERT_TRUE(ok);
        EXPECT_NEAR(m.db_clips[0].speed, c.speed, 1e-3f);
    }
}

// Velocities are the difference to the sample 1/30 s later, times 30. The last pose has no full
// step left in the clip, so a looping clip wraps to its start and another stops at its end.
TEST(MotionDatabase, TheLastPoseTakesItsNextSampleFromTheStartOrTheEnd) {
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "looping" : "not looping");
        WalkRig r;
        AddGait(r, {"Slide", 0.95f, 0.0f, 0.0f, 1.0f});   // the hips move right at 1 m/s
        MotionMatcher& m = Match(r, {{"Slide", 0.0f, loop}});
        bool ok = false;
        Built(r, m, &ok);
        ASSERT_TRUE(ok);
        // 0.95 s at 30 poses a second gives times from 0 to 28/30 = 0.933 s, which is 29 poses.
        // The next step, 0.967 s, is already past the end.
        ASSERT_EQ(m.poses.size(), 29u);
        const float last = m.poses.back().time;
        EXPECT_NEAR(last, 28.0f / 30.0f, 1e-5f);
        // The hips' x equals the time, so the expected velocity can be read off. Looping, the next
        // sample is at 0.0167 s and gives (0.0167 - 0.9333) * 30 = -27.5; held at the end it gives
        // (0.95 - 0.9333) * 30 = 0.5.
        const float next = loop ? last + 1.0f / 30.0f - 0.95f : 0.95f;
        EXPECT_NEAR(Feature(m, 28, 12), (next - last) * 30.0f, 1e-2f);
        EXPECT_NEAR(Feature(m, 3, 12), 1.0f, 1e-3f);
    }
}

// A weight is the group's own factor divided by the group's spread, and the spread counts as at
// least 0.05. Without that floor, a clip that stands still would divide by 0.
TEST(MotionDatabase, GroupWeightsDivideBySpreadWithAFloorAndBrokenPosesAreLeftOut) {
    WalkRig r;
    AddGait(r, {"Idle"});
    MotionMatcher& m = Match(r, {{"Idle", 0.0f}});
    bool ok = false;
    Built(r, m, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(m.feature_weights.size(), kMotionFeatures);
    // Factor 1 over the floor gives 20, and 1.5 gives 30 for value 15. For the directions the
    // values are half zeros and half ones, so the spread is 0.5 and 0.7 becomes 1.4.
    EXPECT_FLOAT_EQ(m.feature_weights[6], 1.0f / 0.05f) << "still feet: a spread of 0";
    EXPECT_FLOAT_EQ(m.feature_weights[12], 1.0f / 0.05f);
    EXPECT_FLOAT_EQ(m.feature_weights[15], 1.5f / 0.05f);
    EXPECT_FLOAT_EQ(m.feature_weights[21], 0.7f / 0.5f) << "directions (0, 1): a spread of 0.5";
    EXPECT_EQ(std::count(m.contacts.begin(), m.contacts.end(), 1), 60) << "both feet planted throughout";

    // A clip whose keys aren't numbers leaves out the poses it breaks, and the weights stay sound.
    WalkRig broken;
    AddGait(broken, {"Idle"});
    AddGait(broken, {"Bad"});
    // Channel 0 is the hips' translation and key 30 lies at 0.5 s, where pose 15 samples it. Pose
    // 14 reads the same key for its velocity, so two of Bad's 30 poses drop out.
    broken.scene.clips.back().channels[0].values[30] = glm::vec4(std::nanf(""));
    MotionMatcher& b = Match(broken, {{"Idle", 0.0f}, {"Bad", 0.0f}});
    Built(broken, b, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(b.poses.size(), 30u + 28u) << "the pose at 0.5 s and the one whose next sample that is";
    for (float w : b.feature_weights) EXPECT_TRUE(std::isfinite(w));
    // One value that isn't finite would spread through the means into the weights and upset every
    // comparison in the search, so the whole array is checked.
    for (float f : b.features) ASSERT_TRUE(std::isfinite(f));
}

TEST(MotionDatabase, FailsQuietlyWithoutClipsOrALegibleSkeleton) {
    {
        WalkRig r;
        MotionMatcher& m = Match(r, {{"Walk"}});
        // Starts as true, so the check below passes only if the build really reported a failure.
        bool ok = true;
        Built(r, m, &ok);
        EXPECT_FALSE(ok);
        // A failed build still counts as tried, which keeps the updates from repeating it frame
        // after frame.
        EXPECT_TRUE(MotionDatabaseTried(r.scene, r.hero));
        EXPECT_FALSE(m.built);
    }
    {
        WalkRig r;   // the thighs at one horizontal spot
        AddGait(r, {"Walk"});
        r.scene.registry.get<Transform>(r.thigh[0]).position.x = 0.0f;
        r.scene.registry.get<Transform>(r.thigh[1]).position.x = 0.0f;
        MotionMatcher& m = Match(r, {{"Walk"}});
        bool ok = true;
        Built(r, m, &ok);
        EXPECT_FALSE(ok);
    }
    {
        WalkRig r;   // a clip that leaves out the feet
        Clip clip;
        clip.name = "Sway";
        clip.duration = 1.0f;
        clip.channels.push_back(KeyedChannel(r.hips, Clip::Path::Translation, 1.0f, [](float) { return glm::vec4(0, 1, 0, 0); }));
        r.scene.clips.push_back(clip);
        MotionMatcher& m = Match(r, {{"Sway"}});
        bool ok = true;
        Built(r, m, &ok);
        EXPECT_FALSE(ok);
    }
}

// The update builds on demand but tries once per matcher. A clip that arrives later doesn't reopen
// a refusal; a new MotionMatcher component does, whether it replaces the old one or is added after
// a removal.
TEST(MotionDatabase, ARefusedBuildIsFinalUntilTheMatcherIsRenewed) {
    const struct {
        const char* how;
        void (*renew)(WalkRig&);
    } renewals[] = {
        {"replaced", [](WalkRig& r) { Match(r, {{"Walk"}}); }},
        {"removed and added", [](WalkRig& r) {
             r.scene.registry.remove<MotionMatcher>(r.hero);
             Match(r, {{"Walk"}});
         }},
    };
    for (const auto& renewal : renewals) {
        SCOPED_TRACE(renewal.how);
        WalkRig r;
        Match(r, {{"Walk"}});
        // The capture spans all three updates, the renewal between them included, and is read back
        // before the next renewal begins its own.
        testing::internal::CaptureStderr();
        UpdateMotionMatching(r.scene, kDt);   // no clip yet: refused
        AddGait(r, {"Walk"});
        UpdateMotionMatching(r.scene, kDt);
        EXPECT_TRUE(MotionDatabaseTried(r.scene, r.hero));
        EXPECT_FALSE(r.scene.registry.get<MotionMatcher>(r.hero).built) << "the refusal stands";
        renewal.renew(r);
        EXPECT_FALSE(MotionDatabaseTried(r.scene, r.hero));
        UpdateMotionMatching(r.scene, kDt);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.scene.registry.get<MotionMatcher>(r.hero).built);
    }
}

// ---- the search

struct Walker : WalkRig {
    MotionMatcher* m = nullptr;
    explicit Walker(bool turn_in_place = true) {
        AddGait(*this, {"Idle"});
        AddGait(*this, {"Walk", 1.0f, 25.0f});
        AddGait(*this, {"Run", 1.0f, 45.0f});
        m = &Match(*this, {{"Idle", 0.0f}, {"Walk", 1.4f}, {"Run", 4.0f}});
        // Set before the first frame, because that frame already builds the database, plays a pose
        // and begins to weigh the feet.
        m->turn_in_place = turn_in_place;
        testing::internal::CaptureStderr();
        Frame(0.0f);
        log = testing::internal::GetCapturedStderr();
    }
    std::string log;
    MotionMatcher& M() { return scene.registry.get<MotionMatcher>(hero); }
    // One frame moving forward (-Z) at `speed`.
    void Frame(float speed, float dt = kDt) {
        // The hero moves before the update, so the matcher sees this frame's movement. World
        // transforms come last, so positions read after a frame show the pose just written.
        scene.registry.get<Transform>(hero).position.z -= speed * dt;
        UpdateMotionMatching(scene, dt);
        scene.UpdateWorldTransforms();
    }
    void Walk(float speed, float seconds) {
        // Adding 0.5 rounds to the nearest frame: 0.4 s is 24 frames even if the product comes out
        // a hair below 24.
        for (int i = 0; i < static_cast<int>(seconds * 60.0f + 0.5f); ++i) Frame(speed);
    }
};

TEST(MotionSearch, PicksTheClipThatFitsTheCharactersSpeed) {
    Walker w;
    EXPECT_NE(w.log.find("Motion matching on 'Dummy': 90 poses from 3 clips"), std::string::npos) << w.log;
    const struct {
        float speed;
        const char* clip;
    } legs[] = {{1.4f, "Walk"}, {4.0f, "Run"}, {0.0f, "Idle"}, {1.4f, "Walk"}};
    for (const auto& leg : legs) {
        SCOPED_TRACE(leg.clip);
        w.Walk(leg.speed, 1.5f);
        EXPECT_EQ(w.M().clip_name, leg.clip);
    }
    // The four legs last 6 s and change the clip at least three times. The upper bound on jumps
    // makes sure that searches mostly confirm the pose that is playing instead of hopping between
    // similar ones.
    EXPECT_GT(w.M().searches, 50);
    EXPECT_LE(w.M().jumps, w.M().searches / 5);
    EXPECT_GE(w.M().jumps, 3);
}

// On the first frame there is no earlier pose to compare with or to blend from. The trajectory
// alone therefore decides, the choice isn't counted as a jump, and the offsets stay 0.
TEST(MotionSearch, TheFirstFrameTakesTheTrajectoryAloneWithoutOffsets) {
    WalkRig r;
    AddGait(r, {"Idle"});
    AddGait(r, {"Walk", 1.0f, 25.0f});
    MotionMatcher& m = Match(r, {{"Idle", 0.0f}, {"Walk", 1.4f}});
    m.desire_active = true;
    m.desire = glm::vec3(0, 0, -1.4f);
    testing::internal::CaptureStderr();
    UpdateMotionMatching(r.scene, kDt);
    testing::internal::GetCapturedStderr();
    MotionMatcher& after = r.scene.registry.get<MotionMatcher>(r.hero);
    EXPECT_EQ(after.clip_name, "Walk") << "the wanted motion, not the standing body, decides";
    EXPECT_EQ(after.searches, 1);
    EXPECT_EQ(after.jumps, 0);
    for (const glm::vec3& o : after.pos_offset) EXPECT_EQ(o, glm::vec3(0.0f));
    EXPECT_EQ(after.last_pose.size(), after.bones.size());
    // The desire lapses half a second after it was set: the measured standstill wins again.
    for (int i = 0; i < 60; ++i) UpdateMotionMatching(r.scene, kDt);
    EXPECT_FALSE(after.desire_active);
    EXPECT_EQ(after.clip_name, "Idle");
    EXPECT_EQ(after.jumps, 1);
    EXPECT_TRUE(std::any_of(after.rot_offset.begin(), after.rot_offset.end(),
                            [](const glm::vec3& o) { return glm::length(o) > 1e-4f; }))
        << "the jump is hidden by offsets";
}

TEST(MotionSearch, ADesireLapsesHalfASecondAfterItWasLastSet) {
    Walker w;
    const glm::vec3 ahead(0.0f, 0.0f, -1.4f);
    ASSERT_TRUE(SetMotionDesire(w.scene, w.hero, ahead));
    EXPECT_FALSE(SetMotionDesire(w.scene, w.head, ahead)) << "no matcher there";
    // 24 frames bring the age to 0.4 s, and setting the desire again returns it to 0. Another 0.4
    // s stays within the half second, and 0.2 s more makes 0.6 s, which is past it.
    w.Walk(0.0f, 0.4f);
    EXPECT_NEAR(MotionDesireAge(w.scene, w.hero), 0.4f, 1e-4f);
    ASSERT_TRUE(SetMotionDesire(w.scene, w.hero, ahead));
    EXPECT_EQ(MotionDesireAge(w.scene, w.hero), 0.0f);
    w.Walk(0.0f, 0.4f);
    EXPECT_TRUE(w.M().desire_active) << "0.8 s after the first, 0.4 s after the last";
    w.Walk(0.0f, 0.2f);
    EXPECT_FALSE(w.M().desire_active);
}

// Playback speeds up to match the ground speed: 1.68 m/s over Walk's 1.4 gives a rate of 1.2. At 9
// m/s Run would need 9 / 4 = 2.25, but the rate stops at 1.4.
TEST(MotionSearch, SteadyMotionKeepsThePoseAndTheRateFollowsTheSpeed) {
    Walker w;
    // The first second lets the smoothed velocity settle and the clip change. The counters are
    // read after it, so the second one measures steady motion alone.
    w.Walk(1.4f * 1.2f, 1.0f);
    ASSERT_EQ(w.M().clip_name, "Walk");
    const std::int32_t jumps = w.M().jumps;
    const std::int32_t searches = w.M().searches;
    w.Walk(1.4f * 1.2f, 1.0f);
    EXPECT_EQ(w.M().jumps, jumps) << "a best pose near the one playing causes no jump";
    EXPECT_GE(w.M().searches, searches + 9);
    EXPECT_NEAR(w.M().rate, 1.2f, 0.02f);
    w.Walk(9.0f, 1.0f);
    EXPECT_EQ(w.M().clip_name, "Run");
    EXPECT_NEAR(w.M().rate, 1.4f, 1e-6f);
    // A teleport doesn't disturb the smoothed velocity.
    const glm::vec3 v = w.M().velocity;
    // 5 m within one frame would read as 300 m/s. The frame adds no forward motion, so z may slow
    // down as usual and x alone shows whether the leap got in.
    w.scene.registry.get<Transform>(w.hero).position.x += 5.0f;
    w.Frame(0.0f);
    EXPECT_LT(std::abs(w.M().velocity.x - v.x), 1e-6f);
}

TEST(MotionSearch, ANonLoopingClipHoldsItsLastFrame) {
    WalkRig r;
    AddGait(r, {"Pose", 1.0f, 0.0f});
    MotionMatcher& m = Match(r, {{"Pose", 0.0f, false}});
    testing::internal::CaptureStderr();
    // Two seconds of updates on a 1 s clip: the time stops at exactly the duration. Being the only
    // clip, it leaves nothing to jump to.
    for (int i = 0; i < 120; ++i) UpdateMotionMatching(r.scene, kDt);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.scene.registry.get<MotionMatcher>(r.hero).time, 1.0f);
    EXPECT_EQ(m.jumps, 0);
}

TEST(MotionSearch, SuspendedOrBrokenMatchersLeaveTheBones) {
    Walker w;
    w.M().suspended = true;
    w.scene.registry.get<Transform>(w.thigh[0]).rotation = glm::angleAxis(0.5f, glm::vec3(1, 0, 0));
    w.Frame(0.0f);
    EXPECT_TRUE(w.M().refresh_pose);
    EXPECT_EQ(w.M().stand_weight, 0.0f);
    // A turn of 0.5 rad about x has a quaternion x of sin(0.25), so the thigh still holds what the
    // test wrote. While suspended, refresh_pose stays set, and it's cleared once the matcher runs
    // again.
    EXPECT_NEAR(w.scene.registry.get<Transform>(w.thigh[0]).rotation.x, std::sin(0.25f), 1e-6f);
    w.M().suspended = false;
    w.Walk(1.4f, 0.5f);
    EXPECT_FALSE(w.M().refresh_pose);

    w.scene.registry.destroy(w.toe[0]);   // not a matched bone: nothing changes
    w.Frame(0.0f);
    EXPECT_TRUE(w.M().enabled);
    // The shin is one of the seven matched bones, unlike the toe. Losing it switches the matcher
    // off for good here, and the search counter stands still.
    w.scene.registry.destroy(w.shin[0]);
    w.Frame(0.0f);
    EXPECT_FALSE(w.M().enabled) << "a destroyed bone disables the matcher";
    const std::int32_t searches = w.M().searches;
    w.Frame(0.0f);
    EXPECT_EQ(w.M().searches, searches);
}

TEST(MotionSearch, PlantedFeetLockAndFollowTheirWeightRates) {
    Walker w(false);
    MotionMatcher& m = w.M();
    // The lock weight rises at 20 a second, so one frame gives 0.333 and three reach 1.
    EXPECT_NEAR(m.left_lock_weight, 20.0f * kDt, 1e-6f) << "the first frame";
    w.Walk(0.0f, 0.5f);
    EXPECT_EQ(m.clip_name, "Idle");
    EXPECT_EQ(m.stand_weight, 0.0f) << "standing with turnInPlace off keeps foot locking";
    EXPECT_TRUE(m.left_locked && m.right_locked);
    EXPECT_EQ(m.left_lock_weight, 1.0f);
    // Shifting the body a little leaves the locked feet where they were.
    const glm::vec3 lock = m.left_lock;
    // The shift is about 0.07 m, well inside the 0.25 m limit. Lowering the body as well shortens
    // the way from hip to foot, which leaves the leg room to bend toward the lock.
    w.scene.registry.get<Transform>(w.hero).position += glm::vec3(0.05f, -0.05f, 0.0f);
    w.Frame(0.0f);
    EXPECT_NEAR(glm::distance(w.At(w.foot[0]), lock), 0.0f, 2e-3f);
    // Past 0.25 m the lock lets go and its weight falls at 10 a second.
    w.scene.registry.get<Transform>(w.hero).position.x += 0.3f;
    w.Frame(0.0f);
    EXPECT_NEAR(m.left_lock_weight, 1.0f - 10.0f * kDt, 1e-5f);
    w.Frame(0.0f);
    EXPECT_TRUE(m.left_locked) << "locked again where the foot now is";
    EXPECT_EQ(m.left_lock_weight, 1.0f);
}

// With turning on the spot on, a standing body uses plants instead of locks. A plant stays put in
// the world until the pose's foot has drifted too far from it, then the foot steps over. A
// negative step value means that the foot isn't stepping.
TEST(MotionSearch, StandingCharactersStepOnTheSpotWhenTheyTurn) {
    Walker w;
    w.Walk(0.0f, 0.5f);
    MotionMatcher& m = w.M();
    ASSERT_EQ(m.stand_weight, 1.0f);
    EXPECT_TRUE(m.plants_set);
    EXPECT_FALSE(m.left_locked);
    const glm::vec3 left = m.left_plant;
    // Each foot is 0.1 m beside the centre, so a quarter turn carries its place by 0.1 * sqrt(2) =
    // 0.14 m. One foot steps while the other stands.
    w.scene.registry.get<Transform>(w.hero).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    w.Frame(0.0f);
    ASSERT_GE(m.left_step, 0.0f) << "a drift of 0.14 m starts a step, the left foot first";
    EXPECT_LT(m.right_step, 0.0f);
    float highest = 0.0f;
    // A quarter second is 15 frames, and the first has already run, so 14 more must finish the
    // step.
    for (int i = 0; i < 14 && m.left_step >= 0.0f; ++i) {
        w.Frame(0.0f);
        highest = std::max(highest, w.At(w.foot[0]).y - left.y);
    }
    EXPECT_NEAR(highest, 0.08f, 0.01f) << "raised by up to 0.08 m";
    EXPECT_LT(m.left_step, 0.0f) << "a step takes a quarter second";
    EXPECT_GT(glm::distance(m.left_plant, left), 0.1f);
}

TEST(MotionSearch, TheSpringDecaysAndLegsWithoutAShinAreNotPlanted) {
    glm::vec3 offset(1.0f, 0.0f, -2.0f), velocity(0.0f);
    DecaySpringDamper(offset, velocity, 0.15f, 0.15f);
    // From rest, y is about 9.24 and y * 0.15 about 1.386, so the offset falls from 1 to 0.25 *
    // 2.386 = 0.597 and the velocity reaches about -3.2.
    const float y = 2.7725887f / (0.15f + 1e-5f) / 2.0f;
    EXPECT_NEAR(offset.x, std::exp(-y * 0.15f) * (1.0f + y * 0.15f), 1e-5f);
    EXPECT_NEAR(velocity.x, std::exp(-y * 0.15f) * -y * y * 0.15f, 1e-4f);
    for (int i = 0; i < 20; ++i) DecaySpringDamper(offset, velocity, 0.15f, 0.1f);
    EXPECT_LT(glm::length(offset), 1e-3f);

    Walker w;
    MotionMatcher& m = w.M();
    const glm::quat thigh = w.scene.registry.get<Transform>(w.thigh[0]).rotation;
    // An index of -1 stands for a missing bone. PlantLeg must then leave the thigh as it is, even
    // at full weight and with a target 0.3 m up.
    m.left_shin = -1;
    PlantLeg(m, w.scene, 0, w.At(w.foot[0]) + glm::vec3(0, 0.3f, 0), 1.0f, glm::vec3(0, 0, -1));
    EXPECT_EQ(w.scene.registry.get<Transform>(w.thigh[0]).rotation, thigh);
    PlantLeg(m, w.scene, 1, w.At(w.foot[1]) + glm::vec3(0, 0.3f, 0), 0.001f, glm::vec3(0, 0, -1));
    // 0.51 s * 30 = 15.3 rounds to pose 15 of row 1, behind Idle's 30. Row 5 doesn't exist, which
    // gives -1.
    EXPECT_EQ(NearestMotionPose(m, 1, 0.51f), 30 + 15);
    EXPECT_EQ(NearestMotionPose(m, 5, 0.0f), -1);
}

} // namespace
