// Faces every frame: blink timing, saccades, moods added over the clips' morph weights, the jaw
// and its targets, the eyes' turn limit, and lines ended by their audio or their speaker's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../audio/WavFile.h"
#include "audio/AudioSystem.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Render.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// A head with a jaw and two eyes under a character root at the origin facing +Z, and a face mesh
// with the targets asked for.
struct FaceRigFixture {
    Scene scene;
    entt::entity root = scene.CreateEntity("Guard");
    entt::entity head, jaw, eyeL, eyeR, mesh;
    FaceSpeech faces;

    explicit FaceRigFixture(std::vector<std::string> targets = {}) {
        head = Child("Head", root, {0.0f, 1.6f, 0.0f});
        jaw = Child("Jaw", head, {0.0f, -0.05f, 0.05f});
        eyeL = Child("Eye.L", head, {0.03f, 0.05f, 0.08f});
        eyeR = Child("Eye.R", head, {-0.03f, 0.05f, 0.08f});
        mesh = Child("FaceMesh", root, {});
        // Names and weights are paired by index: with the targets {"jawOpen", "viseme_aa"},
        // Weight(1) is the viseme's.
        MorphWeights& m = scene.registry.emplace<MorphWeights>(mesh);
        m.target_names = std::move(targets);
        // The size comes from the stored names because `targets` has just been moved from and can
        // no longer be relied on.
        m.weights.assign(m.target_names.size(), 0.0f);
        // Tests read the eyes' world position before any frame has run, so the world matrices must
        // be valid from here on.
        scene.UpdateWorldTransforms();
    }
    entt::entity Child(const std::string& name, entt::entity parent, glm::vec3 position) {
        Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<Parent>(e, Parent{parent});
        return e;
    }
    // The state belongs to `faces`, and repeated calls give the face of the same root. A reference
    // kept by a test dangles once an update has erased the face of a destroyed root.
    FaceState& Face() { return *faces.GetOrCreateFace(scene, root, true); }
    // Returned by reference so that a test can play the clip, or some other writer, by assigning
    // to it. The index is unchecked and must lie within the mesh's weights.
    float& Weight(std::size_t i) { return scene.registry.get<MorphWeights>(mesh).weights[i]; }
    glm::quat Rotation(entt::entity e) { return scene.registry.get<Transform>(e).rotation; }
};

// A line whose mouth track holds one viseme fully formed and open for a second.
SpokenLine HeldVisemeLine(int viseme, float open) {
    SpokenLine line;
    line.own_track.rate = 50.0f;
    line.own_track.length = 1.0f;
    // At 50 frames a second, one second needs 51 frames to have a sample at both ends, 0 and 1.0
    // s. All are equal, so the sample doesn't depend on the time asked for.
    line.own_track.frames.assign(51, LipSyncFrame{static_cast<std::uint8_t>(viseme), 1.0f, open, open});
    // Halfway in, clear of both ends of the line. AnimateFace takes the line as const, so the time
    // stays here however many frames a test runs.
    line.time = 0.5f;
    line.length = 1.0f;
    return line;
}

// The angle of the rotation leading from a to b, whatever axis it turns about. The product is
// normalized first because rounding can leave it slightly off unit length.
float AngleDegrees(const glm::quat& a, const glm::quat& b) { return glm::degrees(QuatAngle(glm::normalize(glm::inverse(a) * b))); }

} // namespace

// Runs 400000 frames of 0.005 s, about 2000 s of face time, and measures blinks from start to
// start. With 15 % quick gaps of 0.25 s and the rest averaging 4 s, the mean gap is near 3.4 s,
// which gives some 580 blinks. That is well above the 300 asked for and enough to hold the random
// share within 0.05.
TEST(FaceBlinks, GapsAreUniformWithQuickSecondBlinks) {
    FaceRigFixture rig;
    FaceState& face = rig.Face();
    face.saccades = false;
    const float dt = 0.005f;
    std::vector<float> starts;
    float peakAt = -1.0f, t = 0.0f;
    for (int i = 0; i < 400000; ++i, t += dt) {
        // A negative phase means no blink is running, so a start is the frame in which the phase
        // goes from negative to zero or more.
        const bool running = face.blink_phase >= 0.0f;
        rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, dt);
        if (!running && face.blink_phase >= 0.0f) starts.push_back(t);
        // Timed on the first blink alone: the size check shuts out later ones, and peakAt below 0
        // keeps the first frame that reaches full closure.
        if (starts.size() == 1 && face.blink_weight >= 0.999f && peakAt < 0.0f) peakAt = t - starts[0];
    }
    ASSERT_GT(starts.size(), 300u);
    int quick = 0;
    float shortest = 100.0f, longest = 0.0f;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const float gap = starts[i] - starts[i - 1];
        // No gap should fall between 0.25 s and 1.6 s, so 0.5 s cleanly parts the quick second
        // blinks from the ordinary ones.
        if (gap < 0.5f) {
            ++quick;
            EXPECT_NEAR(gap, 0.25f, 2 * dt);
            continue;
        }
        shortest = std::min(shortest, gap);
        longest = std::max(longest, gap);
        // Both starts are known only to the frame, hence the slack of two frames at either end of
        // the range.
        EXPECT_GE(gap, 1.6f - 2 * dt);
        EXPECT_LE(gap, 6.4f + 2 * dt);
    }
    // There is one gap fewer than there are starts.
    const float share = static_cast<float>(quick) / static_cast<float>(starts.size() - 1);
    EXPECT_NEAR(share, 0.15f, 0.05f);
    EXPECT_LT(shortest, 1.8f);   // the whole range is used
    EXPECT_GT(longest, 6.2f);
    EXPECT_NEAR(peakAt, 0.06f, 2 * dt);   // closes in 40 % of 0.15 s
}

