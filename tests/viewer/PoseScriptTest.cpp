// The scripted pose test: the script's syntax, every command's effect and its exact log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "../base/CaseName.h"
#include "../devtools/PoseRig.h"
#include "devtools/PoseEditor.h"
#include "viewer/PoseTest.h"
#include "scene/Scene.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// The log's "Pose test: ..." messages, in order, without the log's prefix.
std::vector<std::string> PoseTestLines(const std::string& log) {
    // A line counts only if it also holds the "info " tag, so the same words logged at another
    // level are dropped. The text is cut from "Pose test: " on, which keeps times and other
    // prefixes out of the comparison.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("Pose test: ");
        if (at != std::string::npos && line.find("info ") != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

class PoseScript : public ::testing::Test {
protected:
    // The process id and the test's name go into the path, so tests running side by side in
    // several processes don't delete each other's folder. A parameterised test's name holds a
    // slash, which makes the path two levels deep; create_directories copes with that.
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kx_pose_script_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The rig has to stand in the scene before Attach, because the editor's bones come from
        // that scene.
        rig = test::AddPoseRig(scene);
        editor.Attach(scene, folder / "hero.glb");
    }
    void TearDown() override { fs::remove_all(folder); }
    // Each call makes a fresh PoseTest over the fixture's own editor, scene, clip_index and
    // was_posing. What one script does, such as its selection or undo history, is therefore still
    // there for the next Run in the same test.
    std::vector<std::string> Run(const std::string& script) {
        ::testing::internal::CaptureStderr();
        PoseTest{editor, scene, clip_index, was_posing}.Run(script);
        return PoseTestLines(::testing::internal::GetCapturedStderr());
    }
    // The name must be one of the rig's bones: the index from FindBone goes straight into the
    // array, and an unknown name gives -1.
    glm::quat Rotation(const char* bone) {
        return scene.registry.get<Transform>(editor.bones[editor.FindBone(bone)].entity).rotation;
    }
    // Column 3 of the world matrix is the translation, so this is the bone's position with all its
    // parents applied.
    glm::vec3 WorldAt(const char* bone) { return glm::vec3(scene.WorldMatrix(editor.bones[editor.FindBone(bone)].entity)[3]); }
    std::string Index(const char* bone) { return std::to_string(editor.FindBone(bone)); }

    fs::path folder;
    Scene scene;
    test::PoseRig rig;
    PoseEditor editor;
    int clip_index = 2;
    bool was_posing = false;
};

struct ScriptCase {
    const char* what;
    std::string script;
    std::vector<std::string> lines;   // "#Bone" stands for that bone's index
};

class PoseScriptLines : public PoseScript, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(PoseScriptLines, LogsExactly) {
    const ScriptCase& c = GetParam();
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
        // Replaces the text from '#' up to the next ')' by the bone's index. If LeftHand were bone
        // 12, "(bone #LeftHand)" would become "(bone 12)". The search starts over after a
        // replacement because the mirror lines hold two such marks. A '#' without a ')' after it
        // would break the cut.
        for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#')) {
            const size_t end = line.find(')', at);
            line = line.substr(0, at) + Index(line.substr(at + 1, end - at - 1).c_str()) + line.substr(end);
        }
        expected.push_back(line);
    }
    EXPECT_EQ(Run(c.script), expected) << c.what;
}

// The order of the lines matters as much as their text: a command's own line comes first, then the
// editor's status. The Spine case shows that a status which still stands is logged again after
// later commands, even after the unknown word "bogus", hence three equal lines. The last case has
// a capital, a leading space and a trailing space, and none of the three is taken as a command.
INSTANTIATE_TEST_SUITE_P(
    Scripts, PoseScriptLines,
    ::testing::Values(
        ScriptCase{"turn, save, rest and apply", "pose;turn:LeftHand:0,0,1:45;save:wave;rest;apply:wave",
                   {"Pose test: turned LeftHand (bone #LeftHand)", "Pose test: saved wave: 1", "Pose test: applied wave: 1",
                    "Pose test: Pose \"wave\": 70 of 70 bones"}},
        ScriptCase{"a bone found by its suffix", "turn:Hand:1,0,0:10", {"Pose test: turned Hand (bone #LeftHand)"}},
        ScriptCase{"a bone not found", "turn:Tail:0,0,1:45", {"Pose test: turned Tail (bone -1)"}},
        ScriptCase{"no partner, said again after later commands", "select:Spine;mirror;rest;bogus",
                   {"Pose test: mirrored Spine (bone #Spine) onto nothing (bone -1)",
                    "Pose test: Spine has no bone on the other side.", "Pose test: Spine has no bone on the other side.",
                    "Pose test: Spine has no bone on the other side."}},
        ScriptCase{"mirror onto the partner", "select:LeftArm;mirror",
                   {"Pose test: mirrored LeftArm (bone #LeftArm) onto RightArm (bone #RightArm)"}},
        ScriptCase{"mirror with no bone chosen", "mirror", {"Pose test: mirrored no bone (bone -1) onto nothing (bone -1)"}},
        ScriptCase{"a save without a name", "save", {"Pose test: saved : 0"}},
        ScriptCase{"an unknown pose", "apply:Nothing", {"Pose test: applied Nothing: 0"}},
        ScriptCase{"silent commands", "pose;select:LeftArm;move:LeftFoot:0,0.1,0;reach:LeftHand:0,0.1,0;plant;undo;rest", {}},
        ScriptCase{"undo with no history", "undo", {}}, ScriptCase{"only semicolons", ";;;", {}},
        ScriptCase{"words are exact and spaces count", "Turn:LeftArm:0,0,1:5; turn:LeftArm:0,0,1:5;turn :LeftArm", {}}),
    test::NameByField<&ScriptCase::what>{});

