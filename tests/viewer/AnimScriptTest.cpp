// The scripted animation test: the fields, every command's effect and its exact log lines, the
// checks' texts, and the whole save-reload-check round on the humanoid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/CaseName.h"
#include "../devtools/ClipRig.h"
#include "../devtools/GlbMaker.h"
#include "viewer/AnimTest.h"

namespace kx {
namespace {

// Runs animation scripts through AnimTest and compares the log lines and editor state they leave
// behind. Commands are split at semicolons and their fields at colons; the first tests cover that
// field reading, the clip lookup and the reload path by themselves. The rest use a fixture with a
// rig and one clip, where Run executes a script and returns its log lines. The same AnimTest
// serves a whole test, so the open clip, noted keys and pass counts carry over from one Run to the
// next. Reloading calls back into the fixture, which rebuilds the scene and applies the saved
// sidecar.
TEST(AnimScriptFields, WordsAndNumbersAsTheyStand) {
    EXPECT_EQ(Word("turn:Arm.L:0,0,1:30", 0), "turn");
    EXPECT_EQ(Word("turn:Arm.L:0,0,1:30", 1), "Arm.L");
    // The text has four fields, numbered 0 to 3, since the commas inside 0,0,1 don't split. Index
    // 4 is past the end and reads as empty.
    EXPECT_EQ(Word("turn:Arm.L:0,0,1:30", 4), "");
    EXPECT_EQ(Word(" dup: a ", 1), " a ") << "nothing trimmed";
    // An empty field keeps its place, so b is field 2. A caller can't tell an empty field from a
    // missing one.
    EXPECT_EQ(Word("a::b", 1), "");
    EXPECT_DOUBLE_EQ(WordFloat("time:0.5", 1), 0.5);
    // Text that doesn't start with a number reads as 0, as does a missing field; in 1.5s the
    // leading number counts and the rest is ignored.
    EXPECT_DOUBLE_EQ(WordFloat("time:abc", 1), 0.0);
    EXPECT_DOUBLE_EQ(WordFloat("time", 1), 0.0);
    EXPECT_DOUBLE_EQ(WordFloat("time:1.5s", 1), 1.5);
}

TEST(AnimScriptFields, ClipsByExactName) {
    Scene scene;
    scene.clips.emplace_back().name = "walk";
    scene.clips.emplace_back().name = "Walk";
    scene.clips.emplace_back().name = "walk";
    // Two clips share this name and the first wins. Case matters, so Walk is a different clip.
    EXPECT_EQ(ClipIndexByName(scene, "walk"), 0);
    EXPECT_EQ(ClipIndexByName(scene, "Walk"), 1);
    EXPECT_EQ(ClipIndexByName(scene, "run"), -1);
}

TEST(AnimScriptFields, TheReloadedFileIsTheModelOrItsConvertedCopy) {
    EXPECT_EQ(ReloadPathOf("/m/hero.glb"), std::filesystem::path("/m/hero.glb"));
    // The extension is matched without regard to case, and the path comes back as written. Other
    // formats are reloaded from a converted .glb at another path.
    EXPECT_EQ(ReloadPathOf("/m/hero.GLTF"), std::filesystem::path("/m/hero.GLTF"));
    EXPECT_NE(ReloadPathOf("/m/hero.fbx"), std::filesystem::path("/m/hero.fbx"));
    EXPECT_EQ(ReloadPathOf("/m/hero.fbx").extension(), ".glb");
}

// The bench with one model and a script runner on top. AnimTest works on the fixture's own scene,
// pose, editor and viewer variables, so tests can set those directly and see what a script did to
// them.
class AnimScript : public test::ClipBench {
protected:
    void SetUp() override {
        // The bench must be set up first, as the clip is added to its scene. The one model added
        // here is the one model_index 0 points at.
        ClipBench::SetUp();
        AddClip(Walk());
        models.push_back(ModelFile{Model(), "chars", "hero"});
    }
    std::vector<std::string> Run(const std::string& script) {
        ::testing::internal::CaptureStderr();
        // The capture spans just this script, so each call returns only its own lines; a script
        // that logs nothing gives an empty list.
        test.Run(script);
        return test::InfoLines(::testing::internal::GetCapturedStderr(), "Anim test: ");
    }
    // Loading the model again: a fresh scene of the same rig and its clip, the sidecar applied as
    // the level loader does, the editors attached again.
    void LoadAgain(int, const std::filesystem::path&) {
        // Counted so that a test can tell a real reload from a check made against the old scene.
        ++loads;
        // The contents are replaced but the scene object stays the same one, so AnimTest goes on
        // working with it.
        scene = Scene{};
        rig = test::AddPoseRig(scene);
        AddClip(Walk());
        // The rig and clip must be in place before this: the sidecar's edits are applied to the
        // scene's clips, and its bones are looked up by name among the entities. Attaching comes
        // last, once the scene is complete.
        ApplyAnimSidecar(scene, Model().string(), 0, [this](std::string_view name) { return scene.FindEntity(name); });
        Attach();
    }

