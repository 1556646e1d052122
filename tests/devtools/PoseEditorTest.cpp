// The pose editor's model of a skeleton and its bone edits: the bone list, feet, finding bones,
// turning, moving, reaching with feet kept planted, the undo history and the rest pose.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "../base/CaseName.h"
#include "PoseRig.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {
namespace {

using test::AddPoseRig;
using test::PoseRig;

// glm indexes matrices by column, so [3] is the translation column and the vec3 drops its w. The
// tests read this straight after an edit without updating the scene themselves, so an edit has to
// show in WorldMatrix as soon as it returns.
glm::vec3 WorldAt(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

// The reference points into the registry: writing through it changes the pose behind the editor's
// back and pushes no undo step. The index isn't checked, so a -1 from FindBone must not get here.
Transform& LocalOf(Scene& scene, const PoseEditor& editor, int bone) {
    return scene.registry.get<Transform>(editor.bones[bone].entity);
}

// Rotations equal up to sign.
void ExpectSameRotation(const glm::quat& a, const glm::quat& b, float tolerance = 1e-4f) {
    // q and -q are the same rotation, hence the absolute dot product, which for unit quaternions
    // is the cosine of half the angle between them. With 1e-4 that half angle may reach about
    // 0.014 radians, so rotations up to some 1.6 degrees apart count as equal.
    EXPECT_NEAR(std::abs(glm::dot(a, b)), 1.0f, tolerance) << a.x << " " << a.y << " " << a.z << " " << a.w << " against "
                                                           << b.x << " " << b.y << " " << b.z << " " << b.w;
}

// googletest builds a new fixture for each test, so edits, undo steps and flags don't carry over
// from one test to the next.
class PoseEditorRig : public ::testing::Test {
protected:
    void SetUp() override {
        rig = AddPoseRig(scene);
        // Attach collects the bones and their rest pose from the scene, so the rig has to be in it
        // first. The path only has to yield a name for the poses file; the model itself is already
        // in the scene.
        editor.Attach(scene, std::filesystem::path("/nowhere/hero.glb"));
    }
    int Bone(const char* name) const { return editor.FindBone(name); }
    // Bone gives -1 for an unknown name and the index isn't checked here, so only names that the
    // rig has may be passed.
    entt::entity Entity(const char* name) const { return editor.bones[Bone(name)].entity; }

    Scene scene;
    PoseRig rig;
    PoseEditor editor;
};

// The order matters to code that walks the list: with each parent at a lower index than its
// children, one forward pass meets a parent before anything that hangs from it.
TEST_F(PoseEditorRig, ListsEveryJointParentsFirstWithTheNearestBoneAsParent) {
    ASSERT_EQ(editor.bones.size(), static_cast<size_t>(test::kPoseRigBones));
    for (size_t i = 0; i < editor.bones.size(); ++i) {
        const PoseEditor::Bone& bone = editor.bones[i];
        // A root bone's -1 passes this too, being below index 0.
        EXPECT_LT(bone.parent, static_cast<int>(i)) << bone.name;
        if (bone.parent >= 0) {
            // In this rig no plain entity stands between two bones, so the nearest bone above is
            // also the direct parent. PoseEditorBones has the case where the two differ.
            EXPECT_EQ(editor.bones[bone.parent].entity, scene.ParentOf(bone.entity)) << bone.name;
        }
        // The name map must agree with the list. This can hold for every bone only because the
        // rig's names are all different.
        EXPECT_EQ(editor.bone_by_name.at(bone.name), static_cast<int>(i));
    }
    EXPECT_EQ(editor.bones[0].name, "Hips");
    EXPECT_EQ(editor.bones[0].parent, -1) << "the armature above the hips is not a bone";
    EXPECT_EQ(editor.poses_path, std::filesystem::path("/nowhere/hero.poses.json"));
}

// The order is left, then right, and foot_targets runs parallel to it: the planting tests below
// take target 0 as the left foot and 1 as the right.
TEST_F(PoseEditorRig, FeetAreTheFootBonesWithALegAbove) {
    ASSERT_EQ(editor.feet.size(), 2u);
    EXPECT_EQ(editor.bones[editor.feet[0]].name, "LeftFoot");
    EXPECT_EQ(editor.bones[editor.feet[1]].name, "RightFoot");
}

TEST_F(PoseEditorRig, RestWorldRotationsAreTakenAtAttach) {
    Scene turned;
    PoseRig other = AddPoseRig(turned);
    // The turn has to come before Attach, so this test needs a scene of its own instead of the
    // fixture's, which is attached in SetUp. No world update is called in between, so the rotation
    // recorded must reflect the local Transforms as they are now.
    turned.registry.get<Transform>(other.root).rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    PoseEditor onTurned;
    onTurned.Attach(turned, "hero.glb");
    // The hand itself isn't turned; the 90 degrees reach it from the root above, which shows that
    // the rest rotation is a world one and not the bone's local one.
    ExpectSameRotation(onTurned.bones[onTurned.FindBone("LeftHand")].rest_world_rotation,
                       glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
}

// Skins sharing joints, a joint without a Transform, unnamed joints, a bone below a non-bone,
// two bones of one name.
TEST(PoseEditorBones, CollectsJointsOnceInSkinOrderAndNamesTheUnnamed) {
    Scene scene;
    const entt::entity top = scene.CreateEntity("Top");
    const entt::entity gap = scene.CreateEntity("Gap");   // not a joint
    scene.registry.emplace<Parent>(gap, Parent{top});
    const entt::entity below = scene.CreateEntity("Same");
    scene.registry.emplace<Parent>(below, Parent{gap});
    const entt::entity twin = scene.CreateEntity("Same");
    scene.registry.emplace<Parent>(twin, Parent{top});
    const entt::entity unnamed = scene.CreateEntity("");
    scene.registry.emplace<Parent>(unnamed, Parent{top});
    const entt::entity bare = scene.CreateEntity("Bare");
    // The joint stays in SkinA's list, but without a Transform there is nothing to pose, so it
    // must not become a bone.
    scene.registry.remove<Transform>(bare);
    const entt::entity first = scene.CreateEntity("SkinA");
    // Six joint entries in the two skins name five entities, as top is in both. Without Bare, four
    // bones are left.
    scene.registry.emplace<Skin>(first, Skin{{top, below, bare}, {}});
    const entt::entity second = scene.CreateEntity("SkinB");
    scene.registry.emplace<Skin>(second, Skin{{unnamed, twin, top}, {}});
    scene.UpdateWorldTransforms();

    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    // The skin made last is visited first: unnamed, twin, top, then below; by depth top first.
    ASSERT_EQ(editor.bones.size(), 4u);
    EXPECT_EQ(editor.bones[0].entity, top);
    EXPECT_EQ(editor.bones[1].entity, unnamed);
    // An empty entity name is replaced by a made-up one, whose number here equals the bone's index
    // in the sorted list.
    EXPECT_EQ(editor.bones[1].name, "bone 1");
    EXPECT_EQ(editor.bones[2].entity, twin);
    EXPECT_EQ(editor.bones[3].entity, below);
    EXPECT_EQ(editor.bones[3].parent, 0) << "the nearest bone above the non-bone Gap";
    // Both twin at 2 and below at 3 are called Same, and the lower index wins.
    EXPECT_EQ(editor.FindBone("Same"), 2) << "the first bone of a name";
}

// A chain of two or three joints, named from the bottom up, and whether the lowest one should be
// listed in PoseEditor::feet.
struct FootCase {
    const char* name;
    const char* parent;
    const char* grandparent;   // nullptr: the parent is the root bone
    bool foot;
};

class PoseEditorFeet : public ::testing::TestWithParam<FootCase> {};

TEST_P(PoseEditorFeet, FootRule) {
    const FootCase& c = GetParam();
    Scene scene;
    std::vector<entt::entity> joints;
    entt::entity above = entt::null;
    // The names run from the top down so that the parent exists before its child. A null
    // grandparent is skipped, which makes the parent the root bone.
    for (const char* name : {c.grandparent, c.parent, c.name}) {
        if (!name) continue;
        const entt::entity e = scene.CreateEntity(name);
        if (above != entt::null) scene.registry.emplace<Parent>(e, Parent{above});
        // The assignment inside the call leaves the new joint in `above`, ready to be the parent
        // of the next one.
        joints.push_back(above = e);
    }
    const entt::entity skin = scene.CreateEntity("Skin");
    scene.registry.emplace<Skin>(skin, Skin{joints, {}});
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    const int bone = editor.FindBone(c.name);
    // The bone under test is the deepest of the chain, so if it is a foot it comes last in the
    // list. Testing for empty first keeps back() from being called on an empty vector.
    const bool found = !editor.feet.empty() && editor.feet.back() == bone;
    EXPECT_EQ(found, c.foot) << c.name << " under " << c.parent;
}

// Taken together, the cases ask for "foot" anywhere in the name in either case, so FOOTROLL counts
// while LeftToeBase and Ankle don't. The name isn't enough: LeftFoot directly under the root bone
// has no leg to bend, and foot_end sits under a bone that is itself called Foot.
INSTANTIATE_TEST_SUITE_P(Names, PoseEditorFeet,
                         ::testing::Values(FootCase{"LeftFoot", "LeftLeg", "LeftUpLeg", true},
                                           FootCase{"foot.R", "shin.R", "thigh.R", true},
                                           FootCase{"LeftToeBase", "LeftLeg", "LeftUpLeg", false},
                                           FootCase{"FOOTROLL", "Calf", "Thigh", true},
                                           FootCase{"foot_end", "Foot", "Leg", false},
                                           FootCase{"LeftFoot", "Hips", nullptr, false},
                                           FootCase{"Ankle", "Leg", "UpLeg", false},
                                           FootCase{"foot", "Leg", "UpLeg", true}),
                         [](const ::testing::TestParamInfo<FootCase>& info) {
                             // googletest wants unique names made of letters, digits and
                             // underscores. LeftFoot appears twice in the list, so the parent has
                             // to be part of the name.
                             const FootCase& c = info.param;
                             return test::SpelledName(c.name) + "_under_" + test::SpelledName(c.parent) +
                                    (c.grandparent ? "" : "_the_root");
                         });

// A text given to FindBone and the name of the bone it should give.
struct FindCase {
    const char* text;
    const char* found;   // nullptr: -1
};

class PoseEditorFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(PoseEditorFind, ExactThenFirstSuffix) {
    Scene scene;
    std::vector<entt::entity> joints;
    // The first name becomes the parent of the others, which then share one depth and keep this
    // order in the bone list. The expected results depend on it, since the first suffix match
    // wins.
    for (const char* name : {"rig:Root", "rig:Hand.L", "Hand.L.001", "Hand.L", "other:Hand.L"}) {
        joints.push_back(scene.CreateEntity(name));
        if (joints.size() > 1) scene.registry.emplace<Parent>(joints.back(), Parent{joints[0]});
    }
    const entt::entity skin = scene.CreateEntity("Skin");
    scene.registry.emplace<Skin>(skin, Skin{joints, {}});
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    const int index = editor.FindBone(GetParam().text);
    // A miss ends here, so that -1 never indexes the bones below.
    if (!GetParam().found) {
        EXPECT_EQ(index, -1);
        return;
    }
    ASSERT_GE(index, 0);
    EXPECT_EQ(editor.bones[index].name, GetParam().found);
}

// The bones are rig:Root 0, rig:Hand.L 1, Hand.L.001 2, Hand.L 3 and other:Hand.L 4. "Hand.L" ends
// the names at 1, 3 and 4 but equals the one at 3, so 3 is found; ":Hand.L" equals none and ends 1
// and 4, so 1 is found.
INSTANTIATE_TEST_SUITE_P(Texts, PoseEditorFind,
                         ::testing::Values(FindCase{"Hand.L", "Hand.L"},             // exact before the suffix
                                           FindCase{":Hand.L", "rig:Hand.L"},        // the first that ends with it
                                           FindCase{"Root", "rig:Root"},
                                           FindCase{"L.001", "Hand.L.001"},
                                           FindCase{"", "rig:Root"},                 // ends every name: bone 0
                                           FindCase{"hand.l", nullptr},              // case counts
                                           FindCase{"Hand.R", nullptr}),
                         [](const ::testing::TestParamInfo<FindCase>& info) {
                             const FindCase& c = info.param;
                             return test::SpelledName(c.text) + "_finds_" + (c.found ? test::SpelledName(c.found) : "none");
                         });

TEST_F(PoseEditorRig, TurnAppliesTheTurnInTheBonesOwnFrameWhateverTheAxisLength) {
    const int arm = Bone("LeftArm");
    // Starting from a tilted arm makes the order of the product matter: before * turn is about the
    // bone's own axis, turn * before would be about the parent's, and only from an unturned bone
    // would the two agree.
    LocalOf(scene, editor, arm).rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0));
    const glm::quat before = LocalOf(scene, editor, arm).rotation;
    editor.TurnBone(scene, arm, glm::vec3(0, 0, 5), 90.0f);
    const glm::quat longAxis = LocalOf(scene, editor, arm).rotation;
    ExpectSameRotation(longAxis, before * glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1)));
    // Written past the editor to repeat the turn from the same start, now with a unit axis. It
    // pushes no step, so the two turns make two steps.
    LocalOf(scene, editor, arm).rotation = before;
    editor.TurnBone(scene, arm, glm::vec3(0, 0, 1), 90.0f);
    ExpectSameRotation(LocalOf(scene, editor, arm).rotation, longAxis);
    EXPECT_EQ(editor.undo.size(), 2u);
    EXPECT_TRUE(editor.pose_changed);
    EXPECT_TRUE(editor.pose_edited);
    EXPECT_EQ(editor.selected, -1) << "turning doesn't select";
}

