// The clip editor's clip-wide edits, their undo on the pose editor's steps, saving, export and
// the unsaved-clips question.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "../base/CaseName.h"
#include "../devtools/ClipRig.h"
#include "viewer/ViewerOpen.h"

namespace kx {
namespace {

using test::ClipBench;
using test::ZTurnTrack;

// A clip of one track "LeftArm" with keys at the edges and inside, at 30 fps: 0 -> 0 deg,
// 0.5 -> 30, 1.5 -> 90, 2 -> 120 (linear, so the angle is 60 t), and events at 0, 1 and 2 s.
EditClip EdgeClip() {
    EditClip clip;
    clip.name = "edge";
    clip.duration = 2.0f;
    clip.tracks.push_back(ZTurnTrack("LeftArm", {0.12f, 0, 0}, {{0.0f, 0.0f}, {0.5f, 30.0f}, {1.5f, 90.0f}, {2.0f, 120.0f}}));
    clip.events = {{0.0f, "start"}, {1.0f, "step"}, {2.0f, "end"}};
    clip.has_events = true;
    return clip;
}

// One edit of EdgeClip and all it must leave behind. The lists times and degrees run in parallel:
// the test checks only the length of times against the track and then indexes both with the same
// i, so a new case needs an angle for each time.
struct TimesCase {
    const char* what;
    std::function<void(ClipEditor&, Scene&)> edit;
    std::vector<float> times;         // the track's key times after the edit
    std::vector<float> degrees;       // its keys' angles
    float duration;
    std::vector<float> eventTimes;
    const char* status;
};

// ClipBench is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ClipTimesEdits : public ClipBench, public ::testing::WithParamInterface<TimesCase> {};

TEST_P(ClipTimesEdits, KeysAtTheEdgesKeepTheirPoses) {
    const TimesCase& c = GetParam();
    AddClip(EdgeClip());
    editor.SetOpen(scene, true);
    editor.SelectClip(scene, 0);
    // The playhead stands at 1.8 s, past the new end in several cases and between two keys. The
    // expected keys don't mention it, so an edit that keyed the playhead's pose would show up as
    // an extra key.
    editor.time = 1.8f;
    c.edit(editor, scene);
    const EditTrack* track = Track("LeftArm");
    ASSERT_NE(track, nullptr);
    // This has to stop the test, not just report, because the loop below reads the track's keys by
    // the index of the expected list.
    ASSERT_EQ(track->times.size(), c.times.size()) << c.what;
    for (size_t i = 0; i < c.times.size(); ++i) {
        EXPECT_NEAR(track->times[i], c.times[i], 1e-5f) << c.what << " key " << i;
        // The angle is recovered from the key's rotation, which costs precision, so it gets a
        // wider tolerance than the times.
        EXPECT_NEAR(test::ZDegrees(track->keys[i].rotation), c.degrees[i], 1e-3f) << c.what << " key " << i;
    }
    EXPECT_NEAR(editor.clip.duration, c.duration, 1e-5f) << c.what;
    ASSERT_EQ(editor.clip.events.size(), c.eventTimes.size()) << c.what;
    for (size_t i = 0; i < c.eventTimes.size(); ++i) EXPECT_NEAR(editor.clip.events[i].time, c.eventTimes[i], 1e-5f) << c.what;
    EXPECT_EQ(editor.status, c.status) << c.what;
    // Even the cases that leave the keys as they are, such as length 3 or a trim of the whole
    // clip, push exactly one step.
    EXPECT_EQ(pose.undo.size(), 1u) << c.what;
    // The edit works on editor.clip; the scene holds its own clip, which has to follow at once
    // without a save.
    EXPECT_NEAR(scene.clips[0].duration, c.duration, 1e-5f) << c.what << ": the scene clip rebuilt";
}

// New edge keys take the angle 60 t at the cut: 1.2 s gives 72, trimming at 0.2 and 1.9 gives 12
// and 114, and the one-frame clip ends at 60 / 30 = 2. A trim also shifts what it keeps, so the
// key at 0.5 lands on 0.3 and the event at 1 on 0.8, while events outside the range go. Where a
// key already sits on the edge, no second one is added. Speed divides times by the clamped factor:
// 2 / 20 = 0.1 s and 2 / 0.05 = 40 s. The statuses show fewer decimals as numbers grow: 1.000 but
// 40.00.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipTimesEdits,
    ::testing::Values(
        TimesCase{"length 1.2 keeps the pose there", [](ClipEditor& e, Scene& s) { e.SetLength(s, 1.2f); }, {0.0f, 0.5f, 1.2f},
                  {0.0f, 30.0f, 72.0f}, 1.2f, {0.0f, 1.0f}, "Length 1.200 s"},
        TimesCase{"length 0 is one frame", [](ClipEditor& e, Scene& s) { e.SetLength(s, 0.0f); }, {0.0f, 1.0f / 30.0f},
                  {0.0f, 2.0f}, 1.0f / 30.0f, {0.0f}, "Length 0.033 s"},
        TimesCase{"length 3 adds no key", [](ClipEditor& e, Scene& s) { e.SetLength(s, 3.0f); }, {0.0f, 0.5f, 1.5f, 2.0f},
                  {0.0f, 30.0f, 90.0f, 120.0f}, 3.0f, {0.0f, 1.0f, 2.0f}, "Length 3.000 s"},
        TimesCase{"trim 0.5 to 1.5 over keys on both edges", [](ClipEditor& e, Scene& s) { e.Trim(s, 0.5f, 1.5f); }, {0.0f, 1.0f},
                  {30.0f, 90.0f}, 1.0f, {0.5f}, "Trimmed to 1.000 s"},
        TimesCase{"trim 0.2 to 1.9 between keys", [](ClipEditor& e, Scene& s) { e.Trim(s, 0.2f, 1.9f); }, {0.0f, 0.3f, 1.3f, 1.7f},
                  {12.0f, 30.0f, 90.0f, 114.0f}, 1.7f, {0.8f}, "Trimmed to 1.700 s"},
        TimesCase{"trim of the whole clip", [](ClipEditor& e, Scene& s) { e.Trim(s, -1.0f, 5.0f); }, {0.0f, 0.5f, 1.5f, 2.0f},
                  {0.0f, 30.0f, 90.0f, 120.0f}, 2.0f, {0.0f, 1.0f, 2.0f}, "Trimmed to 2.000 s"},
        TimesCase{"speed x2 halves every time", [](ClipEditor& e, Scene& s) { e.SetSpeed(s, 2.0f); }, {0.0f, 0.25f, 0.75f, 1.0f},
                  {0.0f, 30.0f, 90.0f, 120.0f}, 1.0f, {0.0f, 0.5f, 1.0f}, "Speed x2.00: now 1.000 s"},
        TimesCase{"speed x25 acts as x20", [](ClipEditor& e, Scene& s) { e.SetSpeed(s, 25.0f); }, {0.0f, 0.025f, 0.075f, 0.1f},
                  {0.0f, 30.0f, 90.0f, 120.0f}, 0.1f, {0.0f, 0.05f, 0.1f}, "Speed x20.0: now 0.100 s"},
        TimesCase{"speed x0.01 acts as x0.05", [](ClipEditor& e, Scene& s) { e.SetSpeed(s, 0.01f); }, {0.0f, 10.0f, 30.0f, 40.0f},
                  {0.0f, 30.0f, 90.0f, 120.0f}, 40.0f, {0.0f, 20.0f, 40.0f}, "Speed x0.05: now 40.00 s"}),
    test::NameByField<&TimesCase::what>{});

TEST_F(ClipBench, TrimAndSpeedMoveThePlayheadAndRefuseEmptyRanges) {
    AddClip(EdgeClip());
    editor.SelectClip(scene, 0);
    editor.time = 1.8f;
    // A range of no length is refused before anything is recorded, hence the empty undo list.
    editor.Trim(scene, 1.2f, 1.2f);
    EXPECT_EQ(editor.status, "The end has to be after the start.");
    EXPECT_TRUE(pose.undo.empty());
    editor.Trim(scene, 0.5f, 1.5f);
    // The old time 1.8 lies past the trimmed clip's end, even after taking off the 0.5 s cut from
    // the front, so the playhead stops at the new end.
    EXPECT_FLOAT_EQ(editor.time, 1.0f);
    // The range fields are reset to span the new clip. Left at 0.5 and 1.5 they would describe
    // times of the clip as it was before the trim.
    EXPECT_FLOAT_EQ(editor.trim_start, 0.0f);
    EXPECT_FLOAT_EQ(editor.trim_end, 1.0f);
    EXPECT_FLOAT_EQ(editor.length_field, 1.0f);
    editor.SetSpeed(scene, 0.0f);
    editor.SetSpeed(scene, -2.0f);
    EXPECT_FLOAT_EQ(editor.clip.duration, 1.0f) << "a factor of 0 or below does nothing";
    // Half speed doubles the length from 1 s to 2 s, and the playhead is scaled along with the
    // keys, so it stays on the same pose: 1.0 / 0.5 = 2.0.
    editor.SetSpeed(scene, 0.5f);
    EXPECT_FLOAT_EQ(editor.time, 2.0f);
    EXPECT_FLOAT_EQ(editor.trim_end, 2.0f);
    editor.SetLength(scene, 3.0f);
    EXPECT_FLOAT_EQ(editor.trim_end, 3.0f) << "the trim range covers the longer clip";
    EXPECT_FLOAT_EQ(editor.length_field, 3.0f);
    // Making the clip longer moves no key, so the playhead has no reason to move either.
    EXPECT_FLOAT_EQ(editor.time, 2.0f);
}

TEST_F(ClipBench, MakeLoopClosesEachTrackOnItsFirstPose) {
    EditClip late = EdgeClip();
    // Neither end of the 2 s clip has a key exactly on it: the first is 0.2 s in and the last 0.01
    // s short. That exercises both branches, adding a key at the start and reusing the one near
    // the end.
    late.tracks[0] = ZTurnTrack("LeftArm", {0.12f, 0, 0}, {{0.2f, 10.0f}, {1.0f, 50.0f}, {1.99f, 80.0f}});
    AddClip(late);
    editor.SelectClip(scene, 0);
    // Both flags are cleared by hand so that the check further down proves MakeLoop turns them on.
    editor.clip.loop = editor.loop_playback = false;
    editor.MakeLoop(scene);
    const EditTrack* track = Track("LeftArm");
    // Three keys plus the new one at 0 make four. A fifth would mean that a separate key was put
    // at 2.0 right behind the one at 1.99.
    ASSERT_EQ(track->times.size(), 4u);
    EXPECT_FLOAT_EQ(track->times.front(), 0.0f);
    // Before its first key the track holds that key's pose, so the new key at 0 gets the 10
    // degrees from 0.2 s. The last key then takes the same angle in place of its 80.
    EXPECT_NEAR(test::ZDegrees(track->keys.front().rotation), 10.0f, 1e-3f);
    EXPECT_FLOAT_EQ(track->times.back(), 1.99f) << "the key within the tolerance of the end is overwritten in place";
    EXPECT_NEAR(test::ZDegrees(track->keys.back().rotation), 10.0f, 1e-3f);
    EXPECT_TRUE(editor.clip.loop && editor.loop_playback);
    EXPECT_EQ(editor.status, "The last frame is the first: it loops.");
}

// The names already in the scene, the name asked for, and the one that must come back.
struct NameCase {
    std::vector<std::string> sceneClips;
    std::string base;
    std::string expected;
};

class UniqueClipNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(UniqueClipNames, NumbersFromTwoWithoutASeparator) {
    Scene scene;
    // emplace_back returns the new clip, so only its name is filled in; the name is all this test
    // varies.
    for (const std::string& name : GetParam().sceneClips) scene.clips.emplace_back().name = name;
    EXPECT_EQ(UniqueClipName(scene, GetParam().base), GetParam().expected);
}

// A free name comes back unchanged. Otherwise the first free number from 2 is taken, so walk
// beside walk3 fills the gap with walk2 and doesn't go on to walk4. The number goes after the
// whole name asked for, which turns walk_edit into walk_edit3 when walk_edit and walk_edit2 exist.
// The comparison is case-sensitive: Walk doesn't block walk. A taken empty name becomes just "2".
INSTANTIATE_TEST_SUITE_P(Table, UniqueClipNames,
                         ::testing::Values(NameCase{{}, "walk", "walk"}, NameCase{{"walk"}, "walk", "walk2"},
                                           NameCase{{"walk", "walk2", "walk3"}, "walk", "walk4"},
                                           NameCase{{"walk", "walk3"}, "walk", "walk2"}, NameCase{{"Walk"}, "walk", "walk"},
                                           NameCase{{"walk_edit", "walk_edit2"}, "walk_edit", "walk_edit3"},
                                           NameCase{{""}, "", "2"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             // gtest needs a distinct name for each case, made of letters, digits
                             // and underscores. Several cases ask for walk, so the base alone
                             // would collide and the scene's names are added.
                             std::string name = test::SpelledName(info.param.base) + "_among";
                             for (const std::string& clip : info.param.sceneClips) name += "_" + test::SpelledName(clip);
                             return info.param.sceneClips.empty() ? name + "_none" : name;
                         });

TEST_F(ClipBench, DuplicateAndNewFromPoseAppendClipsUnderUniqueNames) {
    OpenWalk();
    ASSERT_TRUE(editor.Duplicate(scene, ""));
    EXPECT_EQ(editor.status, "Duplicated as \"walk_edit\"");
    // A duplicate becomes the working clip, so walk is selected again first. The second copy is
    // then made from walk too and has to step past the taken walk_edit.
    editor.SelectClip(scene, 0);
    ASSERT_TRUE(editor.Duplicate(scene, ""));
    EXPECT_EQ(editor.clip.name, "walk_edit2");
    // walk is 0, walk_edit 1 and the new copy 2: duplicates are appended, so the indices of
    // existing clips stay valid.
    EXPECT_EQ(editor.clip_index, 2);
    EXPECT_STREQ(editor.name_field, "walk_edit2");
    EXPECT_EQ(scene.clips[0].name, "walk") << "the source stays";
    EXPECT_EQ(scene.clips[2].channels.size(), scene.clips[0].channels.size());
    EXPECT_TRUE(pose.undo.empty()) << "duplicating pushes no undo step";

    pose.TurnBone(scene, Bone("Head"), {1, 0, 0}, 20.0f);
    ASSERT_TRUE(editor.NewFromPose(scene, ""));
    // The second call finds pose_clip taken by the first, which shows that the default name goes
    // through the same numbering as duplicates.
    ASSERT_TRUE(editor.NewFromPose(scene, ""));
    EXPECT_EQ(editor.status, "New clip \"pose_clip2\" from the pose (1 s)");
    EXPECT_EQ(scene.clips.back().name, "pose_clip2");
    // The new clip has a track for each of the 70 bones that a whole-pose paste keys, not just for
    // the head that was turned.
    EXPECT_EQ(editor.clip.tracks.size(), 70u);
    for (const EditTrack& track : editor.clip.tracks) {
        // Two keys, at 0 and at 1 s, give the clip a length although it holds a single pose.
        ASSERT_EQ(track.times.size(), 2u) << track.node;
        EXPECT_FLOAT_EQ(track.times[1], 1.0f);
        EXPECT_FALSE(track.has_scale);
    }
    EXPECT_FLOAT_EQ(editor.clip.duration, 1.0f);
    // Clips made earlier stay in the edited set after another one becomes the working clip;
    // otherwise a later save would leave them out.
    EXPECT_EQ(editor.edited.count("pose_clip"), 1u);
    EXPECT_EQ(editor.edited.count("walk_edit"), 1u);
}

TEST_F(ClipBench, RenameRefusesTakenEmptyAndUnchangedNames) {
    OpenWalk();
    EditClip run = Walk();
    run.name = "run";
    AddClip(run);
    EXPECT_FALSE(editor.Rename(scene, "run"));
    EXPECT_EQ(editor.status, "There's already a clip named \"run\".");
    // The refusal above left its message. Clearing it lets the check below show that the unchanged
    // and the empty name are turned down without a word.
    editor.status.clear();
    EXPECT_FALSE(editor.Rename(scene, "walk"));
    EXPECT_FALSE(editor.Rename(scene, ""));
    EXPECT_TRUE(editor.status.empty());
    EXPECT_TRUE(editor.Rename(scene, "stride"));
    EXPECT_EQ(editor.status, "Renamed \"walk\" to \"stride\"");
    EXPECT_EQ(scene.clips[0].name, "stride");
    // The edited clips are found by name, so a rename has to move the entry. If the old one
    // stayed, saving would write the clip under both names.
    EXPECT_EQ(editor.edited.count("walk"), 0u);
    EXPECT_EQ(editor.edited.count("stride"), 1u);
}

TEST_F(ClipBench, TheClipboardSurvivesAnotherClipAndPastesEveryBoneInOneStep) {
    OpenWalk();
    // The second clip is a copy of walk under another name, so the arm's angle at 0.5 s can only
    // become that of 1 s through the paste.
    EditClip other = Walk();
    other.name = "other";
    AddClip(other);
    editor.SeekTo(scene, 1.0f);
    editor.CopyPose(scene);
    EXPECT_EQ(editor.status, "Copied the pose at 1.000 s");
    editor.SelectClip(scene, 1);
    editor.SeekTo(scene, 0.5f);
    // The count is taken right before the paste, so the check measures the paste alone, whatever
    // came earlier.
    const size_t steps = pose.undo.size();
    editor.PastePose(scene);
    EXPECT_EQ(pose.undo.size(), steps + 1);
    // The frame number is the time at 30 fps: 0.5 x 30 = 15.
    EXPECT_EQ(editor.status, "Pasted the pose: Keyed 70 bones at 15 (0.500 s)");
    // In walk the left arm's own angle is 40 degrees at 1 s, where the pose was copied. It now
    // stands at 0.5 s in the other clip.
    EXPECT_NEAR(test::ZDegrees(Track("LeftArm")->Sample(0.5f).rotation), 40.0f, 1e-3f);
    // The pasted pose went into keys, so it must not also count as a pose edit that is still
    // waiting to be keyed.
    EXPECT_FALSE(pose.pose_edited);
}

TEST_F(ClipBench, MirroringKeysThePartnerOrSaysWhy) {
    OpenWalk();
    editor.MirrorKey(scene);
    EXPECT_EQ(editor.status, "Pick a bone to mirror.");
    pose.selected = 9999;
    editor.MirrorKey(scene);
    EXPECT_EQ(editor.status, "Pick a bone to mirror.") << "a selection past the bones counts as none";
    // The spine lies in the middle and has no partner. This reason differs from the one for no
    // selection, so the user can tell the two apart.
    pose.selected = Bone("Spine");
    editor.MirrorKey(scene);
    EXPECT_EQ(editor.status, "Spine has no bone on the other side.");
    // The refused calls must not leave an empty track behind; the partner's track appears only
    // with the first successful mirror below.
    EXPECT_EQ(Track("RightArm"), nullptr);
    editor.SeekTo(scene, 1.0f);
    pose.selected = Bone("LeftArm");
    editor.MirrorKey(scene);
    EXPECT_EQ(editor.status, "Mirrored onto RightArm: Keyed 1 bone at 30 (1.000 s)");
    ASSERT_NE(Track("RightArm"), nullptr);
    // At 1 s the spine leans 10 degrees, so the left arm's world turn is 50; mirrored, the right
    // arm's world turn is -50, which is -60 under the leaning spine.
    EXPECT_NEAR(test::ZDegrees(Track("RightArm")->keys[0].rotation), -60.0f, 1e-3f);
    // The whole-pose form needs no partner for each bone: it keys all 70, the spine included,
    // which MirrorKey refused on its own.
    editor.MirrorPose(scene);
    EXPECT_EQ(editor.status, "Mirrored the pose: Keyed 70 bones at 30 (1.000 s)");
}

// An edit named for the test's title and failure messages. It has to change the clip as the test
// sets it up, or the test stops at its comparison of before and after.
struct UndoCase {
    const char* what;
    std::function<void(ClipEditor&, Scene&)> edit;
};

class ClipUndo : public ClipBench, public ::testing::WithParamInterface<UndoCase> {};

// Every clip-wide edit that changes keys: one undo gives the working clip, the scene clip and the
// edited clips back as they were, and redo brings the edit back.
TEST_P(ClipUndo, OneStepTakesBackTheClip) {
    const UndoCase& c = GetParam();
    OpenWalk();
    // This setup gives every case something to work on: a clipboard for the paste, a selected bone
    // for the mirrored key. Copying at 1 s and moving to 0.5 s makes the paste change the clip,
    // since pasting a pose where it was copied could leave it the same. None of these steps may
    // push an undo step, because exactly one is expected after the edit.
    editor.SeekTo(scene, 1.0f);
    editor.CopyPose(scene);
    editor.SeekTo(scene, 0.5f);
    pose.selected = Bone("LeftArm");
    // The clip is compared as JSON text, which covers everything ClipToJson writes in one
    // comparison, names and events as well as keys.
    const std::string before = nlohmann::json(ClipToJson(editor.clip)).dump();
    const float sceneLength = scene.clips[0].duration;
    c.edit(editor, scene);
    const std::string after = ClipToJson(editor.clip).dump();
    // Without this an edit that did nothing would pass, since undoing nothing also gives the old
    // text back.
    ASSERT_NE(after, before) << c.what;
    ASSERT_EQ(pose.undo.size(), 1u) << c.what;
    pose.Undo(scene);
    EXPECT_EQ(ClipToJson(editor.clip).dump(), before) << c.what;
    // at throws when there is no entry, so this also requires that undo puts the old clip back
    // among the edited ones under its old name, not that it drops the entry.
    EXPECT_EQ(ClipToJson(editor.edited.at(editor.clip.name)).dump(), before) << c.what;
    EXPECT_EQ(scene.clips[0].name, "walk") << c.what;
    EXPECT_FLOAT_EQ(scene.clips[0].duration, sceneLength) << c.what;
    pose.Redo(scene);
    EXPECT_EQ(ClipToJson(editor.clip).dump(), after) << c.what;
}

// Rename belongs here although it moves no key: the name is part of the clip's JSON, so it must
// come back with the rest. gtest builds a fresh fixture for each case, so no step carries over
// from one to the next.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipUndo,
    ::testing::Values(UndoCase{"length", [](ClipEditor& e, Scene& s) { e.SetLength(s, 0.8f); }},
                      UndoCase{"trim", [](ClipEditor& e, Scene& s) { e.Trim(s, 0.5f, 1.5f); }},
                      UndoCase{"speed", [](ClipEditor& e, Scene& s) { e.SetSpeed(s, 2.0f); }},
                      UndoCase{"loop", [](ClipEditor& e, Scene& s) { e.MakeLoop(s); }},
                      UndoCase{"paste", [](ClipEditor& e, Scene& s) { e.PastePose(s); }},
                      UndoCase{"mirror pose", [](ClipEditor& e, Scene& s) { e.MirrorPose(s); }},
                      UndoCase{"mirror key", [](ClipEditor& e, Scene& s) { e.MirrorKey(s); }},
                      UndoCase{"rename", [](ClipEditor& e, Scene& s) { e.Rename(s, "stride"); }},
                      UndoCase{"key all", [](ClipEditor& e, Scene& s) { e.KeyAll(s); }},
                      UndoCase{"delete", [](ClipEditor& e, Scene& s) { e.DeleteKey(s, -1, 1.0f); }},
                      UndoCase{"move", [](ClipEditor& e, Scene& s) { e.MoveKey(s, -1, 1.0f, 1.5f); }}),
    test::NameByField<&UndoCase::what>{});

TEST_F(ClipBench, UndoOfARenameThenSavingWritesTheOldName) {
    OpenWalk();
    ASSERT_TRUE(editor.Rename(scene, "stride"));
    pose.Undo(scene);
    EXPECT_EQ(scene.clips[0].name, "walk");
    EXPECT_EQ(editor.edited.count("stride"), 0u);
    ASSERT_TRUE(editor.Save());
    // The file is read back from disk because the editor's own state could be right while the
    // saved name is wrong.
    AnimSidecar read;
    ASSERT_TRUE(ReadAnimSidecar((folder.path / "hero.anims.json").string(), read));
    // One clip, not two: the name taken back by the undo must not reach the file.
    ASSERT_EQ(read.clips.size(), 1u);
    EXPECT_EQ(read.clips[0].name, "walk");
}

TEST_F(ClipBench, UndoAcrossAClipChangeMakesTheOlderClipWorkingAgain) {
    OpenWalk();
    editor.KeyAll(scene);
    ASSERT_TRUE(editor.Duplicate(scene, "copy"));
    // The undo list now holds two steps from different clips, one for walk and one for the copy.
    // The duplicate between them pushed none.
    editor.KeyAll(scene);
    pose.Undo(scene);
    // The first undo takes back only the copy's keys, so the copy remains the working clip.
    EXPECT_EQ(editor.clip.name, "copy");
    pose.Undo(scene);
    EXPECT_EQ(editor.clip_index, 0) << "the step before the duplicate held walk";
    EXPECT_EQ(editor.clip.name, "walk");
    EXPECT_EQ(scene.clips.size(), 2u) << "the duplicate stays in the scene";
}

TEST_F(ClipBench, AStepOfAClipTheSceneNoLongerHasIsIgnored) {
    OpenWalk();
    editor.KeyAll(scene);
    const std::string now = ClipToJson(editor.clip).dump();
    // The clip vanishes from the scene while a step for it is still on the undo list. Undo then
    // finds nowhere to put the step back and must leave the working clip alone.
    scene.clips.clear();
    pose.Undo(scene);
    EXPECT_EQ(ClipToJson(editor.clip).dump(), now);
}

TEST_F(ClipBench, SavingWritesTheRestAndEveryEditedClip) {
    // With nothing edited, Save counts as failed and must not create a file.
    EXPECT_FALSE(editor.Save());
    EXPECT_EQ(editor.status, "No edited clips to save.");
    EXPECT_FALSE(std::filesystem::exists(folder.path / "hero.anims.json"));
    OpenWalk();
    editor.KeyAll(scene);
    // The copy gets no edit of its own, yet it has to be saved: being new is enough to count as
    // edited.
    ASSERT_TRUE(editor.Duplicate(scene, "walk2"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(editor.Save());
    const std::vector<std::string> lines = test::InfoLines(::testing::internal::GetCapturedStderr(), "Clip editor: ");
    EXPECT_EQ(editor.status, "Saved 2 clips to hero.anims.json");
    ASSERT_EQ(lines.size(), 1u);
    // The status names just the file, while the log line gives the full path.
    EXPECT_EQ(lines[0], "Clip editor: saved 2 clips to " + (folder.path / "hero.anims.json").string());
    EXPECT_FALSE(editor.unsaved);
    AnimSidecar read;
    ASSERT_TRUE(ReadAnimSidecar((folder.path / "hero.anims.json").string(), read));
    ASSERT_EQ(read.clips.size(), 2u);
    EXPECT_EQ(read.clips[0].name, "walk");
    EXPECT_EQ(read.clips[1].name, "walk2");
    // rest may be absent, so it is checked before it is dereferenced. The file carries the rest
    // pose by bone name alongside the clips.
    ASSERT_TRUE(read.rest);
    EXPECT_TRUE(read.rest->contains("LeftArm"));
}

TEST_F(ClipBench, ASaveThatCannotWriteSaysWhyAndStaysUnsaved) {
    OpenWalk();
    editor.KeyAll(scene);
    // The parent folder doesn't exist, so the file can't be opened for writing.
    editor.sidecar_path = folder.path / "missing" / "hero.anims.json";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(editor.Save());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the message, which varies with the path, open.
    EXPECT_EQ(editor.status.rfind("Couldn't save: couldn't write ", 0), 0u) << editor.status;
    EXPECT_NE(log.find("Clip editor: Couldn't save: "), std::string::npos) << log;
    // The flag has to survive a failed save, or the question about unsaved clips would no longer
    // be asked and the edits could be lost.
    EXPECT_TRUE(editor.unsaved);
}

TEST_F(ClipBench, ExportOnlyFromAGlbAndSaysTheExportersReason) {
    OpenWalk();
    editor.loaded_path = folder.path / "hero.gltf";
    EXPECT_FALSE(editor.ExportGlb());
    EXPECT_EQ(editor.status, "Export to glb works from a .glb model (this one is .gltf).");
    // The extension check ignores case, so .GLB passes it. Whether the exporter then succeeds is
    // left open: either it gives a reason after the fixed prefix, or the result is named after the
    // model with .edited.glb.
    editor.loaded_path = folder.path / "hero.GLB";
    std::filesystem::path written;
    const bool done = editor.ExportGlb(&written);
    if (!done) EXPECT_EQ(editor.status.rfind("Couldn't export: ", 0), 0u) << editor.status;
    else EXPECT_EQ(written.filename(), "hero.edited.glb");
}

TEST_F(ClipBench, UnsavedClipsAreAskedAboutBeforeAnotherModel) {
    EXPECT_TRUE(editor.ConfirmDiscard()) << "nothing to lose";
    OpenWalk();
    editor.KeyAll(scene);
    // With unsaved clips the call refuses and raises the question in one go; the caller has to
    // come back for the answer.
    EXPECT_FALSE(editor.ConfirmDiscard());
    EXPECT_TRUE(editor.discard_asked);
    // None means the question is still open, which is different from Cancel.
    EXPECT_EQ(editor.TakeDiscardAnswer(), ClipEditor::DiscardAnswer::None);
    // Setting the field plays the part of the user's choice. TakeDiscardAnswer then does the
    // saving itself, so the file exists and nothing is left to lose.
    editor.discard_answer = ClipEditor::DiscardAnswer::Save;
    EXPECT_EQ(editor.TakeDiscardAnswer(), ClipEditor::DiscardAnswer::Save);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "hero.anims.json"));
    EXPECT_TRUE(editor.ConfirmDiscard());
    editor.KeyAll(scene);
    // The next save must fail, so that the answer Save can be seen turning into Cancel.
    editor.sidecar_path = folder.path / "missing" / "x.anims.json";
    EXPECT_FALSE(editor.ConfirmDiscard());
    editor.discard_answer = ClipEditor::DiscardAnswer::Save;
    EXPECT_EQ(editor.TakeDiscardAnswer(), ClipEditor::DiscardAnswer::Cancel) << "a failed save keeps the model";
    // The failed save left the clips unsaved, so the question comes up again. Only Discard, below,
    // clears that without writing a file.
    EXPECT_FALSE(editor.ConfirmDiscard());
    editor.discard_answer = ClipEditor::DiscardAnswer::Discard;
    EXPECT_EQ(editor.TakeDiscardAnswer(), ClipEditor::DiscardAnswer::Discard);
    EXPECT_TRUE(editor.ConfirmDiscard());
}

// Opening another model while clips are unsaved holds the load for as long as the question is
// open (a later open takes its place); a save or a discard lets the held model load, a cancel
// drops it, and so does a list that has since become shorter.
TEST_F(ClipBench, ALoadIsHeldWhileTheUnsavedQuestionIsOpen) {
    HeldLoad held;
    EXPECT_TRUE(LoadOrHold(editor, held, 1, "a.glb")) << "nothing to lose";
    // An index of -1 means that nothing is held. A load that may go ahead at once is left to the
    // caller and not stored.
    EXPECT_EQ(held.index, -1);
    const struct {
        ClipEditor::DiscardAnswer answer;
        // How many models the list has when the answer is taken. The held index is 5, so 9 models
        // allow it, while with 5 the last valid index is 4 and the load is dropped.
        int models;
        int loaded;
    } cases[] = {{ClipEditor::DiscardAnswer::Discard, 9, 5},
                 {ClipEditor::DiscardAnswer::Save, 9, 5},
                 {ClipEditor::DiscardAnswer::Cancel, 9, -1},
                 {ClipEditor::DiscardAnswer::Discard, 5, -1}};
    for (const auto& c : cases) {
        // The trace number tells the cases apart: its last two digits are the model count, the
        // part before them the answer.
        SCOPED_TRACE(static_cast<int>(c.answer) * 100 + c.models);
        OpenWalk();
        editor.KeyAll(scene);
        EXPECT_FALSE(LoadOrHold(editor, held, 3, "b.glb"));
        // The answer is polled once a frame. Polling without an answer must neither release the
        // load nor forget it.
        for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(TakeAnsweredLoad(editor, held, c.models), -1);
        EXPECT_EQ(held.index, 3) << "still held while the question is open";
        // A later request replaces both the index and the path, so only c.glb can come out below.
        EXPECT_FALSE(LoadOrHold(editor, held, 5, "c.glb"));
        EXPECT_EQ(held.index, 5);
        EXPECT_EQ(held.path, "c.glb");
        editor.discard_answer = c.answer;
        EXPECT_EQ(TakeAnsweredLoad(editor, held, c.models), c.loaded);
        // The held load is cleared whatever the answer was, so a later answer can't set off an old
        // load.
        EXPECT_EQ(held.index, -1);
        EXPECT_EQ(TakeAnsweredLoad(editor, held, c.models), -1) << "taken once";
    }
}

TEST_F(ClipBench, ShortcutsStepPlayKeyAndDelete) {
    OpenWalk();
    editor.playing = true;
    // The flags after the scene are play, left, right, key, delete and the large step. The large
    // step moves ten frames, 10 / 30 s, and stepping also stops playback.
    editor.HandleKeys(scene, false, false, true, false, false, true);
    EXPECT_FALSE(editor.playing);
    EXPECT_NEAR(editor.time, 10.0f / 30.0f, 1e-6f);
    editor.HandleKeys(scene, false, true, false, false, false, true);
    // The large step left has already returned to 0, so this single step would go to -1 / 30 s if
    // the time weren't clamped.
    editor.HandleKeys(scene, false, true, false, false, false, false);
    EXPECT_FLOAT_EQ(editor.time, 0.0f) << "Left at 0 stays at 0";
    editor.HandleKeys(scene, false, true, true, false, false, false);
    EXPECT_NEAR(editor.time, 1.0f / 30.0f, 1e-6f) << "both arrows step forward";
    editor.HandleKeys(scene, true, false, false, false, false, false);
    EXPECT_TRUE(editor.playing);
    editor.playing = false;
    editor.HandleKeys(scene, false, false, false, false, true, false);
    EXPECT_TRUE(editor.status.empty()) << "Delete with nothing picked says nothing";
    pose.selected = Bone("Head");
    editor.HandleKeys(scene, false, false, false, true, false, false);
    // The playhead is one frame in after the step above: 1 / 30 = 0.033 s, frame 1.
    EXPECT_EQ(editor.status, "Keyed 1 bone at 1 (0.033 s)");
    // This relies on the playhead still being on the frame just keyed; the head's new key there is
    // the one that goes.
    editor.HandleKeys(scene, false, false, false, false, true, false);
    EXPECT_EQ(editor.status, "Deleted 1 key");
    editor.open = false;
    editor.HandleKeys(scene, true, false, false, false, false, false);
    EXPECT_FALSE(editor.playing) << "nothing while the timeline is closed";
}

TEST_F(ClipBench, PlayAtTheEndRestartsUnlessTheClipLoops) {
    OpenWalk();
    // The clip is 2 s long, so this is exactly its end, where playing without a loop has nothing
    // left to show.
    editor.SeekTo(scene, 2.0f);
    editor.loop_playback = false;
    editor.PlayOrPause();
    EXPECT_TRUE(editor.playing);
    EXPECT_FLOAT_EQ(editor.time, 0.0f);
    editor.PlayOrPause();
    EXPECT_FALSE(editor.playing);
    editor.SeekTo(scene, 2.0f);
    editor.loop_playback = true;
    editor.PlayOrPause();
    EXPECT_FLOAT_EQ(editor.time, 2.0f) << "a loop plays on from the end";
    // 2.0 + 0.25 passes the end by 0.25 s, and the wrap keeps that remainder where a restart would
    // give 0.
    editor.Update(scene, 0.25f);
    EXPECT_FLOAT_EQ(editor.time, 0.25f);
}

// The zoom, the interface scale and the number of frames expected between labelled ticks.
struct TickCase {
    float pixelsPerFrame;
    float scale;
    int step;
};

class RulerTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(RulerTicks, TheFirstStepAtLeast48ScaledPixelsWide) {
    EXPECT_EQ(RulerTickStep(GetParam().pixelsPerFrame, GetParam().scale), GetParam().step)
        << GetParam().pixelsPerFrame << " px a frame at scale " << GetParam().scale;
}

// At 10 px a frame, 5 frames make 50 px, the first step to reach 48. The limit is inclusive: 48 px
// allows a step of 1. A scale of 2 raises it to 96, so 10 frames are needed. At 2.5 px the answer
// is 30 (75 px) although 20 would make 50, because steps come from a fixed list. Its last entry,
// 1200, is also the answer when nothing is wide enough: at 0.01 px it covers only 12.
INSTANTIATE_TEST_SUITE_P(Table, RulerTicks,
                         ::testing::Values(TickCase{10.0f, 1.0f, 5}, TickCase{2.5f, 1.0f, 30}, TickCase{48.0f, 1.0f, 1},
                                           TickCase{10.0f, 2.0f, 10}, TickCase{0.01f, 1.0f, 1200}, TickCase{0.0001f, 1.0f, 1200}),
                         [](const ::testing::TestParamInfo<TickCase>& info) {
                             return test::NumberName(info.param.pixelsPerFrame) + "_px_a_frame_at_scale_" +
                                    test::NumberName(info.param.scale);
                         });

}  // namespace
}  // namespace kx