    // Starts at a real index and was_posing at false, so that the change the anim command makes to
    // each can be seen.
    int viewerClip = 3;
    bool was_posing = false;
    int model_index = 0;
    int loads = 0;
    std::vector<ModelFile> models;
    // Declared last because members are built in order and this one is handed those above it. The
    // callback stands where the viewer's own loading would be.
    AnimTest test{scene, pose, editor, viewerClip, was_posing, model_index, models,
                  [this](int index, const std::filesystem::path& path) { LoadAgain(index, path); }};
};

// One row of the table: what names the test and is shown on failure, and lines is the complete
// expected log, so an extra, missing or reordered line fails.
struct LinesCase {
    const char* what;
    std::string script;
    std::vector<std::string> lines;
};

// Each row gets a fresh fixture, so no clip, undo history or count leaks from one row into
// another.
class AnimScriptLines : public AnimScript, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(AnimScriptLines, LogsExactly) {
    EXPECT_EQ(Run(GetParam().script), GetParam().lines) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AnimScriptLines,
    ::testing::Values(
        LinesCase{"open, time and a turn keyed by auto-key",
                  "anim;open:walk;time:0.5;turn:LeftArm:0,0,1:30;count:LeftArm:4;results",
                  {"Anim test: (turn) Keyed 1 bone at 15 (0.500 s)", "Anim test: PASS LeftArm has 4 keys (4)",
                   "Anim test: RESULTS 1 passed, 0 failed"}},
        LinesCase{"a turn with auto-key off keys nothing", "anim;open:walk;autokey:0;turn:LeftArm:0,0,1:30;count:LeftArm:3",
                  {"Anim test: PASS LeftArm has 3 keys (3)"}},
        LinesCase{"autokey with another field turns it on", "anim;open:walk;autokey:0;autokey:yes;time:0.5;turn:Head:1,0,0:10",
                  {"Anim test: (turn) Keyed 1 bone at 15 (0.500 s)"}},
        LinesCase{"reach keys the bones the limb moved", "anim;open:walk;time:0.5;reach:LeftFoot:0,0.1,0;count:LeftUpLeg:1",
                  {"Anim test: (reach) Keyed 3 bones at 15 (0.500 s)", "Anim test: PASS LeftUpLeg has 1 keys (1)"}},
        LinesCase{"key, keyall and select", "anim;open:walk;time:1;key:Head;select:Spine;key:Nothing;keyall",
                  {"Anim test: (key) Keyed 1 bone at 30 (1.000 s)", "Anim test: (key) Pick a bone to key (click it on the model).",
                   "Anim test: (keyall) Keyed 70 bones at 30 (1.000 s)"}},
        LinesCase{"delkey of every track, by star and by an unknown bone", "anim;open:walk;delkey:*:1;delkey:Nothing:0;count:Spine:1",
                  {"Anim test: (delkey) Deleted 1 key", "Anim test: (delkey) Deleted 2 keys", "Anim test: PASS Spine has 1 keys (1)"}},
        LinesCase{"delkey where there is none", "anim;open:walk;delkey:LeftArm:0.5", {"Anim test: (delkey) No key there to delete."}},
        LinesCase{"movekey", "anim;open:walk;movekey:LeftArm:1:1.2;movekey:*:2:2.5;duration:2.5",
                  {"Anim test: (movekey) Moved to 1.200 s", "Anim test: (movekey) Moved to 2.500 s",
                   "Anim test: PASS the clip lasts 2.5 s (2.500000)"}},
        LinesCase{"copy and paste", "anim;open:walk;time:1;copy;time:0.5;paste",
                  {"Anim test: (copy) Copied the pose at 1.000 s", "Anim test: (paste) Pasted the pose: Keyed 70 bones at 15 (0.500 s)"}},
        LinesCase{"mirrorpose and mirrorkey", "anim;open:walk;time:1;mirrorpose;select:LeftArm;mirrorkey;select:Spine;mirrorkey",
                  {"Anim test: (mirrorpose) Mirrored the pose: Keyed 70 bones at 30 (1.000 s)",
                   "Anim test: (mirrorkey) Mirrored onto RightArm: Keyed 1 bone at 30 (1.000 s)",
                   "Anim test: (mirrorkey) Spine has no bone on the other side."}},
        LinesCase{"length, trim, speed and loop", "anim;open:walk;length:1.5;trim:0.5:1.5;speed:2;loop;duration:0.5",
                  {"Anim test: (length) Length 1.500 s", "Anim test: (trim) Trimmed to 1.000 s", "Anim test: (speed) Speed x2.00: now 0.500 s",
                   "Anim test: (loop) The last frame is the first: it loops.", "Anim test: PASS the clip lasts 0.5 s (0.500000)"}},
        LinesCase{"dup, rename and newpose", "anim;open:walk;dup;dup:Walk2;rename:Stride;newpose;newpose:Held",
                  {"Anim test: (dup) Duplicated as \"walk_edit\"", "Anim test: (dup) Duplicated as \"Walk2\"",
                   "Anim test: (rename) Renamed \"Walk2\" to \"Stride\"", "Anim test: (newpose) New clip \"pose_clip\" from the pose (1 s)",
                   "Anim test: (newpose) New clip \"Held\" from the pose (1 s)"}},
        LinesCase{"rename onto a taken name", "anim;open:walk;dup:b;rename:walk",
                  {"Anim test: (dup) Duplicated as \"b\"", "Anim test: (rename) There's already a clip named \"walk\"."}},
        LinesCase{"open of a missing clip opens nothing and says so", "anim;open:run;key:Head;duration:1",
                  {"Anim test: open: the model has no clip \"run\" (its clips: walk)", "Anim test: FAIL the clip lasts 1 s (-1.000000)"}},
        LinesCase{"counts without a clip, bone or track read 0", "count:LeftArm:0;anim;open:walk;count:Nothing:0;count:Head:1",
                  {"Anim test: PASS LeftArm has 0 keys (0)", "Anim test: PASS Nothing has 0 keys (0)", "Anim test: FAIL Head has 1 keys (0)"}},
        LinesCase{"note, undo and same; changed after a turn",
                  "anim;open:walk;time:0.5;note:LeftArm:0.5;turn:LeftArm:0,0,1:30;changed:LeftArm:0.5;undo;same:LeftArm:0.5",
                  {"Anim test: (turn) Keyed 1 bone at 15 (0.500 s)", "Anim test: PASS LeftArm at 0.5 s changed since noted (|dot| 0.965926)",
                   "Anim test: PASS LeftArm at 0.5 s as noted (|dot| 1.000000)"}},
        LinesCase{"a bone never noted", "anim;open:walk;same:Head:0;changed:Head:0",
                  {"Anim test: FAIL Head at 0 s as noted (|dot| 0.000000)", "Anim test: PASS Head at 0 s changed since noted (|dot| 0.000000)"}},
        LinesCase{"expect without a track fails at once and says no status", "anim;open:walk;expect:Tail;results",
                  {"Anim test: FAIL expect: Tail has a track", "Anim test: RESULTS 0 passed, 1 failed"}},
        LinesCase{"expect logs the key", "anim;open:walk;expect:LeftArm:1;time:0.5;expect:Spine",
                  {"Anim test: key walk LeftArm 1.0000 = 0.939693 0.000000 0.000000 0.342020 (w x y z)",
                   "Anim test: key walk Spine 0.5000 = 0.999048 0.000000 0.000000 0.043619 (w x y z)"}},
        LinesCase{"check of a missing clip", "check:run;results",
                  {"Anim test: FAIL the model has clip run after loading", "Anim test: RESULTS 0 passed, 1 failed"}},
        LinesCase{"sidecar before any save", "sidecar:walk", {"Anim test: FAIL hero.anims.json is beside the model with walk"}},
        LinesCase{"save with nothing edited", "save", {"Anim test: FAIL saved hero.anims.json", "Anim test: (save) No edited clips to save."}},
        LinesCase{"undo and redo with no history", "undo;redo", {}},
        LinesCase{"unknown words, spaces and empty commands", " anim;Anim;;open :walk;;", {}}),
    test::NameByField<&LinesCase::what>{});

TEST_F(AnimScript, AnimOpensTheTimelineAndTakesTheViewersClip) {
    // Something must be playing beforehand, or the empty list below would prove nothing.
    scene.playing.emplace_back();
    Run("anim");
    EXPECT_TRUE(editor.open);
    EXPECT_TRUE(scene.playing.empty());
    EXPECT_EQ(viewerClip, -1);
    EXPECT_TRUE(was_posing);
    EXPECT_EQ(editor.clip_index, -1) << "opening from a script chooses no clip";
}

TEST_F(AnimScript, DurationPassesWithinAMillisecond) {
    // With snapping off the clip keeps the length 1.0004 exactly. That is 0.0004 s from 1 and
    // passes, while 1.002 is 0.002 s away and fails. The length command logs three decimals, so
    // the first shows as 1.000 there and as 1.000400 in the check.
    editor.snap = false;
    const std::vector<std::string> lines = Run("anim;open:walk;length:1.0004;duration:1;length:1.002;duration:1");
    EXPECT_EQ(lines, (std::vector<std::string>{"Anim test: (length) Length 1.000 s", "Anim test: PASS the clip lasts 1 s (1.000400)",
                                               "Anim test: (length) Length 1.002 s", "Anim test: FAIL the clip lasts 1 s (1.002000)"}));
}

TEST_F(AnimScript, PlayStartsAndStopsPlayback) {
    // Without a field play means start; only the later play:0 stops it. The clip opened here stays
    // open for the next two calls.
    Run("anim;open:walk;play");
    EXPECT_TRUE(editor.playing);
    Run("play:0");
    EXPECT_FALSE(editor.playing);
    Run("play:1");
    EXPECT_TRUE(editor.playing);
}

TEST_F(AnimScript, TimeAndTurnReadTheirFieldsOverTheirDefaults) {
    // 0.41 s is 12.3 frames, which snaps to frame 12, or 0.4 s. The axis field holds just an x, so
    // y and z keep their defaults 0 and 1, and the axis becomes (1, 0, 1) before it is normalised.
    Run("anim;open:walk;time:0.41;autokey:0;turn:Head:1:30");
    EXPECT_FLOAT_EQ(editor.time, 0.4f) << "seeking snaps";
    const glm::quat expected = glm::angleAxis(glm::radians(30.0f), glm::normalize(glm::vec3(1, 0, 1)));
    // A quaternion and its negative are the same rotation, hence the absolute value.
    EXPECT_NEAR(std::abs(glm::dot(Local("Head").rotation, expected)), 1.0f, 1e-5f);
    // Turning a bone also selects it.
    EXPECT_EQ(pose.selected, Bone("Head"));
}

TEST_F(AnimScript, UndoAndRedoTakeTheKeysWithThePose) {
    // The turn changes the pose and adds a key in one undo step: the track goes from 3 keys to 4,
    // back to 3 on undo, and to 4 again on redo.
    Run("anim;open:walk;time:0.5;turn:LeftArm:0,0,1:30;undo");
    EXPECT_EQ(Track("LeftArm")->keys.size(), 3u);
    Run("redo");
    EXPECT_EQ(Track("LeftArm")->keys.size(), 4u);
}

// The round of the scripted test's own example: keyed through auto-key, saved, loaded again from
// disk, and the key found in the reloaded clip.
TEST_F(AnimScript, SaveReloadAndCheckFindTheKeyInTheLoadedClip) {
    // The order matters: expect notes the key before the reload, and check compares the loaded
    // clip with that note. The noted 0.906308 is cos 25, so the arm stands at 50 degrees: 30 from
    // the turn on top of the 20 the clip already has at 0.5 s, halfway to its 40 degree key.
    const std::vector<std::string> lines =
        Run("anim;open:walk;time:0.5;turn:LeftArm:0,0,1:30;expect:LeftArm;save;reload;check:walk;sidecar:walk;results");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Anim test: (turn) Keyed 1 bone at 15 (0.500 s)",
                         "Anim test: key walk LeftArm 0.5000 = 0.906308 0.000000 0.000000 0.422618 (w x y z)",
                         "Anim test: PASS saved hero.anims.json",
                         "Anim test: (save) Saved 1 clips to hero.anims.json",
                         "Anim test: (reload) 1 edited clips from hero.anims.json",
                         "Anim test: PASS the model has clip walk after loading",
                         "Anim test: PASS walk: LeftArm at 0.500 s turns as keyed (|dot| 1.000000)",
                         "Anim test: PASS hero.anims.json is beside the model with walk",
                         "Anim test: RESULTS 4 passed, 0 failed",
                     }));
    // Proves that the check read a clip that was loaded again, not the one still in memory.
    EXPECT_EQ(loads, 1);
    // One pass each for the saved file, the clip's presence, the noted key and the sidecar.
    EXPECT_EQ(test.passed, 4);
    EXPECT_EQ(test.failed, 0);
    EXPECT_EQ(Run("results"), std::vector<std::string>{"Anim test: RESULTS 4 passed, 0 failed"}) << "the counters are never reset";
}

