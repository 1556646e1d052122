// The VR controllers: the turn by the right stick, the built-in actions and the pulses.
#include "VrSteps.h"

#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

using vrtest::SeatThePlayerIn;
using vrtest::SetPose;
using vrtest::VrSteps;

// Feeds hand-made controller states to the VR input step and checks the play-space turn, the
// built-in action flags, the pulse queue and which hand is marked on a steering wheel. A test sets
// the session's hands or the desktop headset's state, runs an update on app.xr_play, then reads
// the results from app.input, app.context and app.xr_play. Rows of a table inside one test share
// one Application, so a later row also shows that the earlier row's result was replaced. The
// steering tests start from a fixture that has already seated the player in a car.
struct TurnStep {
    float x;
    // A point in time in seconds, not a step length. The turn works out the elapsed time from the
    // call before, so the smooth cases open with a step at 0.0 that turns nothing.
    double t;
    float angle;  // the turn angle after the step
};
struct TurnCase {
    const char* name;
    bool smooth;
    std::vector<TurnStep> steps;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TurnCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class VrTurning : public testing::TestWithParam<TurnCase> {};

TEST_P(VrTurning, TurnsThePlaySpaceByTheRightStick) {
    const TurnCase& c = GetParam();
    Application app;
    app.xr_play.vr_state.smooth_turn = c.smooth;
    app.xr_play.vr_state.turn_speed = 120.0f;
    app.xr_play.vr_state.turn_angle = 0.0f;
    // The steps run through one Application on purpose: whether a snap is still held and the time
    // of the last call carry over from step to step.
    for (const TurnStep& step : c.steps) {
        app.xr_play.TurnVrPlaySpace(step.x, step.t);
        EXPECT_NEAR(app.xr_play.vr_state.turn_angle, step.angle, 1e-3f) << "x " << step.x << " at " << step.t;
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
    app.xr_play.UpdateVrInput();
    EXPECT_TRUE(app.input.vr_actions[kActionGrab]);
    EXPECT_FALSE(app.input.vr_actions[kActionThrow]);
    EXPECT_EQ(app.context.vr_default_hand, 1);
    // The trigger moves to the other hand in the same Application, so grab must also go off again:
    // the flags follow the present state and don't latch.
    Hand(true).trigger = 0.0f;
    Hand(false).trigger = 0.9f;
    app.xr_play.UpdateVrInput();
    EXPECT_FALSE(app.input.vr_actions[kActionGrab]);
    EXPECT_TRUE(app.input.vr_actions[kActionThrow]);
    EXPECT_TRUE(app.input.vr.present);
    EXPECT_FLOAT_EQ(app.input.vr.trigger[0], 0.9f);
}

TEST_F(VrSteps, ButtonsHoldTheirBuiltInActions) {
    struct Row {
        bool right;
        // A pointer to member, so a row can name the button to press and one loop can serve them
        // all.
        bool Xr::HandState::*button;
        int32_t action;
    };
    const Row rows[] = {{true, &Xr::HandState::primary, kActionJump},      {true, &Xr::HandState::secondary, kActionCrouch},
                        {false, &Xr::HandState::primary, kActionHolster},  {false, &Xr::HandState::secondary, kActionPause},
                        {false, &Xr::HandState::stick_click, kActionSprint}, {true, &Xr::HandState::stick_click, kActionSwitchWeapon}};
    for (const Row& row : rows) {
        // Both hands are cleared first, or the button of the row before would still be held and
        // its action would fail the check below.
        Hand(false) = Hand(true) = Xr::HandState{};
        Hand(row.right).*row.button = true;
        app.xr_play.UpdateVrInput();
        // Goes through all the built-in actions, so a button that sets a second action fails as
        // well as one that misses its own.
        for (int32_t a = 0; a < kBuiltinActionCount; ++a) EXPECT_EQ(app.input.vr_actions[a], a == row.action) << a;
    }
    Hand(false) = Hand(true) = Xr::HandState{};
    Hand(true).squeeze = 0.7f;
    Hand(false).squeeze = 0.7f;
    app.xr_play.UpdateVrInput();
    EXPECT_TRUE(app.input.vr_actions[kActionUse]);
    EXPECT_TRUE(app.input.vr_actions[kActionRespawn]);
}

// With the game's hand-use option, a squeeze respawns only from a hand that holds a tool and no
// longer uses; without it the right squeeze uses and the left respawns.
TEST_F(VrSteps, TheHandUseOptionMovesRespawnToTheToolHandsSqueeze) {
    const entt::entity gun = app.scene.CreateEntity("Gun");
    app.scene.registry.emplace<MeshRenderer>(gun);
    // The leading 1 is the hand that carries the gun, the right one. The left stays empty, which
    // the second row relies on.
    app.xr_play.vr_carried.push_back({1, gun, Transform{}, glm::vec3(1.0f)});
    app.xr_play.vr_carried_taken = true;
    const struct {
        bool handUse;
        bool rightSqueeze, leftSqueeze;
        bool use, respawn;
    } rows[] = {
        {true, true, false, false, true},   // the tool hand's squeeze respawns
        {true, false, true, false, false},  // a hand without a tool doesn't
        {false, true, false, true, false},  // without the option the right squeeze uses
        {false, false, true, false, true},  // and the left respawns
    };
    for (const auto& row : rows) {
        app.context.vr_hand_use = row.handUse;
        Hand(true).squeeze = row.rightSqueeze ? 0.7f : 0.0f;
        Hand(false).squeeze = row.leftSqueeze ? 0.7f : 0.0f;
        app.xr_play.UpdateVrInput();
        // Checks the premise of the rows: the update itself must have worked out from the carried
        // list that the right hand holds a tool.
        EXPECT_TRUE(app.context.vr_holds_tool[1]);
        EXPECT_EQ(app.input.vr_actions[kActionUse], row.use) << row.handUse << row.rightSqueeze;
        EXPECT_EQ(app.input.vr_actions[kActionRespawn], row.respawn) << row.handUse << row.rightSqueeze;
    }
}

TEST_F(VrSteps, UnfocusedSessionEmptiesThePulseQueueAndLeavesEveryInputAtRest) {
    // In OpenXR a visible session is shown but has no input focus. The trigger, stick and pulse
    // below are all non-zero, so the resting values can only come from the session state.
    app.xr.State().session_state = XR_SESSION_STATE_VISIBLE;
    Hand(true).trigger = 1.0f;
    Hand(false).stick[1] = 1.0f;
    app.context.vr_haptics.push_back(GameContext::VrPulse{0.25f, 2.0f, 1});
    app.xr_play.UpdateVrInput();
    EXPECT_TRUE(app.context.vr_haptics.empty());
    EXPECT_FALSE(app.input.vr.present);
    EXPECT_EQ(app.input.vr_move, glm::vec2(0.0f));
    for (int32_t a = 0; a < kBuiltinActionCount; ++a) EXPECT_FALSE(app.input.vr_actions[a]) << a;
}

// A driven car with the default wheel (no steering part measured): its rim's right-hand point,
// 0.17 m out from the centre below and ahead of the eye point.
class VrSteeringGrip : public VrSteps {
protected:
    void SetUp() override {
        GlRendererActive = false;
        VrSteps::SetUp();
        car = app.scene.CreateEntity("car", Transform{glm::vec3(4.0f, 0.0f, -2.0f)});
        Vehicle vehicle;
        vehicle.eye = glm::vec3(0.0f, 0.0f, 1.2f);  // Blender axes: 1.2 m up
        app.scene.registry.emplace<Vehicle>(car, vehicle);
        // The car's world transform has to be up to date before the player is seated and the wheel
        // is looked for in world space.
        app.scene.UpdateWorldTransforms();
        SeatThePlayerIn(app, car);
        // A fatal failure in SetUp keeps the test body from running, so no steering test goes on
        // without a driven car.
        ASSERT_EQ(app.camera_modes.DrivenVehicle(), car);
        // The eye is at (4, 1.2, -2), the wheel's centre at (4, 0.74, -2.42) and this point at
        // (4.17, 0.74, -2.42).
        rim = glm::vec3(4.0f, 1.2f, -2.0f) + glm::vec3(0.0f, -0.46f, -0.42f) + glm::vec3(0.17f, 0.0f, 0.0f);
    }
    // Sets only the tracked pose in the context. The squeeze comes from elsewhere, so a grip needs
    // both. It also marks the hand active, so a row for an untracked hand must clear that flag
    // afterwards.
    void PlaceHand(int32_t hand, glm::vec3 at) {
        app.context.vr_hands[hand].active = true;
        app.context.vr_hands[hand].position = at;
    }
    entt::entity car{entt::null};
    glm::vec3 rim{0.0f};
};

TEST_F(VrSteeringGrip, ASqueezeOnTheWheelSteersInsteadOfGettingOut) {
    const glm::vec3 away = rim + glm::vec3(0.0f, 0.5f, 0.3f);
    const struct {
        const char* what;
        glm::vec3 at;
        float squeeze;
        bool active;
        bool grips;  // the hand is marked on the wheel, and the squeeze doesn't use
    } rows[] = {
        {"squeezing the rim", rim, 0.9f, true, true},
        {"squeezing just off the rim", rim + glm::vec3(0.0f, 0.0f, 0.05f), 0.9f, true, true},
        {"squeezing half a metre away", away, 0.9f, true, false},
        {"resting on the rim", rim, 0.3f, true, false},
        {"an untracked hand on the rim", rim, 0.9f, false, false},
        {"a non-finite hand", glm::vec3(std::nanf("")), 0.9f, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PlaceHand(1, row.at);
        app.context.vr_hands[1].active = row.active;
        Hand(true).squeeze = row.squeeze;
        app.xr_play.UpdateVrInput();
        // With no steering part the grip names the car itself. The null is wrapped in entt::entity
        // because both branches of the conditional need a common type.
        EXPECT_EQ(app.xr_play.vr_steering_grip[1], row.grips ? car : entt::entity{entt::null});
        EXPECT_EQ(app.xr_play.vr_steering_grip[0], entt::null);
        // A squeeze counts above 0.6, so 0.3 on the rim neither grips nor uses. An untracked or
        // non-finite hand can't grip, but its squeeze still uses.
        EXPECT_EQ(app.input.vr_actions[kActionUse], row.squeeze > 0.6f && !row.grips);
    }
}

TEST_F(VrSteeringGrip, TheGripNamesTheSteeringPartAndEndsOnFoot) {
    // A measured wheel part: the grip names it.
    const entt::entity wheel = app.scene.CreateEntity("wheel", Transform{glm::vec3(0.0f, 0.74f, -0.42f)});
    // As a child of the car the part lands at (4, 0.74, -2.42), the same centre the default wheel
    // has.
    app.scene.registry.emplace<Parent>(wheel, Parent{car});
    Vehicle& v = app.scene.registry.get<Vehicle>(car);
    v.steering_part = wheel;
    v.wheel_radius = 0.17f;
    app.scene.UpdateWorldTransforms();
    PlaceHand(0, glm::vec3(4.0f, 1.2f - 0.46f, -2.42f) + glm::vec3(-0.17f, 0.0f, 0.0f));
    Hand(false).squeeze = 1.0f;
    app.xr_play.UpdateVrInput();
    EXPECT_EQ(app.xr_play.vr_steering_grip[0], wheel);
    // Out of the car the same squeeze marks nothing.
    app.physics.SetPlayerCollisionOff(false);
    // The hand and its squeeze are unchanged, so only leaving the car can have cleared the mark.
    app.xr_play.UpdateVrInput();
    EXPECT_EQ(app.xr_play.vr_steering_grip[0], entt::null);
}

TEST_F(VrSteeringGrip, TheDesktopHeadsetsSqueezeOnTheWheelDoesntUseEither) {
    app.context.vr_fake.active = true;
    app.context.vr_fake.grip = 0.9f;
    // The wheel comes first, so the second pass also shows that moving the hand away clears the
    // mark and lets the same grip use again.
    for (bool onWheel : {true, false}) {
        SCOPED_TRACE(onWheel ? "on the wheel" : "off it");
        PlaceHand(1, onWheel ? rim : rim + glm::vec3(0.0f, 0.6f, 0.0f));
        app.xr_play.UpdateFakeVrInput();
        EXPECT_EQ(app.xr_play.vr_steering_grip[1], onWheel ? car : entt::entity{entt::null});
        EXPECT_EQ(app.input.vr_actions[kActionUse], !onWheel);
    }
    // A scripted left squeeze of its own on the rim's left side marks the left hand.
    app.context.vr_fake.hands[0].grip = 0.8f;
    // Two radii of 0.17 m lead from the rim's right-hand point to its left one.
    PlaceHand(0, rim - glm::vec3(0.34f, 0.0f, 0.0f));
    app.xr_play.UpdateFakeVrInput();
    EXPECT_EQ(app.xr_play.vr_steering_grip[0], car);
}

// In a car the desktop headset's button sprints and its right stick click switches the weapon,
// the right controller's two buttons.
TEST_F(VrSteeringGrip, TheDesktopHeadsetsTwoButtonsSprintAndSwitchTheWeapon) {
    app.context.vr_fake.active = true;
    const struct {
        bool b, rightClick;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& row : rows) {
        app.context.vr_fake.b = row.b;
        app.context.vr_fake.hands[1].stick_click = row.rightClick;
        app.xr_play.UpdateFakeVrInput();
        EXPECT_EQ(app.input.vr_actions[kActionSprint], row.b) << row.b << row.rightClick;
        // The one button sets respawn along with sprint, so both flags are expected to follow it.
        EXPECT_EQ(app.input.vr_actions[kActionRespawn], row.b) << row.b << row.rightClick;
        EXPECT_EQ(app.input.vr_actions[kActionSwitchWeapon], row.rightClick) << row.b << row.rightClick;
    }
}

} // namespace
} // namespace kx