namespace kx {
namespace {

struct UnusableTimeCase {
    const char* what;
    std::function<void(ClipEditor&, Scene&)> edit;
};

class ClipUnusableTimes : public test::ClipBench, public ::testing::WithParamInterface<UnusableTimeCase> {};

// Times come from typed fields and scripts: one that isn't a finite number changes nothing.
TEST_P(ClipUnusableTimes, ChangeNothing) {
    OpenWalk();
    // A playhead away from 0 shows up a seek that falls back to the start.
    editor.SeekTo(scene, 0.5f);
    const std::string before = ClipToJson(editor.clip).dump();
    GetParam().edit(editor, scene);
    EXPECT_EQ(ClipToJson(editor.clip).dump(), before) << GetParam().what;
    // A refused edit must not leave an undo step either, or the user's next undo would seem to do
    // nothing.
    EXPECT_TRUE(pose.undo.empty()) << GetParam().what;
    EXPECT_FLOAT_EQ(editor.time, 0.5f) << GetParam().what;
}

// Constants at namespace scope can be used in the table's lambdas without a capture, which lets
// those convert to the plain std::function type.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// NaN compares false with every number, so a check such as "end not after start" can let it
// through; it needs a test of its own. Trim and move take two times, and the cases put the bad
// value in the first for one and in the second for the other.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipUnusableTimes,
    ::testing::Values(UnusableTimeCase{"seek to NaN", [](ClipEditor& e, Scene& s) { e.SeekTo(s, kNan); }},
                      UnusableTimeCase{"length of infinity", [](ClipEditor& e, Scene& s) { e.SetLength(s, kInf); }},
                      UnusableTimeCase{"length of NaN", [](ClipEditor& e, Scene& s) { e.SetLength(s, kNan); }},
                      UnusableTimeCase{"trim from NaN", [](ClipEditor& e, Scene& s) { e.Trim(s, kNan, 1.0f); }},
                      UnusableTimeCase{"trim to infinity", [](ClipEditor& e, Scene& s) { e.Trim(s, 0.0f, kInf); }},
                      UnusableTimeCase{"speed NaN", [](ClipEditor& e, Scene& s) { e.SetSpeed(s, kNan); }},
                      UnusableTimeCase{"move to NaN", [](ClipEditor& e, Scene& s) { e.MoveKey(s, -1, 1.0f, kNan); }},
                      UnusableTimeCase{"move from infinity", [](ClipEditor& e, Scene& s) { e.MoveKey(s, -1, kInf, 1.0f); }},
                      UnusableTimeCase{"delete at NaN", [](ClipEditor& e, Scene& s) { e.DeleteKey(s, -1, kNan); }}),
    test::NameByField<&UnusableTimeCase::what>{});

TEST(EditTrackSampling, ATimeThatIsNoNumberGivesTheFirstKey) {
    // The three keys have different angles, so the result tells which key was used.
    EditTrack track = ZTurnTrack("A", {}, {{0.0f, 10.0f}, {1.0f, 20.0f}, {2.0f, 30.0f}});
    EXPECT_NEAR(test::ZDegrees(track.Sample(kNan).rotation), 10.0f, 1e-4f);
    // Infinity still has an order, so it acts like any time outside the keys: past the end it
    // gives the last key, before the start the first. Only NaN needs a choice of its own.
    EXPECT_NEAR(test::ZDegrees(track.Sample(kInf).rotation), 30.0f, 1e-4f);
    EXPECT_NEAR(test::ZDegrees(track.Sample(-kInf).rotation), 10.0f, 1e-4f);
}

}  // namespace
}  // namespace kx
