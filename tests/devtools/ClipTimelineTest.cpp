// The clip editor's side-panel section and timeline window, run in interface frames of the
// test's own (no window): the checkbox choosing a clip, picking and dragging key diamonds, and
// scrubbing on the ruler.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>

#include "ClipRig.h"

namespace kx {
namespace {

constexpr float kWidth = 1200.0f, kHeight = 700.0f, kLeft = 200.0f;

class ClipTimeline : public test::ClipBench {
protected:
    void SetUp() override {
        ClipBench::SetUp();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kWidth, kHeight);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame of the timeline with the mouse at (x, y), its left button down or not.
    void Frame(float x, float y, bool down) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        editor.DrawTimeline(scene, kLeft, 1.0f);
        hovered = ImGui::IsAnyItemHovered();
        ImGui::EndFrame();
    }
    // One frame of the side panel's section in a window of its own.
    void PanelFrame(float x, float y, bool down) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(360, 600));
        ImGui::Begin("Panel");
        editor.DrawPanel(scene, false);
        ImGui::End();
        ImGui::EndFrame();
    }
    void Click(float x, float y) {
        Frame(x, y, false);
        Frame(x, y, true);
        Frame(x, y, false);
    }
    // The track area is the timeline's last widget: scanning up from the window's bottom, the
    // first hovered row is its bottom edge.
    void FindTrackArea() {
        const float x = kLeft + 400.0f;
        for (float y = kHeight - 1.0f; y > kHeight - 200.0f; y -= 1.0f) {
            Frame(x, y, false);
            if (!hovered) continue;
            top = y - 63.0f;
            break;
        }
        ASSERT_GT(top, 0.0f) << "the track area was found";
        const float x0 = kLeft + ImGui::GetStyle().WindowPadding.x;
        const float width = (kWidth - kLeft) - 2.0f * ImGui::GetStyle().WindowPadding.x;
        a = x0 + 140.0f;
        b = x0 + width - 10.0f;
    }
    float X(float t) const { return a + (b - a) * t / editor.clip.duration; }
    float RowOne() const { return top + 20.0f + 11.0f; }
    float Ruler() const { return top + 10.0f; }

    bool hovered = false;
    float top = -1.0f, a = 0.0f, b = 0.0f;
};

TEST_F(ClipTimeline, TickingTheCheckboxChoosesTheFirstClipAndPosesFromIt) {
    AddClip(Walk());
    editor.time = 1.0f;
    PanelFrame(0, 0, false);
    EXPECT_FALSE(editor.open);
    // The checkbox is the section's first widget, at the window's padding.
    const ImVec2 box(ImGui::GetStyle().WindowPadding.x + 6.0f, ImGui::GetFrameHeight() + ImGui::GetStyle().WindowPadding.y + 8.0f);
    PanelFrame(box.x, box.y, false);
    PanelFrame(box.x, box.y, true);
    PanelFrame(box.x, box.y, false);
    ASSERT_TRUE(editor.open);
    EXPECT_EQ(editor.clip_index, 0);
    EXPECT_TRUE(pose.posing);
    EXPECT_NEAR(test::ZDegrees(Local("LeftArm").rotation), 40.0f, 1e-3f);
}

TEST_F(ClipTimeline, AModelWithoutBonesHasNothingToAnimate) {
    Scene bare;
    PoseEditor none;
    none.Attach(bare, "box.glb");
    editor.Attach(bare, none, "box.glb", "box.glb");
    ImGui::NewFrame();
    ImGui::Begin("Panel");
    editor.DrawPanel(bare, false);
    const bool anyWidget = ImGui::IsAnyItemHovered() || ImGui::IsAnyItemActive();
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_FALSE(anyWidget);
    EXPECT_FALSE(editor.open);
}

TEST_F(ClipTimeline, DraggingAnAllBonesDiamondMovesEveryTrackOnRelease) {
    OpenWalk();
    FindTrackArea();
    const float y = RowOne();
    Frame(X(2.0f), y, false);
    Frame(X(2.0f), y, true);
    EXPECT_TRUE(editor.dragging_key);
    EXPECT_EQ(editor.key_row, -1);
    EXPECT_FLOAT_EQ(editor.key_time, 2.0f);
    Frame(X(1.5f), y, true);
    EXPECT_NEAR(editor.drag_time, 1.5f, 1e-5f) << "snapped to a frame";
    EXPECT_EQ(Track("Spine")->times.back(), 2.0f) << "nothing moves before the release";
    Frame(X(1.5f), y, false);
    EXPECT_FALSE(editor.dragging_key);
    EXPECT_NEAR(Track("Spine")->times.back(), 1.5f, 1e-5f);
    EXPECT_NEAR(Track("LeftArm")->times.back(), 1.5f, 1e-5f);
    EXPECT_EQ(pose.undo.size(), 1u) << "one step";
    EXPECT_EQ(editor.status, "Moved to 1.500 s");
}

TEST_F(ClipTimeline, ReleasingWhereTheDragStartedMovesNothing) {
    OpenWalk();
    FindTrackArea();
    Frame(X(1.0f) + 2.0f, RowOne(), false);
    Frame(X(1.0f) + 2.0f, RowOne(), true);
    EXPECT_TRUE(editor.dragging_key);
    Frame(X(1.0f) + 3.0f, RowOne(), false);
    EXPECT_TRUE(pose.undo.empty());
    EXPECT_EQ(editor.key_row, -1) << "the key stays picked";
}

TEST_F(ClipTimeline, TheRulerAndARowAwayFromDiamondsScrubWithSnapping) {
    OpenWalk();
    FindTrackArea();
    editor.playing = true;
    Frame(X(0.51f), Ruler(), false);
    Frame(X(0.51f), Ruler(), true);
    EXPECT_FALSE(editor.playing) << "a press stops playback";
    EXPECT_TRUE(editor.scrubbing);
    EXPECT_NEAR(editor.time, 0.5f, 1e-5f);
    Frame(X(1.23f), Ruler(), true);
    EXPECT_NEAR(editor.time, 37.0f / 30.0f, 1e-5f);
    EXPECT_NEAR(test::ZDegrees(Local("LeftArm").rotation), 40.0f - 40.0f * (37.0f / 30.0f - 1.0f), 1e-2f);
    Frame(X(1.23f), Ruler(), false);
    EXPECT_FALSE(editor.scrubbing);

    Click(X(2.0f), RowOne());   // pick the last key
    EXPECT_EQ(editor.key_row, -1);
    Frame(X(0.26f), RowOne(), false);
    Frame(X(0.26f), RowOne(), true);
    EXPECT_EQ(editor.key_row, -2) << "away from every diamond: the pick goes";
    EXPECT_TRUE(editor.scrubbing);
    EXPECT_NEAR(editor.time, 8.0f / 30.0f, 1e-5f) << "7.8 frames snap to 8";
    Frame(X(0.26f), RowOne(), false);
    Frame(a - 60.0f, RowOne(), true);
    EXPECT_FALSE(editor.scrubbing) << "a press in the label column only stops playback";
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A key moved far out makes a clip of about eleven days: the ruler still draws, in labelled steps.
TEST_F(ClipTimeline, AVeryLongClipStillDraws) {
    OpenWalk();
    ASSERT_TRUE(editor.MoveKey(scene, -1, 2.0f, 1.0e6f));
    Frame(kLeft + 400.0f, kHeight - 30.0f, false);
    Frame(kLeft + 400.0f, kHeight - 30.0f, false);
    EXPECT_FLOAT_EQ(editor.clip.duration, 1.0e6f);
}

}  // namespace
}  // namespace kx