TEST(FaceBlinks, BlinkingOffLetsARunningBlinkFinishAndBlinkNowStartsOne) {
    FaceRigFixture rig({"eyeBlink_L", "eyeBlink_R"});
    FaceState& face = rig.Face();
    // An elapsed timer makes the next frame start a blink, without waiting out a random gap.
    face.blink_timer = 0.0f;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.03f);
    ASSERT_GE(face.blink_phase, 0.0f);
    // The starting frame already moves the blink on: 0.03 s of 0.15 s is phase 0.2, and closing
    // takes up the first 0.4 of the phase, so the lid is half shut (0.2 / 0.4 = 0.5).
    EXPECT_NEAR(face.blink_weight, (0.03f / 0.15f) / 0.4f, 1e-5f);
    EXPECT_FLOAT_EQ(rig.Weight(0), face.blink_weight);
    EXPECT_FLOAT_EQ(rig.Weight(1), face.blink_weight);
    face.blink = false;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.03f);
    // Switched off midway, the blink still advances, from phase 0.2 to about 0.4. Stopping it here
    // would leave the lids shut.
    EXPECT_GT(face.blink_phase, 0.3f);
    // Five more frames add 0.15 s, a whole blink's length, so the phase passes 1 whatever was
    // left. It then goes back to negative and the weight to exactly 0.
    for (int i = 0; i < 5; ++i) rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.03f);
    EXPECT_LT(face.blink_phase, 0.0f);
    EXPECT_EQ(face.blink_weight, 0.0f);
    face.blink_timer = 0.0f;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.03f);
    EXPECT_LT(face.blink_phase, 0.0f);   // off: no new blink
}

TEST(FaceSaccades, TurningThemOffRecentresTheEyesAtOnce) {
    FaceRigFixture rig;
    FaceState& face = rig.Face();
    face.blink = false;
    // Saccades come at random times, so the loop runs until the yaw first leaves 0, for at most 4
    // s of face time. The ASSERT below stops the test if none came.
    for (int i = 0; i < 400 && face.saccade_yaw == 0.0f; ++i) rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.01f);
    ASSERT_NE(face.saccade_yaw, 0.0f);
    EXPECT_LE(std::fabs(face.saccade_target_yaw), 4.0f);
    EXPECT_LE(std::fabs(face.saccade_target_pitch), 2.5f);
    face.saccades = false;
    // Puts the eye bones back as the animation phase would before the next frame, so the rotation
    // checked below comes from that one frame alone.
    rig.faces.RestoreFacePoses(rig.scene);
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.01f);
    EXPECT_EQ(face.saccade_yaw, 0.0f);
    EXPECT_EQ(face.saccade_pitch, 0.0f);
    // The state being 0 isn't enough: the bone itself must be back at its rest rotation after a
    // single frame, with no easing.
    EXPECT_LT(AngleDegrees(rig.Rotation(rig.eyeL), face.eye_left_rest), 1e-3f);
}

TEST(FaceMorphs, MoodsAddToTheClipsWeightAndFollowItsChanges) {
    struct Step {
        bool restore;       // the animation phase's undo ran
        float clip;         // what the clip wrote (negative: nothing)
        float shown;        // what the target holds after the face
    };
    // Mood and amount are set to the same value, so the mood is already at its goal and doesn't
    // move during the steps.
    struct Case {
        float mood;
        std::vector<Step> steps;
    };
    // With mood 1.0 the sums 1.3 and 1.5 are clamped to 1. With mood 0.4 they stay in range, 0.7
    // and 0.9, so a stale base or a doubled add would show.
    const Case cases[] = {
        {1.0f, {{true, 0.3f, 1.0f}, {true, 0.5f, 1.0f}}},
        // The clip moves to 0.5: the face adds to 0.5, not to 0.3. Without a clip write or an
        // undo, the face's own value is taken back to its base, so nothing piles up.
        {0.4f, {{true, 0.3f, 0.7f}, {true, 0.5f, 0.9f}, {false, -1.0f, 0.9f}, {true, -1.0f, 0.9f}}},
    };
    for (const Case& c : cases) {
        FaceRigFixture rig({"mouthSmile_L"});
        FaceState& face = rig.Face();
        face.blink = face.saccades = false;
        face.mood = "happy";
        face.mood_amount = c.mood;
        face.mood_weights["happy"] = c.mood;
        float clip = 0.0f;
        for (const Step& s : c.steps) {
            if (s.restore) rig.faces.RestoreFacePoses(rig.scene);
            // `clip` keeps the last value a clip really wrote, skipping the negative steps, for
            // the undo check after the loop.
            if (s.clip >= 0.0f) rig.Weight(0) = clip = s.clip;
            rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.001f);
            EXPECT_NEAR(rig.Weight(0), s.shown, 1e-4f) << c.mood << " after clip " << s.clip;
        }
        // The undo puts the clip's value back.
        rig.faces.RestoreFacePoses(rig.scene);
        // Compared exactly: the undo has to put back a remembered value. Subtracting the mood
        // couldn't recover 0.5 from a weight that was clamped to 1.
        EXPECT_EQ(rig.Weight(0), clip);
    }
}