TEST_F(AnimScript, CheckWithoutARotationChannelFailsPerExpectation) {
    Run("anim;open:walk;time:0.5;turn:Head:0,0,1:30;expect:Head;dup:other");
    // Clip 0 is walk, the one the expectation was noted on. Emptying its channels leaves the clip
    // findable by name, so the first check passes and only the one for Head fails.
    scene.clips[0].channels.clear();
    const std::vector<std::string> lines = Run("check:walk");
    // Asserted, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Anim test: PASS the model has clip walk after loading");
    EXPECT_EQ(lines[1], "Anim test: FAIL walk: Head has a rotation channel");
    EXPECT_EQ(test.failed, 1);
}

TEST_F(AnimScript, ReloadWithoutAModelDoesNothing) {
    // AnimTest sees this change through the fixture's variable; with no model chosen the load
    // callback must not be called.
    model_index = -1;
    Run("reload");
    EXPECT_EQ(loads, 0);
}

TEST_F(AnimScript, ExportSaysWhatItWrote) {
    test::GlbMaker file;  // the model on disk: the bones the clip turns
    file.Node({{"name", "LeftArm"}});
    file.Node({{"name", "Spine"}});
    ASSERT_TRUE(file.Prepare(folder.path, "hero.glb"));
    // The keyall line comes first, so the export's own check is at index 1.
    const std::vector<std::string> lines = Run("anim;open:walk;keyall;export");
    ASSERT_EQ(lines.size(), 3u);
    // The export goes beside the model under a name of its own: hero.glb gives hero.edited.glb.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path / "hero.edited.glb"));
    EXPECT_EQ(lines[1], "Anim test: PASS exported hero.edited.glb");
}