TEST_F(PoseEditorRig, EditsOfBonesOutsideTheListDoNothing) {
    // One below the list, which is also what FindBone gives for a miss, one past its last index,
    // and one far beyond. The bounds test must come before the undo step is pushed, or the history
    // would fill with steps that change nothing.
    for (int bad : {-1, test::kPoseRigBones, 1000}) {
        editor.TurnBone(scene, bad, glm::vec3(0, 0, 1), 45.0f);
        editor.MoveBone(scene, bad, glm::vec3(0, 1, 0), true);
        editor.Reach(scene, bad, glm::vec3(0), glm::quat(1, 0, 0, 0));
    }
    EXPECT_TRUE(editor.undo.empty());
    EXPECT_FALSE(editor.pose_changed);
}

// The last argument of MoveBone chooses between shifting the bone alone and bending the limb above
// it to reach the goal.
TEST_F(PoseEditorRig, MoveWithoutReachShiftsOnlyTheBonesPosition) {
    const int foot = Bone("LeftFoot");
    const glm::vec3 knee = WorldAt(scene, Entity("LeftLeg"));
    const glm::vec3 before = WorldAt(scene, Entity("LeftFoot"));
    editor.MoveBone(scene, foot, glm::vec3(0, 0.1f, 0), false);
    const glm::vec3 after = WorldAt(scene, Entity("LeftFoot"));
    EXPECT_NEAR(glm::distance(after, before + glm::vec3(0, 0.1f, 0)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(WorldAt(scene, Entity("LeftLeg")), knee), 0.0f, 1e-6f) << "the leg stays";
    // Unlike TurnBone, MoveBone selects the bone it was given.
    EXPECT_EQ(editor.selected, foot);
}

// The hand's local rotation after a reach is the one the rule gives: its new world matrix with the
// kept rotation, set through Scene::SetWorldMatrix, with its local position and scale put back.
// The forearm's scale decides whether that is the parent's rotation taken out or a decomposition.
class PoseEditorReach : public PoseEditorRig, public ::testing::WithParamInterface<glm::vec3> {};

TEST_P(PoseEditorReach, BendsTheLimbAndKeepsTheHandsWorldRotation) {
    scene.registry.get<Transform>(Entity("LeftForeArm")).scale = GetParam();
    // The scale is written past the editor, so the world matrices are brought up to date before
    // the hand's rotation and the goal are read from them.
    scene.UpdateWorldTransforms();
    const int hand = Bone("LeftHand");
    const glm::quat handRotation = QuatFromBasis(scene.WorldMatrix(Entity("LeftHand")));
    const glm::vec3 shoulder = WorldAt(scene, Entity("LeftArm"));
    const glm::vec3 goal = WorldAt(scene, Entity("LeftHand")) + glm::vec3(0.1f, 0.2f, 0.15f);
    // A reach turns the bones above the hand and must not stretch the limb, so the hand's position
    // in the forearm's frame has to come out unchanged.
    const glm::vec3 handLocal = LocalOf(scene, editor, hand).position;
    editor.MoveBone(scene, hand, goal - WorldAt(scene, Entity("LeftHand")), true);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("LeftHand")), goal), 1e-3f);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("LeftArm")), shoulder), 1e-6f) << "the shoulder stays";
    EXPECT_NEAR(glm::distance(LocalOf(scene, editor, hand).position, handLocal), 0.0f, 1e-6f);
    // Several bones change in a reach, yet it is one step to undo.
    EXPECT_EQ(editor.undo.size(), 1u);

    const glm::mat4 placed = scene.WorldMatrix(Entity("LeftHand"));
    // The expected matrix is built apart from the editor: the position the hand reached, the world
    // rotation it had before, and the scale it has now.
    const glm::mat4 kept = glm::translate(glm::mat4(1.0f), glm::vec3(placed[3])) * glm::mat4_cast(handRotation) *
                           glm::scale(glm::mat4(1.0f), MatrixScale(placed));
    // This has to be a copy. LocalOf gives a reference, and the SetWorldMatrix call below
    // overwrites that same component, so a reference would end up compared with itself.
    const Transform reached = LocalOf(scene, editor, hand);
    scene.SetWorldMatrix(Entity("LeftHand"), kept);
    ExpectSameRotation(reached.rotation, LocalOf(scene, editor, hand).rotation);
    // Under an uneven forearm scale a turned hand is sheared, and no local rotation brings its
    // world rotation back exactly. The world check therefore runs for the scales 1 and 1.5 and is
    // left out for (1, 1.25, 0.8).
    if (GetParam().x == GetParam().y && GetParam().y == GetParam().z)
        ExpectSameRotation(scene.WorldRotation(Entity("LeftHand")), handRotation);
}