// The undo touches a target only while it still holds what the face wrote. Here the face leaves 0
// + 0.5, then 0.25 is found in its place, and restoring the old 0 would wipe out the other
// writer's value.
TEST(FaceMorphs, AnotherWriterKeepsItsValue) {
    FaceRigFixture rig({"mouthSmile_L"});
    FaceState& face = rig.Face();
    face.mood_weights["happy"] = 0.5f;
    face.mood = "happy";
    face.mood_amount = 0.5f;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.001f);
    rig.Weight(0) = 0.25f;   // written by someone else after the face
    rig.faces.RestoreFacePoses(rig.scene);
    EXPECT_EQ(rig.Weight(0), 0.25f);
}

// A face whose smile drives `count` targets of one mesh, each with its own clip value, and whose
// mood holds still at `mood` (a frame too short for it to move).
struct SmileTargets {
    // Must stay declared before `face`: members are initialized in declaration order, and `face`
    // points into the state this one owns. For the same reason a copied SmileTargets would still
    // point into the first one's rig.
    FaceRigFixture rig;
    FaceState* face;
    // Every target has the same name, so all of them bind to one channel, the smile's, which is
    // number 12.
    explicit SmileTargets(std::size_t count, float mood = 0.4f)
        : rig(std::vector<std::string>(count, "mouthSmile")), face(&rig.Face()) {
        face->blink = face->saccades = false;
        face->mood = "happy";
        face->mood_amount = mood;
        face->mood_weights["happy"] = mood;
    }
    void Clip(const std::vector<float>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) rig.Weight(i) = values[i];
    }
    // Takes the face as a parameter so that a copied state can be run on the same scene.
    void Animate(FaceState& f) { rig.faces.AnimateFace(rig.scene, rig.root, f, nullptr, 0.001f); }
};

// Clip values below, inside and above what the smile leaves within [0, 1].
float ClipValue(std::size_t i) { return -0.5f + 0.23f * static_cast<float>(i % 8); }

TEST(FaceMorphs, EveryTargetOfAChannelIsWrittenAndUndoneAlike) {
    // Counts around the four targets a channel is written in at a time.
    for (const std::size_t count : {1u, 3u, 4u, 5u, 8u, 9u, 13u}) {
        SCOPED_TRACE(count);
        SmileTargets f(count);
        // The later checks mean nothing unless each target was bound to the channel, so the test
        // stops here otherwise.
        ASSERT_EQ(f.face->channels[12].size(), count);
        std::vector<float> clip(count);
        for (std::size_t i = 0; i < count; ++i) clip[i] = ClipValue(i);
        f.Clip(clip);
        f.Animate(*f.face);
        for (std::size_t i = 0; i < count; ++i) EXPECT_NEAR(f.rig.Weight(i), std::clamp(clip[i] + 0.4f, 0.0f, 1.0f), 1e-5f) << i;
        // One target set by someone else after the face keeps that value; the others go back.
        const std::size_t other = count / 2;
        // 0.125 differs from everything the face can have left on a target here (0, 0.13, 0.36,
        // 0.59, 0.82 or 1), so the undo can tell that someone else wrote it.
        f.rig.Weight(other) = 0.125f;
        f.rig.faces.RestoreFacePoses(f.rig.scene);
        // Exact again, and for clip values outside [0, 1] too: a target at -0.5 was shown as 0 and
        // must go back to -0.5.
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(f.rig.Weight(i), i == other ? 0.125f : clip[i]) << i;
        // The next frame adds to what each target holds now.
        f.Animate(*f.face);
        // The target that was set from outside now has 0.125 as its base and shows 0.525. The
        // others start from their clip values again and don't pile up.
        for (std::size_t i = 0; i < count; ++i) {
            const float under = i == other ? 0.125f : clip[i];
            EXPECT_NEAR(f.rig.Weight(i), std::clamp(under + 0.4f, 0.0f, 1.0f), 1e-5f) << i;
        }
    }
}

