// Mirroring by name pairs: the partner names, left-side names, a bone's turn carried to its
// partner across the skeleton's own left-right plane, and the whole pose.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "../base/CaseName.h"
#include "PoseRig.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// `others` holds the candidate names in the order they are tried, and is empty when the name has
// no side marker to swap. `left` is a separate answer: "L_" counts as left though it has no
// partner name.
struct SideCase {
    const char* name;
    std::vector<std::string> others;
    bool left;
};

class SideNames : public ::testing::TestWithParam<SideCase> {};

TEST_P(SideNames, PairsInTableOrderAndTheLeftMarkers) {
    const SideCase& c = GetParam();
    EXPECT_EQ(OtherSideNames(c.name), c.others) << c.name;
    EXPECT_EQ(IsLeftSideName(c.name), c.left) << c.name;
}

// Each marker found is swapped by itself, giving one candidate per marker: "LeftHand.L" gives
// "RightHand.L" and then "LeftHand.R", but not "RightHand.R". Markers match inside longer words
// too, so "Spine_Lower" gives "Spine_Rower". Such a candidate matters only when a bone has that
// name.
INSTANTIATE_TEST_SUITE_P(
    Names, SideNames,
    ::testing::Values(SideCase{"LeftHand.L", {"RightHand.L", "LeftHand.R"}, true},
                      SideCase{"RightHand", {"LeftHand"}, false}, SideCase{"left_arm", {"right_arm"}, true},
                      SideCase{"ARM_LEFT", {"ARM_RIGHT", "ARM_REFT"}, true}, SideCase{"upperarm.l", {"upperarm.r"}, true},
                      SideCase{"Hand_R", {"Hand_L"}, false}, SideCase{"upperarm_l", {"upperarm_r"}, true},
                      SideCase{"Clavicle-L", {"Clavicle-R"}, true}, SideCase{"toe-r", {"toe-l"}, false},
                      SideCase{"L_Thigh", {"R_Thigh"}, true}, SideCase{"R_Thigh", {"L_Thigh"}, false},
                      SideCase{"L_", {}, true}, SideCase{"R_", {}, false},
                      SideCase{"Spine_Lower", {"Spine_Rower"}, true}, SideCase{"Hips", {}, false},
                      SideCase{"leftRight", {"leftLeft", "rightRight"}, true},
                      SideCase{"Left_L", {"Right_L", "Left_R"}, true}),
    [](const ::testing::TestParamInfo<SideCase>& info) { return test::SpelledName(info.param.name); });

// The first name becomes the root and the others its children. The skin lists them in the order
// given.
Scene SceneOf(const std::vector<std::string>& names) {
    Scene scene;
    std::vector<entt::entity> joints;
    for (const std::string& name : names) {
        joints.push_back(scene.CreateEntity(name));
        // The root itself gets no Parent, as joints[0] is the entity just made at that point.
        if (joints.size() > 1) scene.registry.emplace<Parent>(joints.back(), Parent{joints[0]});
    }
    const entt::entity skin = scene.CreateEntity("Skin");
    scene.registry.emplace<Skin>(skin, Skin{joints, {}});
    return scene;
}

TEST(MirrorBoneOf, TheFirstCandidateThatIsAnotherBone) {
    Scene both = SceneOf({"Root", "LeftHand.L", "RightHand.L", "LeftHand.R"});
    PoseEditor editor;
    editor.Attach(both, "m.glb");
    // Both candidates exist in this skeleton, so the earlier one, from the word at the front,
    // wins.
    EXPECT_EQ(editor.MirrorBoneOf(editor.FindBone("LeftHand.L")), editor.FindBone("RightHand.L"));
    Scene second = SceneOf({"Root", "LeftHand.L", "LeftHand.R"});
    // The same editor takes the second scene, and the lookups that follow must find that scene's
    // bones. "RightHand.L" is absent from it, so the search goes on to the next candidate.
    editor.Attach(second, "m.glb");
    EXPECT_EQ(editor.MirrorBoneOf(editor.FindBone("LeftHand.L")), editor.FindBone("LeftHand.R"));
    EXPECT_EQ(editor.MirrorBoneOf(editor.FindBone("Root")), -1);
    // Indices outside the list, the -1 of an empty selection among them, give -1 and must not be
    // used to read the bones.
    EXPECT_EQ(editor.MirrorBoneOf(-1), -1);
    EXPECT_EQ(editor.MirrorBoneOf(99), -1);
}

