// The saved poses beside the model: writing and reading the poses file, files that are broken or
// hostile, applying a saved pose, and the rest and relative JSON forms of a pose.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "../base/CaseName.h"
#include "PoseRig.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps line ends as they are on disk, which the byte for byte comparisons below need.
// A file that can't be opened reads as an empty string.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// this returns. An existing file is replaced.
void Spit(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The text with every line after the first indented `by` blanks less.
std::string Shallower(std::string text, size_t by) {
    // Erasing starts right after each line break and doesn't look at what it removes, so each
    // later line must begin with at least `by` blanks. With 2, a line indented by 5 ends up
    // indented by 3.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) text.erase(at + 1, by);
    return text;
}

// Gives each test a folder of its own on disk and the pose rig in a scene, but no editor: the
// tests first put a poses file in place and then attach, because Attach is what reads it.
class PoseFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run side by side apart. A parameterised
        // test's name contains a slash, so the folder can be nested, which create_directories
        // copes with.
        folder = fs::temp_directory_path() / ("kx_pose_file_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        // No test here creates this file. The path only decides where the poses file goes.
        model = folder / "hero.glb";
        test::AddPoseRig(scene);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path PosesFile() const { return folder / "hero.poses.json"; }
    // A new editor attached to the scene, as the next run of the viewer would be.
    PoseEditor Attached() {
        // Attach takes the scene's present pose as the rest pose, so a test that has posed the rig
        // applies the rest before it attaches another editor.
        PoseEditor editor;
        editor.Attach(scene, model);
        return editor;
    }
    // Gives a reference into the registry, so a value to be compared after a later edit must be
    // copied. The bone has to exist, as the index isn't checked.
    Transform& Local(const PoseEditor& editor, const char* bone) {
        return scene.registry.get<Transform>(editor.bones[editor.FindBone(bone)].entity);
    }

    fs::path folder, model;
    Scene scene;
};

TEST_F(PoseFile, ASavedPoseIsReadBackByTheNextEditorAndAppliesTheSameTransforms) {
    PoseEditor editor = Attached();
    editor.TurnBone(scene, editor.FindBone("LeftArm"), glm::vec3(0, 0, 1), 45.0f);
    editor.MoveBone(scene, editor.FindBone("Hips"), glm::vec3(0, -0.1f, 0.05f), false);
    ASSERT_TRUE(editor.SavePose(scene, "Wave"));
    const Transform arm = Local(editor, "LeftArm"), hips = Local(editor, "Hips");
    // Back to rest, so that the matching transforms below can only come from ApplyPose, and so
    // that the next editor takes the same rest pose as the first.
    editor.ApplyRest(scene);

    PoseEditor next = Attached();
    ASSERT_EQ(next.saved_poses.size(), 1u);
    EXPECT_EQ(next.saved_poses[0].name, "Wave");
    // The pose holds each of the rig's bones and not just the two that were edited.
    EXPECT_EQ(next.saved_poses[0].bones.size(), static_cast<size_t>(test::kPoseRigBones));
    ASSERT_TRUE(next.ApplyPose(scene, "Wave"));
    EXPECT_EQ(next.status, "Pose \"Wave\": 70 of 70 bones");
    EXPECT_LT(std::abs(std::abs(glm::dot(Local(next, "LeftArm").rotation, arm.rotation)) - 1.0f), 1e-6f);
    EXPECT_LT(glm::distance(Local(next, "Hips").position, hips.position), 1e-6f);
    // Reading the file pushes no step; the one step is that of applying the pose.
    EXPECT_EQ(next.undo.size(), 1u);
    EXPECT_TRUE(next.pose_edited);
    EXPECT_FALSE(next.ApplyPose(scene, "wave")) << "names are matched exactly";
    EXPECT_FALSE(fs::exists(PosesFile().string() + ".tmp")) << "the temporary was renamed over the file";
}

TEST_F(PoseFile, TheFileIsSortedIndentedByOneAndWritesFloatsWidened) {
    // A scene with one bone keeps the whole expected text short enough to spell out.
    Scene small;
    const entt::entity root = small.CreateEntity("Root");
    small.registry.get<Transform>(root).position = glm::vec3(0.0f, 0.1f, 0.0f);
    const entt::entity skin = small.CreateEntity("Skin");
    small.registry.emplace<Skin>(skin, Skin{{root}, {}});
    PoseEditor editor;
    editor.Attach(small, model);
    ASSERT_TRUE(editor.SavePose(small, "A"));
    const std::string text = Slurp(PosesFile());
    // The bone's entry as it stands inside a pose. Keys are in alphabetical order, and the
    // rotation is x, y, z, w, so the identity ends in 1. The float 0.1 is not exactly 0.1, and
    // widened to a double it prints as 0.10000000149011612.
    const std::string transform =
        "{\n     \"r\": [\n      0.0,\n      0.0,\n      0.0,\n      1.0\n     ],\n     \"s\": [\n      1.0,\n      1.0,\n"
        "      1.0\n     ],\n     \"t\": [\n      0.0,\n      0.10000000149011612,\n      0.0\n     ]\n    }";
    // Under "rest" the same entry sits two levels less deep, so the text is reused with two blanks
    // fewer a line.
    const std::string expected = "{\n \"poses\": [\n  {\n   \"bones\": {\n    \"Root\": " + transform +
                                 "\n   },\n   \"name\": \"A\"\n  }\n ],\n \"quillmoor_poses\": 1,\n \"rest\": {\n  \"Root\": " +
                                 Shallower(transform, 2) + "\n }\n}";
    EXPECT_EQ(text, expected);
}

TEST_F(PoseFile, SavingUnderAnExistingNameReplacesItInPlaceAndDeletingRewrites) {
    PoseEditor editor = Attached();
    for (const char* name : {"One", "Two", "Three"}) ASSERT_TRUE(editor.SavePose(scene, name));
    editor.TurnBone(scene, editor.FindBone("Head"), glm::vec3(0, 1, 0), 30.0f);
    // The second save under this name must take the place of the old pose, between One and Three,
    // and not go to the end.
    ASSERT_TRUE(editor.SavePose(scene, "Two"));
    EXPECT_FALSE(editor.SavePose(scene, ""));
    // Erasing from the list changes only memory; WritePoses brings the file into line with it.
    editor.saved_poses.erase(editor.saved_poses.begin());   // the panel's "x" on One
    editor.WritePoses();

    PoseEditor next = Attached();
    ASSERT_EQ(next.saved_poses.size(), 2u);
    EXPECT_EQ(next.saved_poses[0].name, "Two");
    EXPECT_EQ(next.saved_poses[1].name, "Three");
    const glm::quat head = next.saved_poses[0].bones.at("Head").rotation;
    // A turn of 30 degrees about y has a y part of sin 15, about 0.26, whereas the pose first
    // saved as Two would give 0.
    EXPECT_GT(std::abs(head.y), 0.2f) << "Two holds the turned head";
}

TEST_F(PoseFile, APoseNamingFewerBonesAppliesThoseAndCountsThem) {
    // The head's rotation is 30 degrees about x, from sin 15 and cos 15. The rig has no Tail, so
    // of the two bones named only one is applied and counted, and the neck, which isn't named,
    // must stay.
    Spit(PosesFile(), R"({"poses": [{"name": "Nod", "bones": {
        "Head": {"t": [0, 0.1, 0], "r": [0.2588, 0, 0, 0.9659]},
        "Tail": {"t": [0, 0, 0], "r": [0, 0, 0, 1]}}}]})");
    PoseEditor editor = Attached();
    const Transform neck = Local(editor, "Neck");
    ASSERT_TRUE(editor.ApplyPose(scene, "Nod"));
    EXPECT_EQ(editor.status, "Pose \"Nod\": 1 of 70 bones");
    EXPECT_NEAR(Local(editor, "Head").rotation.x, 0.2588f, 1e-4f);
    EXPECT_EQ(Local(editor, "Neck").position, neck.position);
}

