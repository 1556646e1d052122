// The pose editor's handle and bone picking, run in interface frames of the test's own (no
// window): which bone the mouse is over, clicks, bones behind the camera, and a drag of the
// handle over several frames.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "PoseRig.h"
#include "devtools/PoseEditor.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// The one view size the display, the projection's aspect ratio and DrawGizmo share. If they
// differed, the points Screen works out would miss the places where the editor looks for its
// bones.
constexpr glm::vec2 kView{800.0f, 600.0f};

// Each test gets an ImGui context of its own, so no mouse or handle state held there passes
// between tests. Screen tells a test where a bone lies in pixels, and Frame then runs the editor
// for one frame with the mouse there.
class PoseHandle : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kView.x, kView.y);
        io.DeltaTime = 1.0f / 60.0f;
        // A null name keeps ImGui from reading or writing a settings file, so a run leaves nothing
        // behind for the next.
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Asking for the pixels builds the font atlas, which NewFrame needs and which no renderer
        // does here. The pixels themselves aren't used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        camera.position = glm::vec3(0.0f, 1.0f, 3.0f);   // looking along -Z at the rig's front
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One interface frame with the mouse at `mouse` (the left button down or not); the result of
    // DrawGizmo.
    bool Frame(Scene& scene, PoseEditor& editor, glm::vec2 mouse, bool down = false, bool click = false, bool hover = true) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(mouse.x, mouse.y);
        // ImGui finds presses and releases by comparing this with the frame before. A drag is
        // therefore several calls with `down` true, and it ends with one more call where it is
        // false.
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        const bool busy = editor.DrawGizmo(scene, camera, kView, hover, click, mouse);
        // The frame is closed without Render, as nothing is shown. It must still be closed before
        // the next NewFrame.
        ImGui::EndFrame();
        return busy;
    }
    // Projects the world matrix's translation column, so the scene's world matrices must be up to
    // date when this is called.
    glm::vec2 Screen(const Scene& scene, entt::entity e, bool* visible = nullptr) const {
        const glm::vec4 clip = camera.ProjectionMatrix(kView.x / kView.y) * camera.ViewMatrix() * scene.WorldMatrix(e)[3];
        if (visible) *visible = clip.w > 1e-5f;
        // Clip space runs from -1 to 1 with y up, pixels from 0 with y down, hence the opposite
        // signs. For example x/w = 0 gives 0.5 * 800 = 400, and y/w = 1 gives 0, the top row.
        return {(clip.x / clip.w * 0.5f + 0.5f) * kView.x, (0.5f - clip.y / clip.w * 0.5f) * kView.y};
    }

    Camera camera;
};

// Two bones at one point and a third beside them.
Scene Stacked(std::vector<entt::entity>& joints) {
    Scene scene;
    Transform t;
    t.position = glm::vec3(0.0f, 1.0f, 0.0f);
    joints.push_back(scene.CreateEntity("A", t));
    // A default transform under A puts B at A's own world position, which makes the tie.
    joints.push_back(scene.CreateEntity("B", Transform{}));
    scene.registry.emplace<Parent>(joints[1], Parent{joints[0]});
    t.position = glm::vec3(0.5f, 0.0f, 0.0f);
    joints.push_back(scene.CreateEntity("C", t));
    scene.registry.emplace<Parent>(joints[2], Parent{joints[0]});
    const entt::entity skin = scene.CreateEntity("Skin");
    // The order of the joints gives the bone indices the tests expect: A is 0, B is 1, C is 2.
    scene.registry.emplace<Skin>(skin, Skin{joints, {}});
    // Screen reads the world matrices, so they are worked out before the scene is handed over.
    scene.UpdateWorldTransforms();
    return scene;
}

TEST_F(PoseHandle, TheNearestBoneWithinTenPixelsIsHoveredTheLowerIndexOnATie) {
    std::vector<entt::entity> joints;
    Scene scene = Stacked(joints);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.posing = true;
    const glm::vec2 at = Screen(scene, joints[0]);
    // The offset (3, 4) is 5 pixels long, well within reach. The true result says the editor has a
    // use for the mouse.
    EXPECT_TRUE(Frame(scene, editor, at + glm::vec2(3.0f, 4.0f)));
    EXPECT_EQ(editor.hovered, 0) << "A and B share a point: the lower index";
    const glm::vec2 c = Screen(scene, joints[2]);
    Frame(scene, editor, c + glm::vec2(9.0f, 0.0f));
    EXPECT_EQ(editor.hovered, 2);
    // The distance is sqrt(100 + 0.25), about 10.01 pixels, just past the limit, while the 9
    // pixels above are inside it.
    EXPECT_FALSE(Frame(scene, editor, c + glm::vec2(10.0f, 0.5f))) << "10 pixels is too far";
    EXPECT_EQ(editor.hovered, -1);
    Frame(scene, editor, c, false, false, /*hover=*/false);
    EXPECT_EQ(editor.hovered, -1) << "the mouse over the interface picks nothing";
}