INSTANTIATE_TEST_SUITE_P(ForearmScales, PoseEditorReach,
                         ::testing::Values(glm::vec3(1.0f), glm::vec3(1.5f), glm::vec3(1.0f, 1.25f, 0.8f)),
                         [](const ::testing::TestParamInfo<glm::vec3>& info) {
                             const glm::vec3& s = info.param;
                             return test::NumberName(s.x) + "_" + test::NumberName(s.y) + "_" + test::NumberName(s.z);
                         });

TEST_F(PoseEditorRig, ReachOnABoneWithoutAGrandparentBoneMovesItAlone) {
    const int spine = Bone("Spine");   // its parent is the root bone
    // Reaching bends two bones above the moved one. The spine has only the hips above it, so
    // asking for a reach falls back to a plain shift, and the unturned hips below show that
    // nothing was bent.
    editor.MoveBone(scene, spine, glm::vec3(0.2f, 0, 0), true);
    EXPECT_NEAR(LocalOf(scene, editor, spine).position.x, 0.2f, 1e-5f);
    ExpectSameRotation(LocalOf(scene, editor, Bone("Hips")).rotation, glm::quat(1, 0, 0, 0));
}

TEST_F(PoseEditorRig, PlantedFeetStayWhileTheHipsMoveAndTurn) {
    editor.SetPlantFeet(scene, true);
    ASSERT_EQ(editor.foot_targets.size(), 2u);
    // Copies taken before the edits, so the feet are measured against where they were first
    // planted and not against targets that an edit may have changed.
    const glm::vec3 left = editor.foot_targets[0], right = editor.foot_targets[1];
    // Mostly a drop, which brings the hips nearer to the feet, so the legs can still get there by
    // bending their knees.
    editor.MoveBone(scene, Bone("Hips"), glm::vec3(0.05f, -0.12f, 0.04f), false);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("LeftFoot")), left), 2e-3f);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("RightFoot")), right), 2e-3f);
    editor.TurnBone(scene, Bone("Hips"), glm::vec3(0, 1, 0), 15.0f);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("LeftFoot")), left), 2e-3f);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("RightFoot")), right), 2e-3f);
    EXPECT_EQ(editor.undo.size(), 2u) << "the feet's re-solve adds no step";
}