// The fixture starts with clip 2 chosen and was_posing false, so both checks at the end can pass
// only if the script wrote through to the fixture's variables.
TEST_F(PoseScript, PoseStopsTheClipsAndTakesThePosingState) {
    scene.playing.emplace_back();
    Run("pose");
    EXPECT_TRUE(editor.posing);
    EXPECT_TRUE(scene.playing.empty());
    EXPECT_EQ(clip_index, -1);
    EXPECT_TRUE(was_posing);
}

TEST_F(PoseScript, TurnSelectsAndTurnsAboutTheAxisAsRead) {
    Run("turn:Spine:1:30");   // only x reads; y and z keep their defaults 0 and 1
    EXPECT_EQ(editor.selected, editor.FindBone("Spine"));
    // The axis read is (1, 0, 1), which is not of unit length, so it is normalised here as
    // angleAxis needs. The dot product is taken without its sign because q and -q are the same
    // rotation.
    const glm::quat expected = glm::angleAxis(glm::radians(30.0f), glm::normalize(glm::vec3(1, 0, 1)));
    EXPECT_NEAR(std::abs(glm::dot(Rotation("Spine"), expected)), 1.0f, 1e-5f);
    Run("turn:Head:0,1,0:20abc");   // the leading number
    EXPECT_NEAR(std::abs(glm::dot(Rotation("Head"), glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 1, 0)))), 1.0f, 1e-5f);
    Run("turn:Neck");   // no axis, no angle: a turn of 0
    EXPECT_NEAR(std::abs(glm::dot(Rotation("Neck"), glm::quat(1, 0, 0, 0))), 1.0f, 1e-6f);
    // Even the turn of 0 on Neck leaves an undo step, so three turns make three.
    EXPECT_EQ(editor.undo.size(), 3u);
}

TEST_F(PoseScript, MoveMovesTheFootAloneAndReachBendsTheLeg) {
    const glm::vec3 knee = WorldAt("LeftLeg"), foot = WorldAt("LeftFoot");
    Run("move:LeftFoot:0,0.1,0");
    EXPECT_LT(glm::distance(WorldAt("LeftFoot"), foot + glm::vec3(0, 0.1f, 0)), 1e-5f);
    EXPECT_LT(glm::distance(WorldAt("LeftLeg"), knee), 1e-6f);
    // The undo puts the foot back first, so that reach starts from the same pose as move did and
    // the same target applies. Its tolerance is wider, 1e-3 against 1e-5.
    Run("undo;reach:LeftFoot:0,0.1,0");
    EXPECT_LT(glm::distance(WorldAt("LeftFoot"), foot + glm::vec3(0, 0.1f, 0)), 1e-3f);
    EXPECT_GT(glm::distance(WorldAt("LeftLeg"), knee), 0.01f) << "the knee bent";
}

TEST_F(PoseScript, MirrorCarriesTheSelectedTurnAndPlantHoldsTheFeet) {
    // Mirror works on LeftArm because turn left it selected. Plant has to come before the hips
    // move, or the feet would go down with them.
    Run("turn:LeftArm:1,0,0:30;mirror;plant;move:Hips:0,-0.1,0");
    // A turn about x looks the same on both sides of the body, so the mirrored arm has an equal
    // rotation, not an opposite one.
    EXPECT_NEAR(std::abs(glm::dot(Rotation("RightArm"), Rotation("LeftArm"))), 1.0f, 1e-5f);
    EXPECT_TRUE(editor.plant_feet);
    EXPECT_LT(glm::distance(WorldAt("LeftFoot"), glm::vec3(0.1f, 0.08f, 0.0f)), 1e-3f);
    EXPECT_LT(glm::distance(WorldAt("RightFoot"), glm::vec3(-0.1f, 0.08f, 0.0f)), 1e-3f);
}

}  // namespace
}  // namespace kx