// Each file's text and what the editor makes of it: the poses that load and its message.
struct BrokenCase {
    const char* what;
    std::string text;
    size_t poses;
    bool couldntRead;
};

// PoseFile already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in Test a second time.
class PoseFileBroken : public PoseFile, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(PoseFileBroken, LoadsWhatItCanAndSaysWhenItCant) {
    const BrokenCase& c = GetParam();
    // The file has to be there before Attached, since attaching is what reads it.
    Spit(PosesFile(), c.text);
    PoseEditor editor = Attached();
    EXPECT_EQ(editor.saved_poses.size(), c.poses) << c.what;
    EXPECT_EQ(editor.status, c.couldntRead ? "Couldn't read " + PosesFile().string() : std::string()) << c.what;
}

// The brackets come on top of four levels already open: the outer object, the poses array, the
// pose and its bones. So 70 gives a depth of 74 and 50 gives 54, on either side of the limit of
// 64.
std::string Deep(int levels) {
    std::string text = "{\"poses\": [{\"name\": \"Deep\", \"bones\": {\"x\": ";
    for (int i = 0; i < levels; ++i) text += "[";
    for (int i = 0; i < levels; ++i) text += "]";
    return text + "}}]}";
}

// Text that doesn't parse, or whose outermost value isn't an object, gives the message. An object
// whose poses are missing or of the wrong type just loads none, silently. Of the bad elements only
// the one with a non-empty text as its name is kept, and it needs no bones. 1e999 fails the whole
// file, since it doesn't fit even a double.
INSTANTIATE_TEST_SUITE_P(
    Files, PoseFileBroken,
    ::testing::Values(BrokenCase{"null", "null", 0, true}, BrokenCase{"an array", "[]", 0, true},
                      BrokenCase{"cut short", "{\"poses\": [{\"name\": ", 0, true}, BrokenCase{"empty", "", 0, true},
                      BrokenCase{"no poses key", "{\"rest\": {}}", 0, false},
                      BrokenCase{"poses not an array", "{\"poses\": 3}", 0, false},
                      BrokenCase{"bad elements",
                                 R"({"poses": [3, {"bones": {}}, {"name": ""}, {"name": 7}, {"name": "Ok"}]})", 1, false},
                      BrokenCase{"a number past the double's range",
                                 R"({"poses": [{"name": "X", "bones": {"b": {"t": [1e999, 0, 0], "r": [0, 0, 0, 1]}}}]})", 0, true},
                      BrokenCase{"nested past 64", Deep(70), 0, true}, BrokenCase{"nested within 64", Deep(50), 1, false}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        std::string name = info.param.what;
        // Test names may hold only letters, digits and underscores, so the blanks in the
        // descriptions are replaced.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(PoseFile, BoneEntriesThatDontReadOrArentFiniteAreLeftOutWithOneWarning) {
    // Eight entries, of which NoScale, Doubled and Flags should load. 1e39 and -1e300 fit a
    // double, so the file parses, but both are past a float's largest value of about 3.4e38.
    Spit(PosesFile(), R"({"poses": [{"name": "P", "bones": {
        "Short": {"t": [0, 0], "r": [0, 0, 0, 1]},
        "NoScale": {"t": [1, 2, 3], "r": [0, 0, 0, 0]},
        "Doubled": {"t": [0, 0, 0], "r": [0, 0, 2, 0], "s": [2, 2, 2], "extra": true},
        "BadScale": {"t": [0, 0, 0], "r": [0, 0, 0, 1], "s": [1, 1]},
        "Flags": {"t": [true, false, 1], "r": [0, 0, 0, 1]},
        "Huge": {"t": [1e39, 0, 0], "r": [0, 0, 0, 1]},
        "PastFloat": {"t": [0, 0, 0], "r": [-1e300, 0, 0, 1]},
        "Text": {"t": ["0", 0, 0], "r": [0, 0, 0, 1]}}}]})");
    ::testing::internal::CaptureStderr();
    PoseEditor editor = Attached();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(editor.saved_poses.size(), 1u);
    const auto& bones = editor.saved_poses[0].bones;
    EXPECT_EQ(bones.size(), 3u);
    ASSERT_TRUE(bones.count("NoScale"));
    EXPECT_EQ(bones.at("NoScale").position, glm::vec3(1, 2, 3));
    EXPECT_EQ(bones.at("NoScale").scale, glm::vec3(1, 1, 1));
    EXPECT_EQ(bones.at("NoScale").rotation, glm::quat(1, 0, 0, 0)) << "no length reads as the identity";
    ASSERT_TRUE(bones.count("Doubled"));
    // glm::quat takes w first, so this is z = 1: the rotation from the file brought to length one.
    EXPECT_EQ(bones.at("Doubled").rotation, glm::quat(0, 0, 0, 1)) << "(0, 0, 2, 0) reads as (0, 0, 1, 0)";
    EXPECT_EQ(bones.at("Doubled").scale, glm::vec3(2, 2, 2));
    ASSERT_TRUE(bones.count("Flags"));
    // Booleans are read as numbers, true as 1 and false as 0.
    EXPECT_EQ(bones.at("Flags").position, glm::vec3(1, 0, 1));
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("warn", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    // Five entries are left out but the warning counts two, which fits Huge and PastFloat, the
    // ones too large for a float.
    EXPECT_NE(log.find("2 bone entries"), std::string::npos) << log;
}