TEST_F(PoseEditorRig, TurningOneThighMovesThatFootsTargetOnly) {
    editor.SetPlantFeet(scene, true);
    editor.MoveBone(scene, Bone("Hips"), glm::vec3(0, -0.1f, 0), false);   // the knees bend, the feet stay
    const glm::vec3 right = editor.foot_targets[1];
    // TurnBone doesn't select, so the thigh is selected by hand before it is turned.
    editor.selected = Bone("LeftUpLeg");
    editor.TurnBone(scene, editor.selected, glm::vec3(1, 0, 0), -30.0f);
    EXPECT_LT(glm::distance(editor.foot_targets[0], WorldAt(scene, Entity("LeftFoot"))), 1e-6f) << "the target follows";
    // Measured from a fixed point, because the turn has already replaced the left foot's target by
    // its new place.
    EXPECT_GT(glm::distance(editor.foot_targets[0], glm::vec3(0.1f, 0.08f, 0.0f)), 0.1f) << "the left foot swung";
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("RightFoot")), right), 1e-4f);
}

TEST_F(PoseEditorRig, UndoOfAPlantedEditBringsTheTargetsBack) {
    editor.SetPlantFeet(scene, true);
    // A copy, since the turn overwrites the editor's own list.
    const std::vector<glm::vec3> planted = editor.foot_targets;
    editor.selected = Bone("LeftLeg");
    editor.TurnBone(scene, editor.selected, glm::vec3(1, 0, 0), 40.0f);
    // Makes sure the turn did move the target; otherwise the checks after Undo would pass without
    // Undo doing anything.
    ASSERT_GT(glm::distance(editor.foot_targets[0], planted[0]), 0.05f);
    editor.Undo(scene);
    // The targets are state of their own beside the bones' transforms. If Undo gave back only the
    // transforms, the target would stay where the turn had left it, away from the foot.
    EXPECT_LT(glm::distance(editor.foot_targets[0], planted[0]), 1e-5f);
    EXPECT_LT(glm::distance(WorldAt(scene, Entity("LeftFoot")), planted[0]), 1e-5f);
}