TEST_F(AnimScript, ScriptsPastTheLimitsAreRefusedWhole) {
    std::string many;
    // Running to and including the limit gives one command too many. At five characters each that
    // is about 20 KB, well under the byte limit, so only the command count can refuse it.
    for (size_t i = 0; i <= AnimTest::kMaxCommands; ++i) many += "anim;";
    many.pop_back();   // 4,097 commands
    EXPECT_EQ(Run(many), std::vector<std::string>{"Anim test: FAIL the script fits in 65536 bytes and 4096 commands"});
    // The first command would have opened the editor, so a closed one shows that nothing of the
    // script ran.
    EXPECT_FALSE(editor.open);
    // Just two commands but 65,541 bytes, so here only the size limit applies.
    const std::string large = "anim;" + std::string(AnimTest::kMaxScriptBytes, 'x');
    EXPECT_EQ(Run(large).size(), 1u);
    EXPECT_FALSE(editor.open);
    std::string fits;
    // Exactly 4,096 commands, the largest count accepted.
    for (size_t i = 0; i < AnimTest::kMaxCommands; ++i) fits += "anim;";
    fits.pop_back();
    EXPECT_TRUE(Run(fits).empty());
    EXPECT_TRUE(editor.open);
    // Each refused script counts as one failure.
    EXPECT_EQ(test.failed, 2);
}

}  // namespace
}  // namespace kx