TEST_F(PoseFile, AFileThatDoesntParseIsKeptAndTheSaveGoesToANewName) {
    const std::string broken = "{\"poses\": [ hand-edited and broken";
    Spit(PosesFile(), broken);
    // Takes the first spare name, so the save has to go on to number 2 and leave this file alone
    // as well.
    Spit(folder / "hero.poses.1.json", "taken");
    PoseEditor editor = Attached();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(editor.SavePose(scene, "Keep"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Slurp(PosesFile()), broken) << "the unreadable file is never overwritten";
    EXPECT_EQ(Slurp(folder / "hero.poses.1.json"), "taken");
    // The editor's own path moves along with the save, so it no longer points at the file that
    // couldn't be read.
    EXPECT_EQ(editor.poses_path, folder / "hero.poses.2.json");
    EXPECT_NE(log.find("warn"), std::string::npos) << log;
    const json saved = json::parse(Slurp(folder / "hero.poses.2.json"));
    EXPECT_EQ(saved["poses"][0]["name"], "Keep");
}

TEST_F(PoseFile, AFileTooLargeIsNotRead) {
    {
        std::ofstream(PosesFile(), std::ios::binary) << "{\"poses\": []}";
    }
    // Lengthens the file with zero bytes to one byte more than the limit.
    fs::resize_file(PosesFile(), PoseEditor::kMaxPosesFileBytes + 1);   // sparse: cheap to make
    PoseEditor editor = Attached();
    EXPECT_EQ(editor.status, "Couldn't read " + PosesFile().string());
}

TEST_F(PoseFile, AWriteThatFailsIsLoggedAndTheSaveStillCounts) {
    // The folder "gone" is never created, so the poses file can't be opened for writing. Attaching
    // still works, as a poses file that isn't there is no error.
    model = folder / "gone" / "hero.glb";
    PoseEditor editor = Attached();
    ::testing::internal::CaptureStderr();
    // True means the pose was taken into the list, not that it reached the disk; a failed write
    // shows only in the log.
    EXPECT_TRUE(editor.SavePose(scene, "Lost"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pose editor: couldn't write " + (folder / "gone" / "hero.poses.json").string()), std::string::npos) << log;
    EXPECT_EQ(editor.saved_poses.size(), 1u) << "the pose stays in memory";
}

struct PathCase {
    const char* model;
    const char* poses;
};

class PosesPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PosesPath, StemBesideTheModel) {
    EXPECT_EQ(PosesPathFor(GetParam().model), fs::path(GetParam().poses));
}

// Only the last extension is replaced, so archive.tar.gz keeps its .tar, and a name without one
// just gets the ending added.
INSTANTIATE_TEST_SUITE_P(Models, PosesPath,
                         ::testing::Values(PathCase{"/m/hero.glb", "/m/hero.poses.json"},
                                           PathCase{"/m/archive.tar.gz", "/m/archive.tar.poses.json"},
                                           PathCase{"rel/a b.fbx", "rel/a b.poses.json"},
                                           PathCase{"noext", "noext.poses.json"}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return test::SpelledName(info.param.model); });

TEST_F(PoseFile, RelativePoseRoundTripsAndRestJsonListsEveryBone) {
    PoseEditor editor = Attached();
    const json rest = editor.RestJson();
    EXPECT_EQ(rest.size(), static_cast<size_t>(test::kPoseRigBones));
    // The rest is written as the bones' own local values: the hips stand at height 1.
    EXPECT_FLOAT_EQ(rest["Hips"]["t"][1].get<float>(), 1.0f);

    // PoseJson is relative to the rest, unlike RestJson. At rest each bone therefore gives zero
    // movement and the identity rotation, whose w is the last of the four.
    const json still = editor.PoseJson(scene);
    for (const auto& [bone, entry] : still.items()) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(entry["t"][i].get<float>(), 0.0f, 1e-6f) << bone;
        EXPECT_NEAR(entry["r"][3].get<float>(), 1.0f, 1e-6f) << bone;
    }
    editor.TurnBone(scene, editor.FindBone("LeftForeArm"), glm::vec3(1, 0, 0), 50.0f);
    editor.MoveBone(scene, editor.FindBone("Hips"), glm::vec3(0.1f, 0, 0), false);
    const json posed = editor.PoseJson(scene);
    // Copies, because ApplyRest on the next line resets the transforms they are read from.
    const Transform fore = Local(editor, "LeftForeArm"), hips = Local(editor, "Hips");
    editor.ApplyRest(scene);
    editor.pose_changed = editor.pose_edited = false;
    // Counted after ApplyRest, which pushes a step of its own.
    const size_t steps = editor.undo.size();
    editor.ApplyPoseJson(scene, posed);
    EXPECT_LT(std::abs(std::abs(glm::dot(Local(editor, "LeftForeArm").rotation, fore.rotation)) - 1.0f), 1e-5f);
    EXPECT_LT(glm::distance(Local(editor, "Hips").position, hips.position), 1e-5f);
    EXPECT_EQ(editor.undo.size(), steps) << "a received pose pushes no step";
    EXPECT_FALSE(editor.pose_changed);

    json broken = posed;
    // Two numbers instead of three, and below it a text in place of an object: one bad field and
    // one entry of the wrong type.
    broken["Hips"]["t"] = json::array({1, 2});
    broken["Head"] = "nothing";
    editor.ApplyPoseJson(scene, broken);   // the bad entries are skipped, the rest apply
    // The skipped entry leaves the hips where the earlier call had put them.
    EXPECT_LT(glm::distance(Local(editor, "Hips").position, hips.position), 1e-5f);
    // Not an object at all. Nothing is checked after it; the call only has to return without
    // throwing.
    editor.ApplyPoseJson(scene, json::array());
}

}  // namespace
}  // namespace kx
