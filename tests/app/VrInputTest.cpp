// The VR controllers: the turn by the right stick, the built-in actions and the pulses.
#include "VrSteps.h"

namespace kx {
namespace {

using vrtest::SetPose;
using vrtest::VrSteps;

struct TurnStep {
    float x;
    double t;
    float angle;  // the turn angle after the step
};
struct TurnCase {
    const char* name;
    bool smooth;
    std::vector<TurnStep> steps;
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class VrTurning : public testing::TestWithParam<TurnCase> {};

TEST_P(VrTurning, TurnsThePlaySpaceByTheRightStick) {
    const TurnCase& c = GetParam();
    Application app;
    app.vr_state.smooth_turn = c.smooth;
    app.vr_state.turn_speed = 120.0f;
    app.vr_state.turn_angle = 0.0f;
    for (const TurnStep& step : c.steps) {
        app.TurnVrPlaySpace(step.x, step.t);
        EXPECT_NEAR(app.vr_state.turn_angle, step.angle, 1e-3f) << "x " << step.x << " at " << step.t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VrTurning,
    testing::Values(
        TurnCase{"SnapOnceUntilTheStickComesBack", false,
                 {{1.0f, 0.0, 30.0f}, {1.0f, 0.1, 30.0f}, {0.5f, 0.2, 30.0f}, {0.9f, 0.3, 30.0f},
                  {0.2f, 0.4, 30.0f}, {0.9f, 0.5, 60.0f}, {0.0f, 0.6, 60.0f}, {-0.8f, 0.7, 30.0f}}},
        TurnCase{"SmoothNothingAtTheDeadZone", true, {{0.15f, 0.0, 0.0f}, {0.15f, 0.05, 0.0f}}},
        TurnCase{"SmoothFullSpeedAtOne", true, {{1.0f, 0.0, 0.0f}, {1.0f, 0.05, 6.0f}, {-1.0f, 0.1, 0.0f}}},
        TurnCase{"SmoothHitchTurnsAsATenth", true, {{1.0f, 0.0, 0.0f}, {1.0f, 0.5, 12.0f}}},
        TurnCase{"SmoothHalfwayIsAQuarterSpeed", true, {{0.575f, 0.0, 0.0f}, {0.575f, 0.1, 3.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VrSteps, WithNoToolTheRightTriggerGrabsAndTheLeftThrows) {
    Hand(true).trigger = 0.9f;
    app.UpdateVrInput();
    EXPECT_TRUE(app.input.vrActions[kActionGrab]);
    EXPECT_FALSE(app.input.vrActions[kActionThrow]);
    EXPECT_EQ(app.context.vr_default_hand, 1);
    Hand(true).trigger = 0.0f;
    Hand(false).trigger = 0.9f;
    app.UpdateVrInput();
    EXPECT_FALSE(app.input.vrActions[kActionGrab]);
    EXPECT_TRUE(app.input.vrActions[kActionThrow]);
    EXPECT_TRUE(app.input.vr.present);
    EXPECT_FLOAT_EQ(app.input.vr.trigger[0], 0.9f);
}

TEST_F(VrSteps, ButtonsHoldTheirBuiltInActions) {
    struct Row {
        bool right;
        bool Xr::HandState::*button;
        int32_t action;
    };
    const Row rows[] = {{true, &Xr::HandState::primary, kActionJump},      {true, &Xr::HandState::secondary, kActionCrouch},
                        {false, &Xr::HandState::primary, kActionHolster},  {false, &Xr::HandState::secondary, kActionPause},
                        {false, &Xr::HandState::stickClick, kActionSprint}, {true, &Xr::HandState::stickClick, kActionSwitchWeapon}};
    for (const Row& row : rows) {
        Hand(false) = Hand(true) = Xr::HandState{};
        Hand(row.right).*row.button = true;
        app.UpdateVrInput();
        for (int32_t a = 0; a < kBuiltinActionCount; ++a) EXPECT_EQ(app.input.vrActions[a], a == row.action) << a;
    }
    Hand(false) = Hand(true) = Xr::HandState{};
    Hand(true).squeeze = 0.7f;
    Hand(false).squeeze = 0.7f;
    app.UpdateVrInput();
    EXPECT_TRUE(app.input.vrActions[kActionUse]);
    EXPECT_TRUE(app.input.vrActions[kActionRespawn]);
}

TEST_F(VrSteps, UnfocusedSessionEmptiesThePulseQueueAndLeavesEveryInputAtRest) {
    app.xr.State().sessionState = XR_SESSION_STATE_VISIBLE;
    Hand(true).trigger = 1.0f;
    Hand(false).stick[1] = 1.0f;
    app.context.vr_haptics.push_back(GameContext::VrPulse{0.25f, 2.0f, 1});
    app.UpdateVrInput();
    EXPECT_TRUE(app.context.vr_haptics.empty());
    EXPECT_FALSE(app.input.vr.present);
    EXPECT_EQ(app.input.vrMove, glm::vec2(0.0f));
    for (int32_t a = 0; a < kBuiltinActionCount; ++a) EXPECT_FALSE(app.input.vrActions[a]) << a;
}

} // namespace
} // namespace kx