TEST(FaceMorphs, ACopiedFaceAndAGrownChannelWriteTheirOwnTargets) {
    SmileTargets f(8);
    f.Clip(std::vector<float>(8, 0.25f));
    f.Animate(*f.face);
    // Undone before the copy is taken, so the mesh is back at 0.25 and the copy starts with
    // nothing of its own to undo.
    f.rig.faces.RestoreFacePoses(f.rig.scene);
    // A copy animated in place of the face writes the same targets, and the face's own state
    // is untouched by it.
    FaceState copy = *f.face;
    // Taken before the copy runs, to show that the face's own record of what it wrote doesn't
    // change when another state writes to the same targets.
    const std::vector<FaceTargetRef> before = f.face->channels[12];
    f.Animate(copy);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(f.rig.Weight(i), 0.65f, 1e-5f) << i;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(f.face->channels[12][i].written, before[i].written) << i;
    // A target joining the channel later, past the mesh's weights, is written too.
    f.Clip(std::vector<float>(8, 0.25f));
    // The mesh has 8 weights, so index 9 lies two past the end. Writing it has to grow the weights
    // to 10, filling index 8, which no channel holds, with 0.
    copy.channels[12].push_back({f.rig.mesh, 9, 0.0f, -1.0f});
    f.Animate(copy);
    // An ASSERT because Weight(9) below would read outside the vector if it hadn't grown.
    ASSERT_EQ(f.rig.scene.registry.get<MorphWeights>(f.rig.mesh).weights.size(), 10u);
    EXPECT_NEAR(f.rig.Weight(9), 0.4f, 1e-5f);
    EXPECT_EQ(f.rig.Weight(8), 0.0f);
    EXPECT_NEAR(f.rig.Weight(7), 0.65f, 1e-5f);
}

TEST(FaceMorphs, TargetsSwappedForOthersOfTheSameCountAreWrittenInTheirPlace) {
    // Six smile targets; the channel is given four of them, then four others: its size stays,
    // yet the writes must follow the targets it holds now.
    SmileTargets f(6);
    // Refills the channel with four targets in a row. The count is the same on both calls, so a
    // check of the channel's size alone wouldn't notice the swap.
    const auto giveSmile = [&](std::int32_t first) {
        f.face->channels[12].clear();
        for (std::int32_t i = first; i < first + 4; ++i) f.face->channels[12].push_back({f.rig.mesh, i, 0.0f, -1.0f});
    };
    giveSmile(0);
    f.Clip(std::vector<float>(6, 0.1f));
    f.Animate(*f.face);
    EXPECT_NEAR(f.rig.Weight(0), 0.5f, 1e-5f);
    // Target 5 isn't among the four the channel holds (0 to 3), so it keeps its clip value.
    EXPECT_EQ(f.rig.Weight(5), 0.1f);
    // Must come before the swap: targets 0 and 1 leave the channel, and their 0.5 has to be undone
    // while the channel still holds them.
    f.rig.faces.RestoreFacePoses(f.rig.scene);
    giveSmile(2);
    f.Animate(*f.face);
    // Targets 0 and 1 are back at 0.1 and left alone, while 2 to 5 show 0.1 + 0.4.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(f.rig.Weight(i), i < 2 ? 0.1f : 0.5f, 1e-5f) << i;
    f.rig.faces.RestoreFacePoses(f.rig.scene);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.rig.Weight(i), 0.1f) << i;
}

TEST(FaceMorphs, ATargetInTwoChannelsTakesThemInChannelOrder) {
    // Five smile targets and three of no channel; the frown is given the last smile target and
    // the other three by hand.
    FaceRigFixture rig({"mouthSmile", "mouthSmile", "mouthSmile", "mouthSmile", "mouthSmile", "x", "y", "z"});
    FaceState& face = rig.Face();
    face.blink = face.saccades = false;
    face.mood = "happy";
    face.mood_amount = 0.3f;
    face.mood_weights["happy"] = 0.3f;
    face.mood_weights["sad"] = 0.2f;   // fading, still frowning
    // The frown is channel 13 and so comes after the smile, channel 12. Target 4 now belongs to
    // both, and 5 to 7 to the frown alone.
    for (std::int32_t i = 4; i < 8; ++i) face.channels[13].push_back({rig.mesh, i, 0.0f, -1.0f});
    // Far enough below 0 that either mood alone still clamps to 0. That clamp between the two adds
    // is what makes their order visible.
    for (std::size_t i = 0; i < 8; ++i) rig.Weight(i) = -0.5f;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.001f);
    // The smile lifts the shared target only to 0, then the frown adds to that: the other
    // order would leave the smile's 0.3.
    EXPECT_NEAR(rig.Weight(4), 0.2f, 1e-3f);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rig.Weight(i), 0.0f) << i;
    for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(rig.Weight(i), 0.0f) << i;
}