TEST_F(PoseEditorRig, UndoKeepsTheNewest200StepsAndAnEditAfterUndoEmptiesRedo) {
    const int arm = Bone("LeftArm");
    // Each turn stores the pose from before it, so the steps hold 0 to 200 degrees, 201 in all.
    // The limit drops the one with 0 degrees.
    for (int i = 1; i <= 201; ++i) editor.TurnBone(scene, arm, glm::vec3(0, 0, 1), 1.0f);
    ASSERT_EQ(editor.undo.size(), PoseEditor::kUndoLimit);
    EXPECT_EQ(PoseEditor::kUndoLimit, 200u);
    // The oldest kept step is the pose after the first turn.
    ExpectSameRotation(editor.undo.front().transforms[arm].rotation, glm::angleAxis(glm::radians(1.0f), glm::vec3(0, 0, 1)));
    // More calls than there are steps: 200 of them move a step over to redo and the last 50 must
    // do nothing.
    for (int i = 0; i < 250; ++i) editor.Undo(scene);
    EXPECT_TRUE(editor.undo.empty());
    EXPECT_EQ(editor.redo.size(), 200u);
    ExpectSameRotation(LocalOf(scene, editor, arm).rotation, glm::angleAxis(glm::radians(1.0f), glm::vec3(0, 0, 1)));
    // Two steps forward from 1 degree give 3, with 2 steps in undo and 198 left in redo. The turn
    // after that must drop those 198, because they lead on from a pose that is no longer the
    // current one.
    editor.Redo(scene);
    editor.Redo(scene);
    ExpectSameRotation(LocalOf(scene, editor, arm).rotation, glm::angleAxis(glm::radians(3.0f), glm::vec3(0, 0, 1)));
    EXPECT_EQ(editor.undo.size(), 2u);
    editor.TurnBone(scene, arm, glm::vec3(0, 0, 1), 1.0f);
    EXPECT_TRUE(editor.redo.empty());
}