TEST_F(PoseHandle, AClickPicksTheHoveredBoneAndAClickOnNothingKeepsTheChoice) {
    std::vector<entt::entity> joints;
    Scene scene = Stacked(joints);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.posing = true;
    // The mouse arrives and clicks in the same frame, so the hovered bone has to be found before
    // the click is handled.
    Frame(scene, editor, Screen(scene, joints[2]), false, true);
    EXPECT_EQ(editor.selected, 2);
    // This point near the corner is far from the three bones. The click finds nothing and must not
    // clear the selection.
    Frame(scene, editor, glm::vec2(20.0f, 20.0f), false, true);
    EXPECT_EQ(editor.selected, 2);
}

TEST_F(PoseHandle, ABoneBehindTheCameraIsNeitherHoveredNorPicked) {
    Scene scene;
    Transform t;
    t.position = camera.position + glm::vec3(0.0f, 0.0f, 2.0f);   // straight behind the eye
    const entt::entity behind = scene.CreateEntity("Behind", t);
    const entt::entity skin = scene.CreateEntity("Skin");
    scene.registry.emplace<Skin>(skin, Skin{{behind}, {}});
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.posing = true;
    // The view's centre is where a point straight behind the eye would land if it were divided by
    // its negative w without a check.
    EXPECT_FALSE(Frame(scene, editor, kView * 0.5f, false, true));
    EXPECT_EQ(editor.hovered, -1);
    EXPECT_EQ(editor.selected, -1);
}

TEST_F(PoseHandle, NothingWhileNotPosing) {
    std::vector<entt::entity> joints;
    Scene scene = Stacked(joints);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    // Attach alone doesn't start posing, so even a click right on a bone is ignored.
    EXPECT_FALSE(Frame(scene, editor, Screen(scene, joints[2]), false, true));
    EXPECT_EQ(editor.selected, -1);
    editor.posing = true;
    ImGui::NewFrame();
    // A view of no width has an aspect ratio of 0, which a projection can't use, so nothing may be
    // drawn or picked even while posing. Frame passes kView, so this frame is written out by hand.
    EXPECT_FALSE(editor.DrawGizmo(scene, camera, glm::vec2(0.0f, 600.0f), true, false, glm::vec2(0.0f)));
    ImGui::EndFrame();
}

TEST_F(PoseHandle, ADragOverManyFramesIsOneUndoStep) {
    Scene scene;
    test::AddPoseRig(scene);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.posing = true;
    editor.mode = PoseEditor::Mode::Move;
    // Setting the selection directly puts the handle on the hips without a click in an earlier
    // frame.
    editor.selected = editor.FindBone("Hips");
    const entt::entity hips = editor.bones[editor.selected].entity;
    const glm::vec3 start = scene.registry.get<Transform>(hips).position;
    const glm::vec2 centre = Screen(scene, hips);
    // Press on the handle's centre (the X arrow is the first there), then drag right.
    EXPECT_TRUE(Frame(scene, editor, centre, true));
    // Six frames take the mouse 8, 16 and so on up to 48 pixels to the right, with the button
    // held.
    for (int step = 1; step <= 6; ++step) EXPECT_TRUE(Frame(scene, editor, centre + glm::vec2(8.0f * step, 0.0f), true));
    // The frame with the button up ends the drag. Without it the handle would still count as in
    // use.
    Frame(scene, editor, centre + glm::vec2(48.0f, 0.0f), false);
    EXPECT_FALSE(editor.gizmo_was_using);
    const glm::vec3 moved = scene.registry.get<Transform>(hips).position;
    EXPECT_GT(moved.x - start.x, 0.05f) << "the hips followed the mouse along X";
    EXPECT_NEAR(moved.y, start.y, 1e-5f);
    EXPECT_NEAR(moved.z, start.z, 1e-5f);
    EXPECT_EQ(editor.undo.size(), 1u);
    editor.Undo(scene);
    // The comparison is exact: the undo has to give back the stored position, not one that is
    // merely close after subtracting the move.
    EXPECT_EQ(scene.registry.get<Transform>(hips).position, start);
}

