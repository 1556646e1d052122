// The clip editor's model and keys: snapping, choosing a clip and its frame rate, posing from the
// clip, playback, keying by hand and automatically, deleting and moving keys, and attaching.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "../base/CaseName.h"
#include "ClipRig.h"

namespace kx {
namespace {

using test::ClipBench;
using test::ZTurnTrack;

struct SnapCase {
    float fps;
    bool snap;
    float time;
    float expected;
};

class ClipSnapping : public ::testing::TestWithParam<SnapCase> {};

// At 30 fps 0.41 s is frame 12.3 and goes to frame 12, which is 0.4 s. Exactly 2.5 frames goes to
// 3 and -2.5 to -3. A frame rate of zero or below leaves the time as it is, just as switching
// snapping off does, since there is no frame length to round to.
TEST_P(ClipSnapping, RoundsToWholeFramesHalvesAwayFromZero) {
    const SnapCase& c = GetParam();
    ClipEditor editor;
    editor.fps = c.fps;
    editor.snap = c.snap;
    EXPECT_FLOAT_EQ(editor.SnapTime(c.time), c.expected) << c.fps << " fps, snap " << c.snap << ", t " << c.time;
}

INSTANTIATE_TEST_SUITE_P(Table, ClipSnapping,
                         ::testing::Values(SnapCase{30, true, 0.41f, 12.0f / 30.0f}, SnapCase{30, true, 2.5f / 30.0f, 3.0f / 30.0f},
                                           SnapCase{30, true, -2.5f / 30.0f, -3.0f / 30.0f}, SnapCase{24, true, 0.5f, 12.0f / 24.0f},
                                           SnapCase{24, true, 0.52f, 12.0f / 24.0f}, SnapCase{30, false, 0.41f, 0.41f},
                                           SnapCase{0, true, 0.41f, 0.41f}, SnapCase{-5, true, 0.41f, 0.41f}),
                         [](const ::testing::TestParamInfo<SnapCase>& info) {
                             // Test names in a suite must be unique. Two rows share 0.41 s at 30
                             // fps and differ only in the snap flag, so the suffix is needed.
                             const SnapCase& c = info.param;
                             return test::NumberName(c.time) + "_at_" + test::NumberName(c.fps) + "_fps" +
                                    (c.snap ? "" : "_unsnapped");
                         });

TEST(ClipEditorRules, FrameToleranceAndShortTimes) {
    ClipEditor editor;
    // The tolerance is 0.45 of a frame, which at the editor's initial 30 fps is 0.45 / 30 = 0.015
    // s. Many of the times used below are chosen to fall just inside or just outside it.
    EXPECT_FLOAT_EQ(editor.KeyTolerance(), 0.015f);
    editor.fps = 0.5f;   // below one frame a second the frame is one second
    EXPECT_FLOAT_EQ(editor.Frame(), 1.0f);
    // The number of decimals shrinks as the number grows, so the label keeps about the same width.
    EXPECT_EQ(ShortTime(0.5f), "0.500");
    EXPECT_EQ(ShortTime(12.25f), "12.25");
    EXPECT_EQ(ShortTime(100.0f), "100.0");
}

// One row of the table: the spacing of the keys in seconds, the rate the editor has before the
// clip is chosen, and the rate it should have after.
struct RateCase {
    float step;
    float startFps;
    float expected;
};

class ClipFrameRateGuess : public ::testing::TestWithParam<RateCase> {};

// Choosing a clip guesses its frame rate from the spacing of its keys. Keys every 0.02 s give 50
// fps and a spacing of 1 / 24.5 s rounds to 25. Keys every 0.1 s would mean 10 fps, which isn't
// taken, so the editor keeps the rate it had, 30 or 12.
TEST_P(ClipFrameRateGuess, FromTheDensestTracksMedianStep) {
    const RateCase& c = GetParam();
    Scene scene;
    test::AddPoseRig(scene);
    PoseEditor pose;
    pose.Attach(scene, "hero.glb");
    ClipEditor editor;
    editor.Attach(scene, pose, "hero.glb", "hero.glb");
    // Has to be set before the clip is chosen, because this is the rate the guess falls back on.
    editor.fps = c.startFps;
    EditClip clip;
    clip.name = "steps";
    // Three keys with steps of 0.5 and 0.2 s against the other track's eight even ones. If this
    // track were used, the guess would come out differently.
    EditTrack sparse = ZTurnTrack("Spine", {0, 0.1f, 0}, {{0.0f, 0.0f}, {0.5f, 1.0f}, {0.7f, 1.0f}});
    EditTrack dense;
    dense.node = "LeftArm";
    // The tiny tolerance keeps neighbouring keys from being merged into one.
    for (int i = 0; i < 8; ++i) dense.SetKey(c.step * static_cast<float>(i), TrackKey{}, 1e-6f);
    clip.tracks = {sparse, dense};
    clip.duration = 2.0f;
    scene.clips.push_back(SceneClipFromEdit(clip, scene, [&](std::string_view n) { return scene.FindEntity(n); }, nullptr));
    editor.SelectClip(scene, 0);
    EXPECT_FLOAT_EQ(editor.fps, c.expected) << "keys every " << c.step << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, ClipFrameRateGuess,
                         ::testing::Values(RateCase{1.0f / 24.0f, 30, 24}, RateCase{0.02f, 30, 50}, RateCase{0.1f, 30, 30},
                                           RateCase{0.1f, 12, 12}, RateCase{1.0f / 24.5f, 30, 25}, RateCase{1.0f / 60.0f, 24, 60}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return "keys_every_" + test::NumberName(info.param.step) + "_s_from_" +
                                    test::NumberName(info.param.startFps) + "_fps";
                         });

// The clip is 2 s long, so a playhead left at 5 s is pulled back to its end. The scene holds one
// clip, which makes both 1 and -1 out of range, and neither clears the current choice.
TEST_F(ClipBench, ChoosingAClipCopiesItAndSetsThePanelFields) {
    AddClip(Walk());
    editor.time = 5.0f;
    editor.SelectClip(scene, 0);
    EXPECT_EQ(editor.clip_index, 0);
    EXPECT_EQ(editor.clip.name, "walk");
    EXPECT_FLOAT_EQ(editor.time, 2.0f) << "the playhead clamped to the clip";
    EXPECT_FLOAT_EQ(editor.length_field, 2.0f);
    EXPECT_FLOAT_EQ(editor.trim_end, 2.0f);
    EXPECT_STREQ(editor.name_field, "walk");
    EXPECT_FLOAT_EQ(ZDegrees(Local("LeftArm").rotation), 0.0f) << "a closed timeline doesn't pose the model";
    editor.SelectClip(scene, 1);
    editor.SelectClip(scene, -1);
    EXPECT_EQ(editor.clip_index, 0) << "out of range does nothing";
}

TEST_F(ClipBench, OpeningStopsTheModelsClipsAndPosesFromTheClip) {
    AddClip(Walk());
    // An empty entry is enough here: opening the timeline must clear the list, so that no playing
    // clip is left to drive the bones the editor is posing.
    scene.playing.emplace_back();
    editor.SelectClip(scene, 0);
    editor.time = 1.0f;
    editor.SetOpen(scene, true);
    EXPECT_TRUE(scene.playing.empty());
    EXPECT_TRUE(pose.posing);
    EXPECT_NEAR(ZDegrees(Local("LeftArm").rotation), 40.0f, 1e-3f);
}

// The arm's keys are 0 degrees at 0 s and 40 at 1 s, so it stands at 20 at 0.5 s. The head has no
// track, so its turn isn't kept but replaced by the rest pose.
TEST_F(ClipBench, AnUnkeyedBoneGoesBackToRestWhenThePlayheadMoves) {
    OpenWalk();
    pose.TurnBone(scene, Bone("Head"), {1, 0, 0}, 30.0f);
    editor.SeekTo(scene, 0.5f);
    // The absolute value is needed because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::abs(glm::dot(Local("Head").rotation, glm::quat(1, 0, 0, 0))), 1.0f, 1e-6f);
    EXPECT_NEAR(ZDegrees(Local("LeftArm").rotation), 20.0f, 1e-3f);
    EXPECT_FALSE(pose.pose_edited) << "posing from the clip is no edit to key";
}

TEST_F(ClipBench, KeyingSnapsThePlayheadAndSaysWhere) {
    OpenWalk();
    // 0.41 s is frame 12.3, so both the key and the playhead end up at frame 12. The status gives
    // the frame first and then the seconds.
    editor.time = 0.41f;
    pose.selected = Bone("Head");
    editor.KeySelected(scene);
    ASSERT_NE(Track("Head"), nullptr);
    EXPECT_FLOAT_EQ(Track("Head")->times.at(0), 0.4f);
    EXPECT_FLOAT_EQ(editor.time, 0.4f);
    EXPECT_EQ(editor.status, "Keyed 1 bone at 12 (0.400 s)");
    EXPECT_TRUE(Track("Head")->has_translation && Track("Head")->has_rotation);
    // Scale is left out of a new track as long as the bone's scale is unchanged.
    EXPECT_FALSE(Track("Head")->has_scale);
    EXPECT_TRUE(editor.unsaved);
    EXPECT_EQ(editor.edited.count("walk"), 1u);
    EXPECT_EQ(pose.undo.size(), 1u);
}

// With snapping off the second key is 0.01 s from the first, inside the 0.015 s tolerance. It
// therefore replaces the pose of the first key, which stays at 0.40 s instead of drifting to 0.41.
TEST_F(ClipBench, KeyingWithinTheToleranceOverwritesAndKeepsTheTime) {
    OpenWalk();
    editor.snap = false;
    editor.time = 0.40f;
    pose.selected = Bone("Head");
    editor.KeySelected(scene);
    Local("Head").rotation = test::TurnAboutZ(10.0f);
    editor.time = 0.41f;
    editor.KeySelected(scene);
    ASSERT_EQ(Track("Head")->keys.size(), 1u);
    EXPECT_FLOAT_EQ(Track("Head")->times[0], 0.40f);
    EXPECT_NEAR(ZDegrees(Track("Head")->keys[0].rotation), 10.0f, 1e-3f);
}

TEST_F(ClipBench, KeyMessagesCountTheListAndScaleTurnsOnScaleKeys) {
    OpenWalk();
    editor.time = 0.4f;
    editor.KeyBones(scene, {Bone("Head"), 9999}, true);
    EXPECT_EQ(editor.status, "Keyed 2 bones at 12 (0.400 s)") << "an index past the bones still counts";
    EXPECT_FALSE(Track("Head")->has_scale);
    // A scale other than the rest one is what switches on the track's scale keys.
    Local("Head").scale = glm::vec3(1.1f);
    editor.KeyBones(scene, {Bone("Head")}, true);
    EXPECT_TRUE(Track("Head")->has_scale);
    // No bone is selected in this test, so this ends in a message and keys nothing.
    editor.KeySelected(scene);
    EXPECT_EQ(editor.status, "Pick a bone to key (click it on the model).");
    // The clip ends at 2 s. At 30 fps 3 s is frame 90, and the key put there moves the end of the
    // clip with it.
    editor.time = 3.0f;
    editor.KeyAll(scene);
    EXPECT_EQ(editor.status, "Keyed 70 bones at 90 (3.000 s)");
    EXPECT_FLOAT_EQ(editor.clip.duration, 3.0f) << "keying past the end lengthens the clip";
}

TEST_F(ClipBench, AutoKeyKeysExactlyTheMovedBonesInTheTurnsUndoStep) {
    OpenWalk();
    editor.SeekTo(scene, 0.5f);
    // The turn adds to the pose the clip gave at 0.5 s: 20 + 15 = 35 degrees, which is what the
    // new key must hold.
    pose.TurnBone(scene, Bone("LeftArm"), {0, 0, 1}, 15.0f);
    editor.AutoKey(scene);
    EXPECT_EQ(editor.status, "Keyed 1 bone at 15 (0.500 s)");
    ASSERT_EQ(Track("LeftArm")->keys.size(), 4u);
    EXPECT_NEAR(ZDegrees(Track("LeftArm")->Sample(0.5f).rotation), 35.0f, 1e-3f);
    EXPECT_EQ(pose.undo.size(), 1u) << "the turn's own step";
    // Turning the bone made the undo step and the automatic key joined it, so a single undo
    // returns both the three old keys and the 20 degrees.
    pose.Undo(scene);
    EXPECT_EQ(editor.clip.FindTrack("LeftArm")->keys.size(), 3u) << "one undo takes back the key";
    EXPECT_NEAR(ZDegrees(Local("LeftArm").rotation), 20.0f, 1e-3f) << "and the turn";
    pose.Redo(scene);
    EXPECT_EQ(editor.clip.FindTrack("LeftArm")->keys.size(), 4u);
}

// AutoKey clears the edit flag even when it keys nothing. Without that, an old turn made during
// playback or with automatic keys off would be keyed as soon as they came back on, as the last
// call here checks.
TEST_F(ClipBench, AutoKeyDoesNothingWhilePlayingOrOffAndAlwaysTakesTheEditFlag) {
    OpenWalk();
    editor.playing = true;
    pose.TurnBone(scene, Bone("Head"), {0, 0, 1}, 15.0f);
    editor.AutoKey(scene);
    EXPECT_EQ(Track("Head"), nullptr);
    EXPECT_FALSE(pose.pose_edited);
    editor.playing = false;
    editor.auto_key = false;
    pose.TurnBone(scene, Bone("Head"), {0, 0, 1}, 15.0f);
    editor.AutoKey(scene);
    EXPECT_EQ(Track("Head"), nullptr);
    editor.auto_key = true;
    editor.AutoKey(scene);
    EXPECT_EQ(Track("Head"), nullptr) << "the edit flag was taken by the earlier call";
}

TEST_F(ClipBench, PlaybackStopsAtTheEndOrWraps) {
    OpenWalk();
    editor.loop_playback = false;
    editor.playing = true;
    editor.time = 1.5f;
    // 1.5 + 1.0 passes the end at 2 s, so the time is held there and playback stops.
    editor.Update(scene, 1.0f);
    EXPECT_FLOAT_EQ(editor.time, 2.0f);
    EXPECT_FALSE(editor.playing);
    editor.loop_playback = true;
    editor.playing = true;
    editor.play_speed = 0.5f;
    editor.Update(scene, 2.0f);   // 2.0 + 1.0 wraps to 1.0
    EXPECT_FLOAT_EQ(editor.time, 1.0f);
    EXPECT_NEAR(ZDegrees(Local("LeftArm").rotation), 40.0f, 1e-3f);
    // Playback is still on at this point, so it is the scrub alone that keeps Update from moving
    // the time.
    editor.scrubbing = true;
    editor.Update(scene, 0.5f);
    EXPECT_FLOAT_EQ(editor.time, 1.0f) << "a scrub holds the playhead";
}

TEST_F(ClipBench, UpdateDropsAClipTheSceneLost) {
    OpenWalk();
    // The editor refers to its clip by index, which no longer points at anything once the list is
    // cleared. Update has to notice this and go back to -1, no clip.
    scene.clips.clear();
    editor.Update(scene, 0.1f);
    EXPECT_EQ(editor.clip_index, -1);
}

TEST_F(ClipBench, DeletingSaysWhenThereIsNoKeyAndRemovesEmptiedTracks) {
    OpenWalk();
    // The spine has keys at 0 and 2 s but none at 1 s. A deletion that finds nothing must not
    // leave an undo step behind.
    EXPECT_FALSE(editor.DeleteKey(scene, Bone("Spine"), 1.0f));
    EXPECT_EQ(editor.status, "No key there to delete.");
    EXPECT_TRUE(pose.undo.empty());
    editor.time = 0.5f;
    editor.KeyBones(scene, {Bone("Head")}, true);
    // 0.51 s finds the key at 0.5 s because they are closer than the tolerance.
    EXPECT_TRUE(editor.DeleteKey(scene, Bone("Head"), 0.51f));
    EXPECT_EQ(editor.status, "Deleted 1 key");
    EXPECT_EQ(Track("Head"), nullptr) << "the only key's track goes";
    // No key is marked any more. The value can't be -1, since as a bone index that stands for the
    // keys of every track.
    EXPECT_EQ(editor.key_row, -2);
    EXPECT_FALSE(editor.DeleteKey(scene, 500, 0.0f)) << "past the bones: only a track of no name matches";
}

TEST_F(ClipBench, DeletingEveryTrackAtATime) {
    OpenWalk();
    editor.time = 0.0f;
    editor.KeyBones(scene, {Bone("Head")}, true);
    // The index -1 takes the keys at this time from every track: one each from the head, the left
    // arm and the spine. The head's track had no other key and disappears, while the arm keeps two
    // and the spine one.
    EXPECT_TRUE(editor.DeleteKey(scene, -1, 0.0f));
    EXPECT_EQ(editor.status, "Deleted 3 keys");
    EXPECT_EQ(Track("Head"), nullptr);
    EXPECT_EQ(Track("LeftArm")->keys.size(), 2u);
    EXPECT_EQ(Track("Spine")->keys.size(), 1u);
}

TEST_F(ClipBench, MovingKeysSnapsClampsAndLengthens) {
    OpenWalk();
    // A target before the start is clamped to 0, where the arm has a key already. The moved key
    // wins, so the key at 0 now holds 40 degrees and the track has one key fewer.
    EXPECT_TRUE(editor.MoveKey(scene, Bone("LeftArm"), 1.0f, -0.3f));
    EXPECT_FLOAT_EQ(Track("LeftArm")->times[0], 0.0f) << "onto the key at 0, overwriting it";
    EXPECT_EQ(Track("LeftArm")->keys.size(), 2u);
    EXPECT_NEAR(ZDegrees(Track("LeftArm")->keys[0].rotation), 40.0f, 1e-3f);
    EXPECT_EQ(editor.status, "Moved to 0.000 s");
    const size_t steps = pose.undo.size();
    // As a float 2.0000001 rounds to 2.0, so the key wouldn't move. This and the next call change
    // nothing and must add no undo step.
    EXPECT_FALSE(editor.MoveKey(scene, -1, 2.0f, 2.0000001f)) << "onto its own time";
    EXPECT_FALSE(editor.MoveKey(scene, -1, 1.3f, 1.5f)) << "no key there";
    EXPECT_EQ(pose.undo.size(), steps);
    // 2.51 s is frame 75.3 and snaps to frame 75, which is 2.5 s. That lies past the end, so the
    // clip grows to match, and the marked key's time follows it.
    EXPECT_TRUE(editor.MoveKey(scene, -1, 2.0f, 2.51f));
    EXPECT_FLOAT_EQ(editor.clip.duration, 2.5f);
    EXPECT_FLOAT_EQ(editor.key_time, 2.5f);
    EXPECT_FLOAT_EQ(Track("Spine")->times.back(), 2.5f);
}

// Five keys on two tracks give four times: 0.01 is within 0.015 s of 0 and joins it under the
// earlier time, while 0.52 is too far from 0.5.
TEST_F(ClipBench, KeyTimesMergeWithinTheTolerance) {
    EditClip clip;
    clip.tracks.push_back(ZTurnTrack("A", {}, {{0.0f, 0}, {0.5f, 0}}));
    clip.tracks.push_back(ZTurnTrack("B", {}, {{0.01f, 0}, {0.52f, 0}, {1.0f, 0}}));
    editor.clip = clip;
    const std::vector<float> times = editor.KeyTimes();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_FLOAT_EQ(times[0], 0.0f);
    EXPECT_FLOAT_EQ(times[1], 0.5f);
    EXPECT_FLOAT_EQ(times[2], 0.52f) << "0.02 s apart is more than 0.45 frame";
    EXPECT_FLOAT_EQ(times[3], 1.0f);
}

// The editor is attached but no clip has been chosen. Even the messages stay away and the playhead
// doesn't move.
TEST_F(ClipBench, OperationsWithoutAClipDoNothing) {
    EXPECT_FALSE(editor.DeleteKey(scene, -1, 0.0f));
    EXPECT_FALSE(editor.MoveKey(scene, -1, 0.0f, 1.0f));
    editor.KeyAll(scene);
    editor.SeekTo(scene, 1.0f);
    EXPECT_TRUE(editor.status.empty());
    EXPECT_FLOAT_EQ(editor.time, 0.0f);
    EXPECT_TRUE(pose.undo.empty());
}

TEST_F(ClipBench, AttachingReadsTheSidecarAndResets) {
    AnimSidecar sidecar;
    EditClip a = Walk(), b = Walk();
    b.name = "run";
    sidecar.clips = {a, b};
    ASSERT_TRUE(WriteAnimSidecar((folder.path / "hero.anims.json").string(), sidecar));
    // Opens a clip and fills the clipboard first, so that attaching again has something to reset.
    OpenWalk();
    editor.clipboard.push_back({});
    Attach();
    EXPECT_EQ(editor.status, "2 edited clips from hero.anims.json");
    EXPECT_EQ(editor.edited.size(), 2u);
    EXPECT_FALSE(editor.open);
    EXPECT_EQ(editor.clip_index, -1);
    EXPECT_TRUE(editor.clipboard.empty());
    EXPECT_FALSE(editor.unsaved);
    EXPECT_TRUE(pose.capture_extra && pose.restore_extra);
}

// A sidecar that can't be parsed doesn't stop the editor from working: the error goes into the
// status, and the next save writes a file that reads back properly.
TEST_F(ClipBench, AnUnreadableSidecarIsSaidAndSavingReplacesIt) {
    std::ofstream(folder.path / "hero.anims.json") << "not json";
    Attach();
    EXPECT_EQ(editor.status.rfind("Couldn't read hero.anims.json: ", 0), 0u) << editor.status;
    OpenWalk();
    editor.KeyAll(scene);
    EXPECT_TRUE(editor.Save());
    AnimSidecar read;
    EXPECT_TRUE(ReadAnimSidecar((folder.path / "hero.anims.json").string(), read));
}

// The arm's rotation of the scene's "walk" at 1 s.
float ArmDegreesAtOne(const Scene& scene) {
    const entt::entity arm = scene.FindEntity("LeftArm");
    for (const Clip::Channel& channel : scene.clips.at(0).channels)
        if (channel.target == arm && channel.path == Clip::Path::Rotation) {
            // The channel stores x, y, z, w but the quaternion's constructor takes w first.
            const glm::vec4 v = channel.Sample(1.0f);
            return test::ZDegrees(glm::quat(v.w, v.x, v.y, v.z));
        }
    // No angle comes near this value, so a missing channel fails the caller's check instead of
    // passing as 0 degrees.
    return -1000.0f;
}

TEST_F(ClipBench, AConvertedModelGetsItsSidecarClipsFromTheEditor) {
    AnimSidecar sidecar;
    EditClip walk = Walk();
    // Both keys hold 70 degrees, so the sidecar's arm reads 70 at 1 s, against 40 in the scene's
    // own clip. That tells which of the two is in the scene.
    walk.tracks[0] = ZTurnTrack("LeftArm", {0.12f, 0, 0}, {{0.0f, 70.0f}, {2.0f, 70.0f}});
    sidecar.clips = {walk};
    ASSERT_TRUE(WriteAnimSidecar((folder.path / "hero.anims.json").string(), sidecar));
    AddClip(Walk());
    // The second path has an extra "." and capitals but still counts as the model's own file, so
    // the scene's clip is left alone.
    editor.Attach(scene, pose, Model(), folder.path / "." / "HERO.glb");
    EXPECT_NEAR(ArmDegreesAtOne(scene), 40.0f, 1e-3f) << "the same file: the loader applied the sidecar already";
    // Here the model was loaded from a converted copy in another folder, so the editor itself puts
    // the clips of the sidecar beside the source into the scene. They are matched by name, which
    // is why there is still one clip and not two.
    editor.Attach(scene, pose, folder.path / "hero.fbx", folder.path / "cache" / "hero.glb");
    ASSERT_EQ(scene.clips.size(), 1u) << "the clip of that name replaced in place";
    EXPECT_NEAR(ArmDegreesAtOne(scene), 70.0f, 1e-3f);
}

}  // namespace
}  // namespace kx