TEST_F(PoseEditorRig, UndoAndRedoChangeThePoseButDoNotMarkItEdited) {
    editor.TurnBone(scene, Bone("Head"), glm::vec3(0, 1, 0), 20.0f);
    // Cleared by hand, so that what is set afterwards comes from Undo and Redo and not from the
    // turn.
    editor.pose_changed = editor.pose_edited = false;
    editor.Undo(scene);
    EXPECT_TRUE(editor.pose_changed);
    EXPECT_FALSE(editor.pose_edited);
    editor.pose_changed = false;
    editor.Redo(scene);
    EXPECT_TRUE(editor.pose_changed);
    EXPECT_FALSE(editor.pose_edited);
    editor.undo.clear();
    editor.redo.clear();
    editor.pose_changed = false;
    editor.Undo(scene);
    editor.Redo(scene);
    EXPECT_FALSE(editor.pose_changed) << "nothing to undo or redo changes nothing";
}

TEST_F(PoseEditorRig, UndoStepsKeepAndGiveBackTheOtherEditorsState) {
    // Both locals are captured by reference while the hooks stay in the editor, which outlives
    // this body, so nothing may call them once the test has returned.
    int counter = 0;
    std::vector<int> restored;
    // Each capture gives the next number, so a restored value tells which capture it came from.
    // The shared pointer to void lets the editor keep the state without knowing its type.
    editor.capture_extra = [&counter] { return std::shared_ptr<const void>(std::make_shared<int>(++counter)); };
    editor.restore_extra = [&restored](Scene&, const std::shared_ptr<const void>& extra) {
        restored.push_back(*static_cast<const int*>(extra.get()));
    };
    editor.TurnBone(scene, Bone("Head"), glm::vec3(0, 1, 0), 20.0f);   // step holds 1
    editor.TurnBone(scene, Bone("Head"), glm::vec3(0, 1, 0), 20.0f);   // step holds 2
    editor.Undo(scene);   // captures 3 into redo, restores 2
    editor.Redo(scene);   // captures 4 into undo, restores 3
    // The 3 shows that Undo captures the current state before it restores the old one; without
    // that, Redo would have nothing to give back.
    EXPECT_EQ(restored, (std::vector<int>{2, 3}));
    editor.Attach(scene, "again.glb");
    EXPECT_TRUE(editor.capture_extra) << "Attach keeps the hooks";
    EXPECT_TRUE(editor.undo.empty());
}