TEST(FaceMoods, BlendTowardTheWordAndDropFadedOnes) {
    FaceRigFixture rig;
    FaceState& face = rig.Face();
    face.mood = "happy";
    face.mood_amount = 1.0f;
    for (int i = 0; i < 60; ++i) rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 1.0f / 60.0f);
    // After 60 frames of 1/60 s, one second in all, the weight is 1 - e^-4, about 0.982. Blending
    // by an exponential of the time step makes the result independent of the frame rate.
    EXPECT_NEAR(face.mood_weights["happy"], 1.0f - std::exp(-4.0f), 1e-3f);
    // A line's mood takes over while it plays.
    SpokenLine line = HeldVisemeLine(0, 0.0f);
    line.mood = "sad";
    line.mood_amount = 0.5f;
    // Ten seconds, long enough for "sad" to settle at the line's 0.5 and for "happy" to fade away,
    // although the face's own mood is still "happy".
    for (int i = 0; i < 600; ++i) rig.faces.AnimateFace(rig.scene, rig.root, face, &line, 1.0f / 60.0f);
    EXPECT_NEAR(face.mood_weights["sad"], 0.5f, 1e-3f);
    // count() and not [], which would put the missing word back into the map.
    EXPECT_EQ(face.mood_weights.count("happy"), 0u);
}

// The face remembers the entry of the word it is on; an entry taken out from under it (its memory
// most likely reused by the next word put in) and a copied face's own map are still found.
TEST(FaceMoods, TheCurrentWordIsFoundAgainWhenTheMapChanges) {
    FaceRigFixture rig({"mouthSmile", "mouthFrown"});
    FaceState& face = rig.Face();
    face.blink = face.saccades = false;
    face.mood = "happy";
    face.mood_amount = 1.0f;
    // k is the share of the remaining way covered in one frame, about 0.33 for 0.1 s. A fading
    // word keeps 1 - k of its weight, about 0.67.
    const float dt = 0.1f, k = 1.0f - std::exp(-4.0f * dt);
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, dt);
    face.mood_weights.clear();
    face.mood_weights["sad"] = 0.5f;
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, dt);
    // "sad" falls from 0.5 to about 0.335. Had the face gone on writing through the entry it
    // remembered, "sad" could have been raised in place of "happy".
    EXPECT_NEAR(face.mood_weights["sad"], 0.5f * (1.0f - k), 1e-5f) << "fading, not the current word";
    EXPECT_NEAR(face.mood_weights["happy"], k, 1e-5f) << "made again from 0";
    EXPECT_NEAR(rig.Weight(0), k, 1e-5f);
    EXPECT_NEAR(rig.Weight(1), 0.5f * (1.0f - k), 1e-5f);

    const float before = face.mood_weights["happy"];
    // Copied after the face has found its entry, so whatever it remembers about the current word
    // is copied along and still refers to the first face's map.
    FaceState copy = face;
    rig.faces.AnimateFace(rig.scene, rig.root, copy, nullptr, dt);
    EXPECT_EQ(face.mood_weights["happy"], before) << "the copy blends its own entry";
    // From about 0.33 the copy's "happy" moves a third of the way to 1, to about 0.55.
    EXPECT_NEAR(copy.mood_weights["happy"], before + (1.0f - before) * k, 1e-5f);
    // Another word: its own entry, the old one fading.
    copy.mood = "sad";
    rig.faces.AnimateFace(rig.scene, rig.root, copy, nullptr, dt);
    EXPECT_NEAR(copy.mood_weights["happy"], (before + (1.0f - before) * k) * (1.0f - k), 1e-5f);
    // The right side is what "sad" had faded to in the copy, about 0.225. Being the current word
    // now, it must have risen from there.
    EXPECT_GT(copy.mood_weights["sad"], 0.5f * (1.0f - k) * (1.0f - k));
}

TEST(FaceJaw, VisemeTargetsHalveTheJawTargetAndHoldTheBone) {
    struct Case {
        std::vector<std::string> targets;
        float jawTargetShare;   // of jawOpen, on the jaw-open target
        bool boneTurns;
    };
    // The jaw-open target comes first wherever it is present, so Weight(0) below is the jaw's and
    // Weight(1) the viseme's.
    const Case cases[] = {
        {{"jawOpen", "viseme_aa"}, 0.5f, false},
        {{"jawOpen"}, 1.0f, false},
        {{}, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targets.size());
        FaceRigFixture rig(c.targets);
        FaceState& face = rig.Face();
        face.blink = face.saccades = false;
        face.nod = 0.0f;
        const SpokenLine line = HeldVisemeLine(4, 1.0f);
        // Two seconds of frames, since the mouth eases toward the track. Each begins with the
        // undo, as in the game's frame, so the bone is turned from its rest pose.
        for (int i = 0; i < 120; ++i) {
            rig.faces.RestoreFacePoses(rig.scene);
            rig.faces.AnimateFace(rig.scene, rig.root, face, &line, 1.0f / 60.0f);
        }
        // The easing needn't reach 1 exactly, so the checks below are scaled by the opening
        // reached. This only makes sure that the mouth is open enough for them to tell anything.
        ASSERT_GT(face.jaw_open, 0.95f);
        // A mesh without targets has no weights, and Weight(0) would read outside the vector.
        if (!c.targets.empty()) {
            EXPECT_NEAR(rig.Weight(0), c.jawTargetShare * face.jaw_open, 1e-4f);
        }
        if (c.targets.size() == 2) {
            EXPECT_NEAR(rig.Weight(1), face.visemes[4], 1e-4f);
        }
        const float turned = AngleDegrees(face.jaw_rest, rig.Rotation(rig.jaw));
        // The bone turns only where the mesh has no jaw target, by 14 degrees at full opening.
        // Doing both would open the mouth twice.
        if (c.boneTurns) EXPECT_NEAR(turned, 14.0f * face.jaw_open, 0.05f);
        else EXPECT_LT(turned, 1e-3f);
    }
}