void ExpectSameRotation(const glm::quat& a, const glm::quat& b, const char* what, float tolerance = 1e-4f) {
    // The absolute value treats q and -q as one rotation. A dot product of 0.9999 is the cosine of
    // half the angle between them, so the default tolerance allows about 1.6 degrees.
    EXPECT_NEAR(std::abs(glm::dot(a, b)), 1.0f, tolerance) << what << ": " << a.x << " " << a.y << " " << a.z << " " << a.w
                                                           << " against " << b.x << " " << b.y << " " << b.z << " " << b.w;
}

// Tests write rotations straight into the registry through Rotation, then ask the editor to mirror
// them. Those direct writes add no undo steps, so the step counts below are those of the mirror
// calls alone.
class Mirroring : public ::testing::Test {
protected:
    void SetUp() override {
        rig = test::AddPoseRig(scene);
        editor.Attach(scene, "/nowhere/hero.glb");
    }
    // Gives a reference so that tests can assign to it. The name must be one of the rig's bones,
    // as the index is used without a check.
    glm::quat& Rotation(const char* bone) {
        return scene.registry.get<Transform>(editor.bones[editor.FindBone(bone)].entity).rotation;
    }
    // The order is that of editor.bones, so two results can be compared index by index and named
    // from the same list.
    std::vector<glm::quat> AllRotations() {
        std::vector<glm::quat> all;
        for (const PoseEditor::Bone& bone : editor.bones) all.push_back(scene.registry.get<Transform>(bone.entity).rotation);
        return all;
    }

    Scene scene;
    test::PoseRig rig;
    PoseEditor editor;
};

// Left and right lie along X here. Mirroring keeps a turn about X and reverses turns about Y and
// Z, so 30 degrees about X stay 30 while 25 degrees about Z become -25.
TEST_F(Mirroring, AForwardTurnStaysForwardAndASidewaysTurnGoesToTheOtherSide) {
    const glm::quat forward = glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0));
    const glm::quat outward = glm::angleAxis(glm::radians(25.0f), glm::vec3(0, 0, 1));
    Rotation("LeftArm") = forward;
    Rotation("LeftForeArm") = outward;
    editor.selected = editor.FindBone("LeftArm");
    editor.MirrorSelected(scene);
    editor.selected = editor.FindBone("LeftForeArm");
    editor.MirrorSelected(scene);
    ExpectSameRotation(Rotation("RightArm"), forward, "the forward turn");
    ExpectSameRotation(Rotation("RightForeArm"), glm::angleAxis(glm::radians(-25.0f), glm::vec3(0, 0, 1)), "the sideways turn");
    ExpectSameRotation(Rotation("LeftArm"), forward, "the source keeps its pose");
    EXPECT_EQ(editor.undo.size(), 2u);
    EXPECT_TRUE(editor.pose_edited);
}

TEST_F(Mirroring, TheArmaturesOwnPlaneNotTheWorlds) {
    // The rig's left-right axis now lies along the world's Z. Mirroring across the world's X plane
    // would turn the arm by -30 degrees instead of 30.
    scene.registry.get<Transform>(rig.root).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    // Attached again so that the editor starts from the turned rig.
    editor.Attach(scene, "/nowhere/hero.glb");
    const glm::quat forward = glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0));
    Rotation("LeftArm") = forward;
    editor.selected = editor.FindBone("LeftArm");
    editor.MirrorSelected(scene);
    ExpectSameRotation(Rotation("RightArm"), forward, "forward in the armature's frame");
}