TEST_F(PoseHandle, TheOuterRingTurnsTheBoneAboutTheViewAxis) {
    Scene scene;
    test::AddPoseRig(scene);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.posing = true;
    // The mode is left at its default, in which the handle turns bones.
    editor.selected = editor.FindBone("Hips");
    const entt::entity hips = editor.bones[editor.selected].entity;
    const glm::vec3 start = scene.registry.get<Transform>(hips).position;
    const glm::vec2 centre = Screen(scene, hips);
    // This is 112.5 pixels. It has to agree with the size the editor gives the ring, or the press
    // misses it.
    const float radius = 90.0f * 1.25f;   // the view ring, outside the three axis rings
    // Screen y grows downwards, so growing angles go clockwise: 0 degrees is right of the centre
    // and 90 is below it.
    auto onRing = [&](float degrees) {
        return centre + radius * glm::vec2(std::cos(glm::radians(degrees)), std::sin(glm::radians(degrees)));
    };
    EXPECT_TRUE(Frame(scene, editor, onRing(0.0f), true));
    for (float degrees : {10.0f, 20.0f, 30.0f}) Frame(scene, editor, onRing(degrees), true);
    Frame(scene, editor, onRing(30.0f), false);
    // Clockwise on the screen is a turn about the axis pointing away from the viewer.
    const glm::quat expected = glm::angleAxis(glm::radians(30.0f), camera.Forward());
    // A quaternion and its negative are the same rotation, hence the absolute value. The dot
    // product is the cosine of half the angle between the two, so 1e-3 allows about 5 degrees.
    EXPECT_NEAR(std::abs(glm::dot(scene.registry.get<Transform>(hips).rotation, expected)), 1.0f, 1e-3f);
    EXPECT_LT(glm::distance(scene.registry.get<Transform>(hips).position, start), 1e-5f) << "a turn keeps the place";
    EXPECT_EQ(editor.undo.size(), 1u);
}

TEST_F(PoseHandle, KeysWorkOnlyWhilePosing) {
    Scene scene;
    test::AddPoseRig(scene);
    PoseEditor editor;
    editor.Attach(scene, "m.glb");
    editor.TurnBone(scene, editor.FindBone("Head"), glm::vec3(0, 1, 0), 30.0f);
    // The flags after the scene are Ctrl, Shift, Z, Y, R and M, in that order.
    editor.HandleKeys(scene, true, false, true, false, false, false);
    EXPECT_EQ(editor.undo.size(), 1u) << "not posing: Ctrl+Z does nothing";
    editor.posing = true;
    editor.HandleKeys(scene, true, false, true, false, false, false);
    EXPECT_TRUE(editor.undo.empty());
    editor.HandleKeys(scene, true, true, true, false, false, false);   // Ctrl+Shift+Z
    EXPECT_EQ(editor.undo.size(), 1u);
    // Undone again so that Ctrl+Y has a step to redo.
    editor.Undo(scene);
    editor.HandleKeys(scene, true, false, false, true, false, false);   // Ctrl+Y
    EXPECT_EQ(editor.undo.size(), 1u);
    editor.HandleKeys(scene, false, false, false, false, true, false);   // R
    EXPECT_EQ(editor.mode, PoseEditor::Mode::Move);
    editor.selected = editor.FindBone("LeftArm");
    editor.TurnBone(scene, editor.selected, glm::vec3(1, 0, 0), 20.0f);
    editor.HandleKeys(scene, false, false, false, false, false, true);   // M
    // The redone head turn, the arm's turn and the mirroring make three steps.
    EXPECT_EQ(editor.undo.size(), 3u);
    const glm::quat right = scene.registry.get<Transform>(editor.bones[editor.FindBone("RightArm")].entity).rotation;
    // A turn of 20 degrees about X has sin(10 degrees), about 0.174, as its x part. Mirroring
    // keeps its size, and the sign depends on which of the two equal quaternions is stored.
    EXPECT_NEAR(std::abs(right.x), std::sin(glm::radians(10.0f)), 1e-5f);
}

}  // namespace
}  // namespace kx