TEST_F(PoseEditorRig, RestPoseIsOneStepBackToTheAttachedPose) {
    editor.TurnBone(scene, Bone("LeftArm"), glm::vec3(0, 0, 1), 70.0f);
    editor.MoveBone(scene, Bone("Hips"), glm::vec3(0, -0.2f, 0), false);
    editor.pose_edited = false;
    editor.ApplyRest(scene);
    // Two edits and the return to rest, which can itself be undone.
    EXPECT_EQ(editor.undo.size(), 3u);
    EXPECT_TRUE(editor.pose_edited);
    for (const PoseEditor::Bone& bone : editor.bones) {
        const Transform& now = scene.registry.get<Transform>(bone.entity);
        // Compared exactly: the stored rest position has to be written back as it is, not worked
        // out by reversing the edits.
        EXPECT_EQ(now.position, bone.rest.position) << bone.name;
        ExpectSameRotation(now.rotation, bone.rest.rotation);
    }
}

TEST_F(PoseEditorRig, RefreshRecordsTheFeetAndMarksTheChangeOnly) {
    // Written past the editor, 0.1 below the hips' rest height of 1. The foot, at 0.08 in the rest
    // pose, should then be recorded at -0.02 once Refresh is called, although this test never
    // calls SetPlantFeet.
    scene.registry.get<Transform>(Entity("Hips")).position.y = 0.9f;
    editor.Refresh(scene);
    ASSERT_EQ(editor.foot_targets.size(), 2u);
    EXPECT_NEAR(editor.foot_targets[0].y, 0.08f - 0.1f, 1e-5f);
    EXPECT_TRUE(editor.pose_changed);
    EXPECT_FALSE(editor.pose_edited);
}