TEST(FaceEyes, TurnAtMostThirtyDegreesTowardTheTarget) {
    struct Case {
        glm::vec3 offset;   // target from the left eye, world
        float turn;         // degrees
    };
    // The target straight behind would need 180 degrees and is held at 30. The 10 degree one is
    // inside the limit and must be met in full.
    const Case cases[] = {
        {{0.0f, 0.0f, -5.0f}, 30.0f},                                                      // straight behind
        {{5.0f * std::sin(glm::radians(10.0f)), 0.0f, 5.0f * std::cos(glm::radians(10.0f))}, 10.0f},
        {{0.0f, 0.0f, 5.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        FaceRigFixture rig;
        FaceState& face = rig.Face();
        face.blink = face.saccades = false;
        face.has_look_target = true;
        // Column 3 of a world matrix is its position. Measuring from the left eye and not from the
        // head makes the expected angle exact, as the eye sits off the head's centre.
        face.look_point = glm::vec3(rig.scene.WorldMatrix(rig.eyeL)[3]) + c.offset;
        // One short frame has to be enough: the eyes take their full turn at once.
        rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 0.01f);
        EXPECT_NEAR(AngleDegrees(face.eye_left_rest, rig.Rotation(rig.eyeL)), c.turn, 0.05f) << c.offset.x;
    }
}

TEST(FaceHead, NodsOnEmphasisAndIsUndoneTheNextFrame) {
    FaceRigFixture rig;
    FaceState& face = rig.Face();
    face.blink = face.saccades = false;
    face.emphasis = 0.5f;
    // A frame of a millionth of a second leaves the emphasis no time to change, so the head shows
    // the 7 degrees that belong to 0.5.
    rig.faces.AnimateFace(rig.scene, rig.root, face, nullptr, 1e-6f);
    EXPECT_NEAR(AngleDegrees(glm::quat(1, 0, 0, 0), rig.Rotation(rig.head)), 7.0f, 0.05f);
    rig.faces.RestoreFacePoses(rig.scene);
    EXPECT_EQ(rig.Rotation(rig.head), glm::quat(1, 0, 0, 0));
}

TEST(FaceUpdate, FarFacesRestAndGoneOnesAreErased) {
    FaceRigFixture rig({"mouthSmile_L"});
    FaceState& face = rig.Face();
    face.mood_weights["happy"] = 1.0f;
    face.mood = "happy";
    face.mood_amount = 1.0f;
    // Seen from 100 units away the face isn't animated, and the call returns false. The mood is
    // already at full weight, so a target still at 0 shows that nothing was written.
    EXPECT_FALSE(rig.faces.UpdateFaceRigs(rig.scene, nullptr, {0.0f, 0.0f, 100.0f}, 0.01f));
    EXPECT_EQ(rig.Weight(0), 0.0f);
    EXPECT_TRUE(rig.faces.UpdateFaceRigs(rig.scene, nullptr, {0.0f, 0.0f, 5.0f}, 0.01f));
    EXPECT_GT(rig.Weight(0), 0.99f);
    // The update that skipped the far face counts as a frame too.
    EXPECT_EQ(rig.faces.frame_count, 2u);
    // `face` dangles after the next update, which finds the root gone and erases its state.
    rig.scene.DestroyTree(rig.root);
    rig.faces.UpdateFaceRigs(rig.scene, nullptr, {}, 0.01f);
    EXPECT_TRUE(rig.faces.faces.empty());
}

TEST(FaceLookPoints, ListenerEyesHeadAndBody) {
    FaceRigFixture rig;
    rig.Face();
    const entt::entity other = rig.scene.CreateEntity("Crate");
    rig.faces.listener = other;
    // Nowhere near the crate, so the result shows that the listener's point is used and not the
    // entity's own place.
    rig.faces.listener_point = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(rig.faces.LookPointOf(rig.scene, other), glm::vec3(1.0f, 2.0f, 3.0f));
    rig.faces.listener = entt::null;
    // The guard's eyes are found by the scene (its eye bones).
    glm::vec3 eyes;
    ASSERT_TRUE(rig.scene.EyePosition(rig.root, eyes));
    EXPECT_EQ(rig.faces.LookPointOf(rig.scene, rig.root), eyes);
}

// ---- lines ending, with the silent audio device

class FaceLinesWithAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be set before Init for the device to be the silent one. The last argument
        // replaces any value already in the environment.
        setenv("KX_AUDIO_NULL", "1", 1);
        ASSERT_TRUE(audio.Init());
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        folder = fs::temp_directory_path() / ("kx_face_lines_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        wav = (folder / "line.wav").string();
        // 16000 frames at 16000 Hz, one channel: exactly one second of a 300 Hz tone, which the
        // tests rely on for the line's length.
        wavfile::WriteWav(wav, 16000, 1, 16000, [](std::uint32_t f, std::uint16_t) {
            return 0.4f * std::sin(2.0f * 3.14159265f * 300.0f * static_cast<float>(f) / 16000.0f);
        });
    }
    void TearDown() override {
        // The audio is shut down first, so no line is still playing from the file when its folder
        // is deleted.
        audio.Shutdown();
        fs::remove_all(folder);
    }
    AudioSystem audio;
    fs::path folder;
    std::string wav;
};