TEST_F(Mirroring, ABoneWithoutAPartnerSaysSoAndAddsNoStep) {
    editor.selected = editor.FindBone("Spine");
    editor.MirrorSelected(scene);
    EXPECT_EQ(editor.status, "Spine has no bone on the other side.");
    EXPECT_TRUE(editor.undo.empty());
    // With nothing selected there is no bone to name, so the call leaves the cleared status empty.
    editor.selected = -1;
    editor.status.clear();
    editor.MirrorSelected(scene);
    EXPECT_TRUE(editor.status.empty());
}

TEST_F(Mirroring, TheWholePoseTwiceGivesItBackAndTheRestPoseIsItsOwnMirror) {
    const std::vector<glm::quat> rest = AllRotations();
    editor.MirrorPose(scene);
    // The rig's bones have no rest rotations, and an identity rotation is its own mirror. The call
    // still counts as an undo step.
    for (size_t i = 0; i < rest.size(); ++i) ExpectSameRotation(AllRotations()[i], rest[i], editor.bones[i].name.c_str());
    // The axis has parts along X, Y and Z, so a wrong sign on one of them shows: (1, 0.5, 0.2) has
    // to become (1, -0.5, -0.2).
    Rotation("LeftArm") = glm::angleAxis(glm::radians(40.0f), glm::normalize(glm::vec3(1, 0.5f, 0.2f)));
    Rotation("Spine") = glm::angleAxis(glm::radians(20.0f), glm::normalize(glm::vec3(0.3f, 1, 0.4f)));
    // This one is set on the right side, to show that the swap goes both ways in one call.
    Rotation("RightUpLeg") = glm::angleAxis(glm::radians(-35.0f), glm::vec3(1, 0, 0));
    const std::vector<glm::quat> posed = AllRotations();
    editor.MirrorPose(scene);
    ExpectSameRotation(Rotation("RightArm"), glm::angleAxis(glm::radians(40.0f), glm::normalize(glm::vec3(1, -0.5f, -0.2f))),
                       "the arms swap their mirrored turns");
    ExpectSameRotation(Rotation("Spine"), glm::angleAxis(glm::radians(20.0f), glm::normalize(glm::vec3(0.3f, -1, -0.4f))),
                       "an unpaired bone mirrors onto itself");
    ExpectSameRotation(Rotation("LeftUpLeg"), glm::angleAxis(glm::radians(-35.0f), glm::vec3(1, 0, 0)), "the legs swap");
    editor.MirrorPose(scene);
    const std::vector<glm::quat> back = AllRotations();
    for (size_t i = 0; i < posed.size(); ++i) ExpectSameRotation(back[i], posed[i], editor.bones[i].name.c_str());
    // One step for the rest pose and one for each of the two mirrorings after it, however many
    // bones each changed.
    EXPECT_EQ(editor.undo.size(), 3u);
}

TEST_F(Mirroring, LeftToRightAndRightToLeftCopyOneSide) {
    const glm::quat left = glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0));
    const glm::quat right = glm::angleAxis(glm::radians(-50.0f), glm::vec3(1, 0, 0));
    Rotation("LeftArm") = left;
    Rotation("RightForeArm") = right;
    editor.MirrorLeftToRight(scene);
    ExpectSameRotation(Rotation("RightArm"), left, "the right arm takes the left's");
    // glm's constructor takes w first, so this is the identity. The left forearm was not turned,
    // and copying a side includes its bones at rest.
    ExpectSameRotation(Rotation("RightForeArm"), glm::quat(1, 0, 0, 0), "the right forearm takes the left's rest");
    // The copy before has overwritten this turn, so it is set again for the other direction.
    Rotation("RightForeArm") = right;
    editor.MirrorRightToLeft(scene);
    ExpectSameRotation(Rotation("LeftForeArm"), right, "the left forearm takes the right's");
    ExpectSameRotation(Rotation("LeftArm"), left, "the left arm takes the right arm's, a copy of its own");
    EXPECT_EQ(editor.undo.size(), 2u);
}

}  // namespace
}  // namespace kx