TEST_F(PoseEditorRig, TakeFrameGivesTheClipsPoseAtThatTimeAndStopsEveryClip) {
    Clip nod;
    nod.name = "Nod";
    nod.duration = 2.0f;
    Clip::Channel turn;
    turn.target = Entity("Head");
    turn.path = Clip::Path::Rotation;
    turn.times = {0.0f, 2.0f};
    const glm::quat end = glm::angleAxis(glm::radians(60.0f), glm::vec3(1, 0, 0));
    // Keys are stored as x, y, z, w, so the first is the identity. glm's quaternion constructor
    // takes w first, which is why the parts are copied one by one.
    turn.values = {glm::vec4(0, 0, 0, 1), glm::vec4(end.x, end.y, end.z, end.w)};
    nod.channels.push_back(turn);
    scene.clips.push_back(nod);
    scene.playing.emplace_back();   // something else playing
    editor.pose_edited = false;
    editor.TakeClipFrame(scene, 0, 1.0f);
    EXPECT_TRUE(scene.playing.empty());
    // Time 1 lies halfway between the keys at 0 and 2, so the head gets half of the 60 degrees.
    ExpectSameRotation(LocalOf(scene, editor, Bone("Head")).rotation, glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0)));
    EXPECT_TRUE(editor.pose_edited);
    EXPECT_TRUE(editor.pose_changed);
    // The scene has one clip, so index 5 is out of range and the pose from the call before must
    // stay.
    editor.TakeClipFrame(scene, 5, 1.0f);   // no such clip: nothing
    ExpectSameRotation(LocalOf(scene, editor, Bone("Head")).rotation, glm::angleAxis(glm::radians(30.0f), glm::vec3(1, 0, 0)));
}

TEST(PoseEditorEmpty, AModelWithoutSkinsHasNothingToPose) {
    Scene scene;
    scene.CreateEntity("Box");
    PoseEditor editor;
    editor.plant_feet = true;
    editor.Attach(scene, "box.glb");
    EXPECT_TRUE(editor.bones.empty());
    // With bones in the list, empty text matches bone 0, as in PoseEditorFind. Here there is no
    // bone to match, so it gives -1.
    EXPECT_EQ(editor.FindBone(""), -1);
    // Neither this nor MirrorPose may count on a bone being there.
    editor.ApplyRest(scene);
    editor.MirrorPose(scene);
    EXPECT_TRUE(editor.plant_feet) << "the option survives a new model";
    EXPECT_TRUE(editor.foot_targets.empty());
}

}  // namespace
}  // namespace kx