TEST_F(FaceLinesWithAudio, ALineCutByTheAudioEndsThatFrameAndLeavesItsSubtitle) {
    FaceRigFixture rig;
    std::vector<std::pair<std::int32_t, bool>> ended;
    rig.faces.on_line_ended = [&](std::int32_t id, bool interrupted) { ended.emplace_back(id, interrupted); };
    SayOptions say;
    say.text = "Hello there";
    say.file = wav;
    const std::int32_t id = rig.faces.Say(rig.scene, &audio, rig.root, say);
    ASSERT_NE(id, 0);
    const std::int32_t handle = rig.faces.lines.at(rig.root).voice_handle;
    ASSERT_NE(handle, 0);
    // The length comes from the sound file and not from the text.
    EXPECT_NEAR(rig.faces.lines.at(rig.root).length, 1.0f, 0.01f);
    rig.faces.UpdateFaceRigs(rig.scene, &audio, {}, 0.01f);
    EXPECT_TRUE(ended.empty());
    // Stops the voice behind the face's back, 0.01 s into a one-second line. The next update must
    // notice it and not wait for the length to run out.
    audio.StopLine(handle);
    rig.faces.UpdateFaceRigs(rig.scene, &audio, {}, 0.01f);
    // A line whose audio stopped counts as finished, not as interrupted. That flag is for a lost
    // speaker, as in the next test.
    EXPECT_EQ(ended, (std::vector<std::pair<std::int32_t, bool>>{{id, false}}));
    ASSERT_EQ(rig.faces.ended_lines.size(), 1u);
    EXPECT_EQ(rig.faces.ended_lines[0].text, "Hello there");
    // Counting the frame that ended the line, 0.59 s have passed after this loop and the subtitle
    // is still kept. The next update brings it to 0.601 s and drops it; the extra millisecond
    // keeps rounding from deciding.
    for (int i = 0; i < 58; ++i) rig.faces.UpdateFaceRigs(rig.scene, &audio, {}, 0.01f);
    EXPECT_EQ(rig.faces.ended_lines.size(), 1u);
    rig.faces.UpdateFaceRigs(rig.scene, &audio, {}, 0.011f);
    EXPECT_TRUE(rig.faces.ended_lines.empty());
}

TEST_F(FaceLinesWithAudio, ADestroyedSpeakerStopsItsAudioAndIsInterrupted) {
    FaceRigFixture rig;
    std::vector<std::pair<std::int32_t, bool>> ended;
    rig.faces.on_line_ended = [&](std::int32_t id, bool interrupted) { ended.emplace_back(id, interrupted); };
    SayOptions say;
    say.file = wav;
    const std::int32_t id = rig.faces.Say(rig.scene, &audio, rig.root, say);
    ASSERT_NE(id, 0);
    // Read before the speaker is destroyed, because the update then removes the line's entry.
    const std::int32_t handle = rig.faces.lines.at(rig.root).voice_handle;
    EXPECT_TRUE(audio.LinePlaying(handle));
    rig.scene.DestroyTree(rig.root);
    rig.faces.UpdateFaceRigs(rig.scene, &audio, {}, 0.01f);
    EXPECT_EQ(ended, (std::vector<std::pair<std::int32_t, bool>>{{id, true}}));
    EXPECT_FALSE(audio.LinePlaying(handle));
    EXPECT_TRUE(rig.faces.lines.empty());
    EXPECT_TRUE(rig.faces.ended_lines.empty());
}

TEST(FaceLines, TextLinesEndAtTheirLength) {
    FaceRigFixture rig;
    std::vector<std::pair<std::int32_t, bool>> ended;
    rig.faces.on_line_ended = [&](std::int32_t id, bool interrupted) { ended.emplace_back(id, interrupted); };
    SayOptions say;
    say.text = "Hi";
    say.subtitle = false;
    const std::int32_t id = rig.faces.Say(rig.scene, nullptr, rig.root, say);
    // "Hi" without audio lasts about 0.4 s: 39 frames reach 0.39 s with the line still running,
    // and the longer last one passes 0.4 s.
    for (int i = 0; i < 39; ++i) rig.faces.UpdateFaceRigs(rig.scene, nullptr, {}, 0.01f);
    EXPECT_TRUE(ended.empty());
    rig.faces.UpdateFaceRigs(rig.scene, nullptr, {}, 0.011f);
    EXPECT_EQ(ended, (std::vector<std::pair<std::int32_t, bool>>{{id, false}}));
    EXPECT_TRUE(rig.faces.ended_lines.empty());   // no subtitle
}

