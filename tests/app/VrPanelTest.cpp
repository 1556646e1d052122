// The VR menu panel: its placing and the controllers as the interface's mouse and gamepad.
#include "VrSteps.h"

namespace kx {
namespace {

using vrtest::SetPose;
using vrtest::VrSteps;

TEST_F(VrSteps, AHeadLookingStraightUpPlacesThePanelAlongMinusZ) {
    SetPose(app.xr.State().head, {1.0f, 1.6f, 2.0f}, glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f)));
    app.xr_play.UpdateVrMenuPanel();
    ASSERT_TRUE(app.xr_play.vr_panel.placed);
    EXPECT_NEAR(app.xr_play.vr_panel.position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(app.xr_play.vr_panel.position.y, 1.45f, 1e-5f);
    EXPECT_NEAR(app.xr_play.vr_panel.position.z, 0.6f, 1e-5f);
    EXPECT_NEAR(std::fabs(app.xr_play.vr_panel.rotation.w), 1.0f, 1e-5f);
}

TEST_F(VrSteps, ThePanelStaysUntilTheHeadTurnsPastFiftyDegrees) {
    app.xr_play.vr_panel.shown = true;
    app.xr_play.UpdateVrMenuPanel();
    const glm::vec3 placed = app.xr_play.vr_panel.position;
    SetPose(app.xr.State().head, {0.0f, 1.7f, 0.0f}, glm::angleAxis(glm::radians(45.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    app.xr_play.UpdateVrMenuPanel();
    EXPECT_EQ(app.xr_play.vr_panel.position, placed);
    SetPose(app.xr.State().head, {0.0f, 1.7f, 0.0f}, glm::angleAxis(glm::radians(55.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    app.xr_play.UpdateVrMenuPanel();
    EXPECT_NE(app.xr_play.vr_panel.position, placed);
    EXPECT_NEAR(glm::length(glm::vec2(app.xr_play.vr_panel.position.x, app.xr_play.vr_panel.position.z)), 1.4f, 1e-4f);
}

// Both hands aim at the panel (1.4 m ahead, 0.15 m below the eyes): the left at its centre,
// the right at its lower right quarter.
void AimBothAtThePanel(Xr::Impl& s) {
    SetPose(s.hands[0].aim, {0.0f, 1.55f, 0.0f});
    SetPose(s.hands[1].aim, {0.3f, 1.55f - 0.16875f, 0.0f});
    s.hands[1].trigger = 0.8f;
}

TEST_F(VrSteps, WithBothHandsOnThePanelTheRightDrivesTheMouse) {
    AimBothAtThePanel(app.xr.State());
    app.paused = true;
    app.xr_play.UpdateVrMenuPanel();
    EXPECT_TRUE(app.context.vr_hands[0].pointer_hit);
    EXPECT_TRUE(app.context.vr_hands[1].pointer_hit);
    const ui::VrInterfaceInput* in = ui::PendingVrInterfaceInput();
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->pointer);
    EXPECT_NEAR(in->x, 960.0f, 0.05f);
    EXPECT_NEAR(in->y, 540.0f, 0.05f);
    EXPECT_TRUE(in->button);
    EXPECT_TRUE(app.xr_play.vr_panel.pointer_active);
    EXPECT_FLOAT_EQ(in->width, 1280.0f);
}

TEST_F(VrSteps, WithoutAMenuOrCursorHitsAreStoredButTheMouseIsAbsent) {
    AimBothAtThePanel(app.xr.State());
    app.xr.State().hands[0].stick[1] = 0.8f;
    app.xr.State().hands[1].primary = true;
    app.xr_play.UpdateVrMenuPanel();
    EXPECT_TRUE(app.context.vr_hands[0].pointer_hit);
    EXPECT_NEAR(app.context.vr_hands[0].pointer_x, 640.0f, 0.05f);
    EXPECT_NEAR(app.context.vr_hands[0].pointer_y, 360.0f, 0.05f);
    const ui::VrInterfaceInput* in = ui::PendingVrInterfaceInput();
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->pointer);
    EXPECT_FALSE(in->button);
    EXPECT_FALSE(app.xr_play.vr_panel.pointer_active);
    EXPECT_FLOAT_EQ(in->up, 0.8f);
    EXPECT_FLOAT_EQ(in->down, -0.8f);
    EXPECT_TRUE(in->activate);
}

// The desktop headset's panel: 1.4 m ahead on the level, 0.15 m below the eyes, as wide as 1.2 m
// and as high as the screen's shape makes it. Each hand's aim ray lands on it in screen pixels.
struct FakePanelCase {
    const char* name;
    glm::vec3 forward;         // where the head looks
    int32_t width, height;     // the screen
    glm::vec3 aimOrigin;       // the right hand's aim ray, from the eye at (0, 1.7, 0)
    glm::vec3 aimDirection;
    bool hit;
    glm::vec2 pixel;
};

class FakeVrPanel : public testing::TestWithParam<FakePanelCase> {};

TEST_P(FakeVrPanel, TheAimRaysLandOnThePanelInScreenPixels) {
    const FakePanelCase& c = GetParam();
    Application app;
    app.window.headless = true;
    app.window.headless_width = c.width;
    app.window.headless_height = c.height;
    app.context.vr_hands[1].active = true;
    app.context.vr_aim_origin[1] = c.aimOrigin;
    app.context.vr_aim_direction[1] = c.aimDirection;
    app.xr_play.PointFakeHandsAtPanel({0.0f, 1.7f, 0.0f}, c.forward);
    const GameContext::VrHandState& hand = app.context.vr_hands[1];
    ASSERT_EQ(hand.pointer_hit, c.hit);
    if (!c.hit) return;
    EXPECT_NEAR(hand.pointer_x, c.pixel.x, 0.05f);
    EXPECT_NEAR(hand.pointer_y, c.pixel.y, 0.05f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeVrPanel,
    testing::Values(
        // A 1920 x 1080 screen makes a 1.2 x 0.675 m panel: its centre is pixel (960, 540) and its
        // top edge lies 0.3375 m above the centre.
        FakePanelCase{"FullHdCentre", {0, 0, -1}, 1920, 1080, {0, 1.55f, 0}, {0, 0, -1}, true, {960, 540}},
        FakePanelCase{"FullHdTopEdge", {0, 0, -1}, 1920, 1080, {0, 1.8875f, 0}, {0, 0, -1}, true, {960, 0}},
        FakePanelCase{"FullHdAboveTheTop", {0, 0, -1}, 1920, 1080, {0, 1.90f, 0}, {0, 0, -1}, false, {}},
        // Looking straight down has no heading: the panel stays in front along -Z.
        FakePanelCase{"LookingStraightDown", {0, -1, 0}, 1920, 1080, {0, 1.55f, 0}, {0, 0, -1}, true, {960, 540}},
        // Looking east puts the panel 1.4 m east, facing west: a ray north of its centre lands left of it.
        FakePanelCase{"LookingEast", {1, 0, 0}, 1920, 1080, {0, 1.55f, -0.3f}, {1, 0, 0}, true, {480, 540}},
        FakePanelCase{"RayAlongThePanel", {0, 0, -1}, 1920, 1080, {0, 1.55f, 0}, {1, 0, 0}, false, {}},
        FakePanelCase{"RayBackwards", {0, 0, -1}, 1920, 1080, {0, 1.55f, 0}, {0, 0, 1}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kx