namespace {

// The order matters: the tests take the first 9, 10 or 12 names, and index 3 is the left smile.
// Suffixes, full side names and different capitals are mixed on purpose, and each name must bind
// to a channel of its own.
const std::vector<std::string> kTwelveChannelTargets = {
    "eyeBlink_L",  "EyeBlinkRight",   "jawOpen",         "mouthSmile_L", "mouthSmile_R", "mouthFrownLeft",
    "mouthFrownRight", "browInnerUp", "browDownLeft", "browDownRight", "cheekPuff",    "mouthPucker"};

TEST(FaceChannelRigs, TenOrMoreChannelsGiveARigThatTakesOverJawBlinksAndExpressions) {
    const struct {
        std::size_t targets;
        bool rig;
    } cases[] = {{12, true}, {10, true}, {9, false}};
    for (const auto& c : cases) {
        FaceRigFixture f(std::vector<std::string>(kTwelveChannelTargets.begin(),
                                                  kTwelveChannelTargets.begin() + static_cast<long>(c.targets)));
        // Asking for the face is also what puts the FaceRig on the root, so this has to come
        // before the checks.
        FaceState& face = f.Face();
        EXPECT_EQ(f.scene.registry.all_of<FaceRig>(f.root), c.rig) << c.targets;
        EXPECT_EQ(face.uses_face_rig, c.rig);
        // Nine channels give no rig, and fetching the missing component below would be invalid.
        if (!c.rig) continue;
        EXPECT_EQ(BoundChannelCount(f.scene.registry.get<FaceRig>(f.root)), static_cast<int>(c.targets));
        // From channel 8 up the face holds no targets, so the rig is the sole writer of those and
        // no weight is added twice.
        for (int channel = 8; channel < kFaceChannels; ++channel)
            EXPECT_TRUE(face.channels[static_cast<std::size_t>(channel)].empty()) << channel;
    }
}

TEST(FaceChannelRigs, TheFaceAnimationStampsTheSpeechLayerForTheSameUpdate) {
    FaceRigFixture f(kTwelveChannelTargets);
    FaceState& face = f.Face();
    face.blink = false;
    face.mood_weights["smile"] = 0.5f;
    f.faces.UpdateFaceRigs(f.scene, nullptr, glm::vec3(0.0f, 1.6f, 2.0f), 1.0f / 60.0f);
    const FaceRig& rig = f.scene.registry.get<FaceRig>(f.root);
    EXPECT_EQ(rig.target_stamp, f.faces.frame_count) << "the rig pass saw its speech layer live";
    EXPECT_EQ(rig.moods.count("smile"), 1u);
    EXPECT_EQ(rig.mouth_busy, 0.0f) << "no line plays";
    EXPECT_GT(f.Weight(3), 0.0f) << "the smile mood reaches mouthSmile_L through the rig";
    // The mesh shows the rig's own weight for the left smile, entry 23, unchanged: the face adds
    // nothing on top.
    EXPECT_NEAR(f.Weight(3), rig.arkit_weights[23], 1e-6f);
    // The face's undo covers what the rig wrote as well.
    f.faces.RestoreFacePoses(f.scene);
    EXPECT_EQ(f.Weight(3), 0.0f);
}

} // namespace

namespace {

TEST(FaceChannelRigs, ARigGivenLaterPutsBackTheFacesOwnWritesAndBindsThroughIt) {
    // Three targets are too few for a rig of their own, so the face starts out driving them
    // itself.
    FaceRigFixture f({"jawOpen", "mouthSmile_L", "viseme_aa"});
    FaceState& face = f.Face();
    ASSERT_FALSE(face.uses_face_rig);
    face.mood_weights["happy"] = 1.0f;
    f.faces.UpdateFaceRigs(f.scene, nullptr, glm::vec3(0.0f, 1.6f, 2.0f), 1.0f / 60.0f);
    const float smiled = f.Weight(1);
    ASSERT_GT(smiled, 0.0f) << "the face drives the smile target itself";
    f.Weight(2) = 0.3f;  // something else wrote this one since
    FaceRig& rig = f.scene.registry.emplace<FaceRig>(f.root);
    BindArkitChannels(f.scene, f.root, rig);
    // Called once the rig is there and bound. The face's writes must be undone before its channels
    // are emptied, or the smile would stay on the mesh with nobody left to take it back.
    f.faces.RebindForFaceRig(f.scene, f.root);
    EXPECT_TRUE(f.Face().uses_face_rig);
    EXPECT_EQ(f.Weight(1), 0.0f) << "its own write undone";
    // 0.3 isn't what the face left there, so the undo passes over it.
    EXPECT_EQ(f.Weight(2), 0.3f) << "another writer's value kept";
    for (int channel = 8; channel < kFaceChannels; ++channel)
        EXPECT_TRUE(f.Face().channels[static_cast<std::size_t>(channel)].empty()) << channel;
}

} // namespace
