// Climbing with the hands: what a hand may take hold of, handing the body from hand to hand,
// the fling and its cap, the vault onto a ledge, the grapple by grip, and gliding with spread
// arms. The headset's records are written by hand; the player stands in a small physics level.
#include "VrSteps.h"

#include <algorithm>
#include <ostream>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "../scene/BoxEntity.h"
#include "gameplay/VrHandTable.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

using vrtest::SetPose;

constexpr float kFrame = 1.0f / 60.0f;

// A focused session over a level with a floor (top at y = 0) and the player on it at the origin;
// the room's axes are the world's (turn -90) and the room heights are not raised (room-scale,
// not yet calibrated), so a hand's offset from the feet is its room position less the head's x, z.
class VrClimbing : public vrtest::VrSteps {
protected:
    void SetUp() override {
        GlRendererActive = false;   // meshes stay on the CPU
        VrSteps::SetUp();
        app.xr_play.vr_state.turn_angle = -90.0f;
        app.scene.environment.player = true;
        app.context.player_options.climb = true;
        app.camera.yaw = -90.0f;   // looking along -Z
        app.camera.pitch = 0.0f;
    }
    void TearDown() override { VrSteps::TearDown(); }

    entt::entity Box(const char* name, glm::vec3 at, glm::vec3 half, BodyMotion motion = BodyMotion::Static) {
        return test::AddBoxEntity(app.scene, name, at, half, motion);
    }
    void StartPlayer(glm::vec3 at, bool floor = true, int settle = 30) {
        if (floor) Box("Floor", {0.0f, -0.5f, 0.0f}, {20.0f, 0.5f, 20.0f});
        app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
        app.scene.UpdateWorldTransforms();
        app.physics.BuildLevel(app.scene);
        app.physics.CreatePlayer(at, app.context.player_entity);
        for (int i = 0; i < settle; ++i) {
            MoveIntent still;
            app.physics.Step(kFrame, app.scene, still);
        }
    }
    // The hand's grip `offset` from the feet (world axes), its squeeze as given.
    void PutHand(bool right, glm::vec3 offset, float squeeze = 0.0f) {
        SetPose(Hand(right).grip, offset);
        Hand(right).squeeze = squeeze;
    }
    void LoseHand(bool right) { Hand(right).grip.valid = false; }
    MoveIntent Climb(float dt = kFrame) {
        MoveIntent request;
        request.jump_speed = 5.5f;
        app.xr_play.UpdateVrClimbing(dt, request);
        return request;
    }
    // The hand away from everything for a frame (it arms), then at `offset` with its grip
    // squeezed as given (held by default).
    MoveIntent ArmThenReach(bool right, glm::vec3 offset, float squeeze = 1.0f) {
        PutHand(right, {right ? 0.9f : -0.9f, 3.0f, 0.9f});
        Climb();
        PutHand(right, offset, squeeze);
        return Climb();
    }
    // The velocity the body moves with after a physics step of the request (a set velocity takes
    // effect in the step; gravity takes its 1/60 s share).
    glm::vec3 StepWith(MoveIntent request = {}) {
        app.physics.Step(kFrame, app.scene, request);
        return app.physics.GetPlayerVelocity();
    }
    std::vector<float> Pulses(float strength) const {
        std::vector<float> hands;
        for (const GameContext::VrPulse& p : app.context.vr_haptics)
            if (std::fabs(p.strength - strength) < 1e-6f) hands.push_back(float(p.right));
        return hands;
    }
    void Press(int action) {
        app.input.prev_down.fill(false);
        app.input.prev_held.fill(false);
        app.input.down.fill(false);
        app.input.down[static_cast<size_t>(action)] = true;
    }
};

TEST_F(VrClimbing, TheHandsOffsetIsItsRoomPlaceTurnedWithThePlaySpace) {
    SetPose(Hand(true).grip, {0.3f, 1.2f, -0.4f});
    const glm::vec3 straight = app.xr_play.HandOffset(1);
    EXPECT_NEAR(straight.x, 0.3f, 1e-5f);
    EXPECT_NEAR(straight.y, 1.2f, 1e-5f);
    EXPECT_NEAR(straight.z, -0.4f, 1e-5f);
    // Turned a quarter further (turn 0): the room's -Z is the world's -X... about y by -90.
    app.xr_play.vr_state.turn_angle = 0.0f;
    const glm::vec3 turned = app.xr_play.HandOffset(1);
    const glm::vec3 expected = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0)) * glm::vec3(0.3f, 1.2f, -0.4f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(turned[k], expected[k], 1e-5f) << k;
    // Seated play space: heights are raised by the game's eye height.
    app.xr.State().room_scale = false;
    EXPECT_NEAR(app.xr_play.HandOffset(1).y, 1.2f + app.player.eye_height, 1e-5f);
}

struct SurfaceCase {
    const char* name;
    bool floor;          // the player stands on a floor (else it hangs in the air)
    glm::vec3 at, half;  // the surface's box
    BodyMotion motion;
    glm::vec3 hand;      // the hand's offset from the feet
    bool holds;
};

void PrintTo(const SurfaceCase& c, std::ostream* os) { *os << c.name; }

class VrClimbingSurfaces : public VrClimbing, public testing::WithParamInterface<SurfaceCase> {};

TEST_P(VrClimbingSurfaces, AnArmedHandTakesHoldOnlyOfWhatIsClimbable) {
    const SurfaceCase& c = GetParam();
    Box("Surface", c.at, c.half, c.motion);
    StartPlayer({0.0f, c.floor ? 0.0f : 20.0f, 0.0f}, c.floor, c.floor ? 30 : 2);
    ASSERT_EQ(app.physics.IsPlayerOnGround(), c.floor);
    const glm::vec3 feet = app.physics.PlayerPosition();
    const MoveIntent request = ArmThenReach(true, c.hand);
    EXPECT_EQ(app.xr_play.vr_climb.hands[1].holding, c.holds);
    EXPECT_EQ(request.move_to, c.holds);
    EXPECT_EQ(Pulses(0.5f).size(), c.holds ? 1u : 0u);
    if (!c.holds) return;
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    const glm::vec3 anchor = app.xr_play.vr_climb.hands[1].anchor;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(anchor[k], feet[k] + c.hand[k], 0.05f) << k;
    // The body is asked to where the hand stays on its anchor.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(request.target_point[k], anchor[k] - c.hand[k], 1e-4f) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, VrClimbingSurfaces,
    testing::Values(
        SurfaceCase{"WallOnTheGround", true, {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f}, BodyMotion::Static,
                    {0.0f, 1.2f, -0.35f}, true},
        SurfaceCase{"TableTopOnTheGround", true, {0.0f, 0.5f, -0.7f}, {0.4f, 0.5f, 0.3f}, BodyMotion::Static,
                    {0.0f, 1.1f, -0.7f}, false},
        SurfaceCase{"TableTopInTheAir", false, {0.0f, 20.5f, -0.7f}, {0.4f, 0.5f, 0.3f}, BodyMotion::Static,
                    {0.0f, 1.1f, -0.7f}, true},
        SurfaceCase{"DynamicCrateOnTheGround", true, {0.0f, 0.3f, -0.6f}, {0.3f, 0.3f, 0.1f}, BodyMotion::Dynamic,
                    {0.0f, 0.3f, -0.35f}, false},
        SurfaceCase{"DynamicCrateInTheAir", false, {0.0f, 21.2f, -0.6f}, {0.3f, 0.3f, 0.1f}, BodyMotion::Dynamic,
                    {0.0f, 1.2f, -0.35f}, false}),
    [](const testing::TestParamInfo<SurfaceCase>& info) { return std::string(info.param.name); });

TEST_F(VrClimbing, AnUnarmedHandOnlyTouchesAndArmsOnceAwayFromTheWall) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    PutHand(true, {0.0f, 1.2f, -0.35f}, 1.0f);
    app.xr_play.vr_climb.hands[1].last_squeeze = 1.0f;   // squeezed before it came: no press here
    Climb();   // the first frame: at the wall, never away from it yet
    EXPECT_TRUE(app.xr_play.vr_climb.hands[1].touching);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].armed);
    PutHand(true, {0.0f, 1.2f, 0.3f}, 1.0f);
    Climb();
    EXPECT_TRUE(app.xr_play.vr_climb.hands[1].armed);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].touching);
    PutHand(true, {0.0f, 1.2f, -0.35f}, 1.0f);
    Climb();
    EXPECT_TRUE(app.xr_play.vr_climb.hands[1].holding);
    const glm::vec3 normal = app.xr_play.vr_climb.hands[1].grab_normal;
    EXPECT_NEAR(normal.z, 1.0f, 1e-4f);
    EXPECT_NEAR(app.xr_play.vr_climb.hands[1].grab_point.z, -0.5f, 0.02f);
}

// The grip takes hold: a hand brushed against the wall without it only touches; pressed there it
// takes hold; let go of, it lets go; pressed again at the wall, it takes hold again.
TEST_F(VrClimbing, OnlyTheGripTakesHoldAndLettingGoOfItLetsGo) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    const glm::vec3 wall(0.0f, 1.2f, -0.35f);
    MoveIntent request = ArmThenReach(true, wall, 0.0f);
    for (int frame = 0; frame < 30; ++frame) request = Climb();   // brushing along it
    EXPECT_TRUE(app.xr_play.vr_climb.hands[1].touching);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    EXPECT_FALSE(request.move_to);
    EXPECT_TRUE(Pulses(0.5f).empty());
    Hand(true).squeeze = 0.5f;   // not yet past the press
    EXPECT_FALSE(Climb().move_to);
    Hand(true).squeeze = 0.9f;
    EXPECT_TRUE(Climb().move_to);
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    EXPECT_EQ(Pulses(0.5f).size(), 1u);
    Hand(true).squeeze = 0.4f;   // eased, not let go
    EXPECT_TRUE(Climb().move_to);
    Hand(true).squeeze = 0.2f;
    EXPECT_FALSE(Climb().move_to);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, -1);
    EXPECT_FALSE(Climb().move_to);   // still at the wall, the grip open
    Hand(true).squeeze = 1.0f;       // pressed there again (the hand never left it)
    EXPECT_TRUE(Climb().move_to);
    EXPECT_EQ(Pulses(0.5f).size(), 2u);
}

TEST_F(VrClimbing, TheSecondHandTakesTheBodyAndTheFirstLetsGoWithoutAFling) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(false, {-0.3f, 1.2f, -0.35f});
    ASSERT_EQ(app.xr_play.vr_climb.climbing_hand, 0);
    ArmThenReach(true, {0.3f, 1.5f, -0.35f});
    ASSERT_TRUE(app.xr_play.vr_climb.hands[0].holding);
    ASSERT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    const glm::vec3 rightAnchor = app.xr_play.vr_climb.hands[1].anchor;
    vrtest::SetPose(Hand(false).grip, {-0.3f, 1.2f, 0.2f});   // the first hand pulled off the wall
    MoveIntent request = Climb();
    EXPECT_FALSE(app.xr_play.vr_climb.hands[0].holding);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[0].armed);
    // The body stays on the second hand, whose anchor stays where it took hold.
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    EXPECT_EQ(app.xr_play.vr_climb.hands[1].anchor, rightAnchor);
    EXPECT_TRUE(request.move_to);
    // The right hand lets go (lost tracking) while it moved the body up: the fling.
    app.xr_play.vr_climb.climb_velocity = glm::vec3(0.0f, 2.0f, 0.0f);
    app.xr_play.vr_climb.peak_age = 1.0f;
    LoseHand(true);
    request = Climb();
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, -1);
    EXPECT_FALSE(request.move_to);
    EXPECT_NEAR(StepWith(request).y, 2.0f * 1.4f, 0.2f);   // min(1.9, 1.2 + 0.1 x 2)
}

TEST_F(VrClimbing, LettingGoOfTheOnlyHoldWhileTheOtherHandHoldsReanchorsIt) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(false, {-0.3f, 1.2f, -0.35f});
    ArmThenReach(true, {0.3f, 1.5f, -0.35f});
    // The left hand slides 10 cm along the wall (still holding), then the right one lets go.
    PutHand(false, {-0.3f, 1.1f, -0.35f}, 1.0f);
    LoseHand(true);
    const glm::vec3 feet = app.physics.PlayerPosition();
    Climb();
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, 0);
    EXPECT_NEAR(app.xr_play.vr_climb.hands[0].anchor.y, feet.y + 1.1f, 1e-4f);
}

TEST_F(VrClimbing, AFlingIsCutToTwentyTwoBeforeTheVaultCheck) {
    // A ledge (top 0.8 m) before the player, the right hand's anchor on its face.
    Box("Ledge", {0.0f, 0.4f, -1.0f}, {2.0f, 0.4f, 0.5f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    app.xr_play.vr_climb.hands[1].anchor = app.physics.PlayerPosition() + glm::vec3(0.0f, 0.5f, -0.35f);
    app.xr_play.FlingPlayer(1, glm::vec3(0.0f, 0.0f, 30.0f));
    const glm::vec3 flat = StepWith();
    EXPECT_NEAR(flat.z, 22.0f, 0.05f);
    EXPECT_NEAR(flat.y, 0.0f, 0.2f);
    app.physics.TeleportPlayer(glm::vec3(0.0f));
    StepWith();
    app.xr_play.FlingPlayer(1, glm::vec3(0.0f, 30.0f, 0.0f));
    const glm::vec3 v = StepWith();
    EXPECT_NEAR(v.y, 22.0f, 0.2f);    // cut first: the vault keeps the faster of its rise and v.y
    EXPECT_NEAR(v.z, -3.0f, 0.05f);   // and pushes onto the ledge
    // A velocity that isn't finite is dropped: the body goes on as it moved.
    const glm::vec3 before = app.physics.GetPlayerVelocity();
    app.xr_play.FlingPlayer(1, glm::vec3(std::nanf(""), 1.0f, 0.0f));
    EXPECT_NEAR(StepWith().y, before.y - 9.81f * kFrame, 0.05f);
}

struct VaultCase {
    const char* name;
    float top;       // the ledge's top over the floor
    bool vaults;
};

void PrintTo(const VaultCase& c, std::ostream* os) { *os << c.name; }

class VrClimbingVaults : public VrClimbing, public testing::WithParamInterface<VaultCase> {};

TEST_P(VrClimbingVaults, AHoldJustBelowALedgeVaultsWhenTheBodyIsCloseBelowIt) {
    const VaultCase& c = GetParam();
    // The hold 0.3 m below the top; the body's base (the feet on the floor) `top` below it.
    Box("Ledge", {0.0f, 0.5f * c.top, -1.0f}, {2.0f, 0.5f * c.top, 0.5f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(true, {0.0f, c.top - 0.3f, -0.35f});
    EXPECT_EQ(Pulses(0.5f).size(), 1u);   // it took hold
    EXPECT_EQ(Pulses(0.4f).size(), c.vaults ? 1u : 0u);
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, c.vaults ? -1 : 1);
    EXPECT_EQ(app.xr_play.vr_climb.hands[1].holding, !c.vaults);
    if (!c.vaults) return;
    const glm::vec3 v = StepWith();
    EXPECT_NEAR(v.y, std::sqrt(19.62f * (c.top + 0.3f)), 0.2f);
    EXPECT_NEAR(v.z, -3.0f, 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Ledges, VrClimbingVaults,
                         testing::Values(VaultCase{"BaseEightyBelow", 0.8f, true},
                                         VaultCase{"BaseOneTwentyBelow", 1.2f, false}),
                         [](const testing::TestParamInfo<VaultCase>& info) { return std::string(info.param.name); });

TEST_F(VrClimbing, TheLedgeProbeRefusesWhatItCannotStandOn) {
    Box("Ledge", {0.0f, 0.4f, -1.0f}, {2.0f, 0.4f, 0.5f});
    Box("High", {5.0f, 1.5f, -1.0f}, {0.5f, 1.5f, 0.5f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    const glm::vec3 feet = app.physics.PlayerPosition();
    glm::vec3 v(0.0f, 1.5f, 0.0f);
    float top = -1.0f;
    EXPECT_TRUE(app.xr_play.LedgeBoost(feet + glm::vec3(0.0f, 0.5f, -0.35f), feet, v, &top));
    EXPECT_NEAR(top, 0.8f, 1e-3f);
    v = glm::vec3(0.0f, 1.5f, 0.0f);
    EXPECT_FALSE(app.xr_play.LedgeBoost(feet + glm::vec3(0.0f, 0.5f, 0.0f), feet, v));    // straight above the body
    // A 3 m block: the probe starts inside it, or the climb would be higher than 2.6 m.
    EXPECT_FALSE(app.xr_play.LedgeBoost(glm::vec3(5.0f, 1.0f, -0.3f), glm::vec3(5.0f, 0.0f, 1.0f), v));
    EXPECT_EQ(v, glm::vec3(0.0f, 1.5f, 0.0f));
}

TEST_F(VrClimbing, JumpingOffTheWallFlingsWithTheClimbVelocityAndTheJumpSpeed) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(true, {0.0f, 1.2f, -0.35f});
    ASSERT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    app.xr_play.vr_climb.climb_velocity = glm::vec3(0.0f, 0.5f, 0.4f);
    Press(kActionJump);
    const MoveIntent request = Climb();
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, -1);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].armed);
    EXPECT_FALSE(request.move_to);
    const glm::vec3 v = StepWith(request);
    EXPECT_NEAR(v.y, 6.0f, 0.2f);
    EXPECT_NEAR(v.z, 0.4f, 0.05f);
}

TEST_F(VrClimbing, TheClimbVelocityFollowsTheTargetAndThePeakIsKept) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(true, {0.0f, 1.2f, -0.35f});
    // The hand pulled down 1 cm a frame: the body's target rises 0.6 m/s.
    float y = 1.2f;
    for (int i = 0; i < 10; ++i) {
        y -= 0.01f;
        PutHand(true, {0.0f, y, -0.35f}, 1.0f);
        const MoveIntent request = Climb();
        ASSERT_TRUE(request.move_to);
        EXPECT_FALSE(request.jump);
    }
    EXPECT_NEAR(app.xr_play.vr_climb.climb_velocity.y, 0.6f, 0.01f);
    EXPECT_NEAR(app.xr_play.vr_climb.peak_velocity.y, 0.6f, 0.01f);
}

TEST_F(VrClimbing, WithoutTheLevelsClimbingNoHandTakesHoldNorFiresTheGrappleByGrip) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    Box("Target", {0.0f, 1.5f, 10.0f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    app.grapple.Create(app.scene, app.physics, nullptr, "");
    app.grapple.enabled = 1;
    app.grapple.vr_button = "grip";
    auto squeezeAway = [&] {
        PutHand(true, {0.0f, 1.2f, 0.3f}, 0.0f);
        app.context.vr_aim_origin[1] = app.physics.PlayerPosition() + glm::vec3(0.0f, 1.2f, 0.3f);
        app.context.vr_aim_direction[1] = glm::vec3(0.0f, 0.0f, 1.0f);
        Climb();
        Hand(true).squeeze = 1.0f;
        Climb();
    };
    app.context.player_options.climb = false;
    ArmThenReach(true, {0.0f, 1.2f, -0.35f});
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    squeezeAway();
    EXPECT_EQ(app.grapple.state, Grapple::kIdle);
    EXPECT_TRUE(app.context.vr_haptics.empty());
    // With climbing the same squeeze fires it, with its pulse; letting go of the grip releases it.
    app.context.player_options.climb = true;
    squeezeAway();
    EXPECT_NE(app.grapple.state, Grapple::kIdle);
    EXPECT_TRUE(app.xr_play.vr_climb.hands[1].grapple_fired);
    EXPECT_EQ(Pulses(0.3f).size(), 1u);
    Hand(true).squeeze = 0.0f;
    Climb();
    EXPECT_EQ(app.grapple.state, Grapple::kIdle);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].grapple_fired);
}

TEST_F(VrClimbing, ClimbingStopsWhenTheGateCloses) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    ArmThenReach(true, {0.0f, 1.2f, -0.35f});
    ASSERT_EQ(app.xr_play.vr_climb.climbing_hand, 1);
    app.context.ui_cursor = true;   // a script shows its cursor
    const MoveIntent request = Climb();
    EXPECT_FALSE(request.move_to);
    EXPECT_EQ(app.xr_play.vr_climb.climbing_hand, -1);
    EXPECT_FALSE(app.xr_play.vr_climb.hands[1].holding);
    app.context.ui_cursor = false;
    EXPECT_FALSE(Climb(0.0f).move_to);   // no time passed: nothing moves
}

TEST_F(VrClimbing, SpreadArmsWhileFallingGlideAndLookingDownDivesFaster) {
    StartPlayer({0.0f, 30.0f, 0.0f}, false, 2);
    app.context.player_options.glide = true;
    app.context.vr_head_position = app.physics.PlayerPosition() + glm::vec3(0.0f, 1.7f, 0.0f);
    GameContext::VrHandState& left = app.context.vr_hands[0];
    GameContext::VrHandState& right = app.context.vr_hands[1];
    left.active = right.active = true;
    left.position = app.context.vr_head_position + glm::vec3(-0.7f, -0.2f, 0.0f);
    right.position = app.context.vr_head_position + glm::vec3(0.7f, -0.2f, 0.0f);
    app.physics.SetPlayerVelocity(glm::vec3(0.0f, -1.0f, 0.0f));
    StepWith();
    EXPECT_FALSE(Climb().free_move);   // not yet falling fast enough
    app.physics.SetPlayerVelocity(glm::vec3(0.0f, -3.0f, 0.0f));
    StepWith();
    MoveIntent request = Climb();
    ASSERT_TRUE(request.free_move);
    EXPECT_NEAR(request.desired_velocity.x, 0.0f, 1e-4f);
    EXPECT_NEAR(request.desired_velocity.y, -2.5f, 1e-4f);
    EXPECT_NEAR(request.desired_velocity.z, -11.0f, 1e-4f);
    EXPECT_EQ(Pulses(0.2f), (std::vector<float>{0.0f, 1.0f}));
    // Gliding already: slower falls keep it; looking 30 degrees down dives and sinks faster.
    app.physics.SetPlayerVelocity(glm::vec3(0.0f, -0.5f, 0.0f));
    StepWith();
    app.camera.pitch = -30.0f;
    request = Climb();
    ASSERT_TRUE(request.free_move);
    EXPECT_NEAR(request.desired_velocity.y, -(2.5f + 12.0f * 0.5f), 1e-3f);
    EXPECT_NEAR(request.desired_velocity.z, -(11.0f + 9.0f * 0.5f), 1e-3f);
    EXPECT_EQ(Pulses(0.2f).size(), 2u);
    // Arms down: the glide ends with a pulse on each hand.
    left.position.y = right.position.y = app.context.vr_head_position.y - 0.8f;
    EXPECT_FALSE(Climb().free_move);
    EXPECT_EQ(Pulses(0.2f).size(), 4u);
}

TEST(VrArmSpread, AHandIsSpreadOutToTheSideNearShoulderHeight) {
    const glm::vec3 head(1.0f, 2.0f, 3.0f);
    struct Case {
        glm::vec3 offset;
        bool active, spread;
    };
    const Case cases[] = {
        {{0.5f, -0.2f, 0.0f}, true, true},   {{0.3f, -0.2f, 0.2f}, true, false},  // 0.36 m out
        {{0.5f, -0.7f, 0.0f}, true, false},  {{0.5f, 0.35f, 0.0f}, true, false},
        {{0.0f, 0.0f, -0.6f}, true, true},   {{0.5f, -0.2f, 0.0f}, false, false},
    };
    for (const Case& c : cases) {
        GameContext::VrHandState hand;
        hand.active = c.active;
        hand.position = head + c.offset;
        EXPECT_EQ(XrPlay::ArmSpread(hand, head), c.spread) << c.offset.x << " " << c.offset.y << " " << c.offset.z;
    }
}

} // namespace
} // namespace kx

namespace kx {
namespace {

using VrClimbHand = XrPlay::VrClimbHand;

struct PinCase {
    const char* name;
    glm::vec3 normal;
    glm::quat grip;
    glm::vec3 fingers;   // the expected projected finger direction
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class VrClimbingPins : public VrClimbing, public testing::WithParamInterface<PinCase> {};

TEST_P(VrClimbingPins, AHoldingHandLiesFlatOnTheSurfaceWithItsFingersAlongIt) {
    const PinCase& c = GetParam();
    VrClimbHand& hold = app.xr_play.vr_climb.hands[1];
    hold.grab_point = glm::vec3(1.0f, 1.2f, -0.5f);
    hold.grab_normal = c.normal;
    glm::mat4 placed = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f)) * glm::mat4_cast(c.grip);
    app.xr_play.PinHandToClimbGrip(1, placed, c.grip);
    const glm::vec3 n = glm::normalize(c.normal);
    const glm::vec3 at = glm::vec3(placed[3]);
    const glm::vec3 expected = hold.grab_point + 0.035f * c.fingers - 0.015f * n;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at[k], expected[k], 1e-5f) << k;
    // The built-in hand's frame: its fingers (+Y) along the surface, its palm's back (+Z) out of it.
    const glm::mat3 hand = glm::mat3(placed) * HandFrameRotation(1.0f);
    const glm::vec3 fingers = hand * glm::vec3(0.0f, 1.0f, 0.0f), back = hand * glm::vec3(0.0f, 0.0f, 1.0f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(fingers[k], c.fingers[k], 1e-5f) << k;
        EXPECT_NEAR(back[k], -n[k], 1e-5f) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, VrClimbingPins,
    testing::Values(
        // The right hand's fingers point down its grip's -Y: on a wall they stay so.
        PinCase{"Wall", {0.0f, 0.0f, 1.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), {0.0f, -1.0f, 0.0f}},
        // On a floor the fingers and world up both meet the normal: the hand's forward is taken.
        PinCase{"Floor", {0.0f, 2.0f, 0.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), {0.0f, 0.0f, -1.0f}},
        // Fingers straight into a wall: world up along it.
        PinCase{"FingersIntoTheWall", {0.0f, 0.0f, 1.0f},
                glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f)), {0.0f, 1.0f, 0.0f}}),
    [](const testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST_F(VrClimbing, ADegenerateNormalLeavesTheHandWhereTheControllerIs) {
    VrClimbHand& hold = app.xr_play.vr_climb.hands[0];
    hold.grab_point = glm::vec3(1.0f, 1.2f, -0.5f);
    const glm::mat4 controller = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 1.0f, 0.0f));
    for (const glm::vec3& normal : {glm::vec3(0.0f), glm::vec3(std::nanf(""), 0.0f, 1.0f)}) {
        hold.grab_normal = normal;
        glm::mat4 placed = controller;
        app.xr_play.PinHandToClimbGrip(0, placed, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        EXPECT_EQ(placed, controller);
    }
}

TEST_F(VrClimbing, TheVrBodyPinsAHoldingHandAndItsRecordAndTheHandOpensFlat) {
    Box("Wall", {0.0f, 1.5f, -0.6f}, {2.0f, 1.5f, 0.1f});
    StartPlayer({0.0f, 0.0f, 0.0f});
    app.xr_play.vr_state.hands[1] = app.scene.CreateEntity("VR Hand Right", Transform{});
    EXPECT_FALSE(app.xr_play.HandOpensFlat(1));
    ArmThenReach(true, {0.0f, 1.2f, -0.35f});
    ASSERT_TRUE(app.xr_play.vr_climb.hands[1].holding);
    EXPECT_TRUE(app.xr_play.HandOpensFlat(1));
    app.xr_play.UpdateVrBody();
    const VrClimbHand& hold = app.xr_play.vr_climb.hands[1];
    const glm::vec3 expected = hold.grab_point + 0.035f * glm::vec3(0.0f, -1.0f, 0.0f) - 0.015f * hold.grab_normal;
    const glm::vec3 shown = glm::vec3(app.scene.WorldMatrix(app.xr_play.vr_state.hands[1])[3]);
    const glm::vec3 record = app.context.vr_hands[1].position;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(shown[k], expected[k], 1e-4f) << k;
        EXPECT_NEAR(record[k], expected[k], 1e-4f) << k;
    }
    // Without the level's climbing the hand follows its controller and opens no more flat.
    app.context.player_options.climb = false;
    EXPECT_FALSE(app.xr_play.HandOpensFlat(1));
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(app.context.vr_hands[1].position.z, app.physics.PlayerPosition().z - 0.35f, 1e-4f);
}

TEST_F(VrClimbing, AHandOnOrNearAHoldShowsNoAimDotUnlessItHoldsSomething) {
    auto& registry = app.scene.registry;
    const entt::entity dot = app.scene.CreateEntity("VR Aim Dot", Transform{});
    registry.emplace<MeshRenderer>(dot);
    app.xr_play.vr_state.aim_dots[1] = dot;
    app.context.vr_head_valid = true;
    app.context.vr_default_hand = 1;
    GameContext::VrHandState& right = app.context.vr_hands[1];
    right.active = true;
    app.context.vr_aim_origin[1] = glm::vec3(0.0f, 1.5f, 0.0f);
    app.context.vr_aim_direction[1] = glm::vec3(0.0f, 0.0f, -1.0f);
    const struct {
        const char* what;
        bool holding, touching, climb, holdsItem;
        bool shown;
    } rows[] = {
        {"free", false, false, true, false, true},
        {"on a hold", true, false, true, false, false},
        {"near a climbable surface", false, true, true, false, false},
        {"near one with climbing off", false, true, false, false, true},
        {"on a hold while holding something", true, false, true, true, true},
        {"near one while holding something", false, true, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VrClimbHand& climb = app.xr_play.vr_climb.hands[1];
        climb.holding = row.holding;
        climb.touching = row.touching;
        app.context.player_options.climb = row.climb;
        right.holding = row.holdsItem;
        app.xr_play.UpdateAimDots();
        EXPECT_EQ(registry.get<MeshRenderer>(dot).visible, row.shown);
    }
}

TEST_F(VrClimbing, AHandOpensFlatOnOrNearAHoldOnlyWithClimbingInASession) {
    const struct {
        const char* what;
        bool holding, touching, climb, running;
        bool flat;
    } rows[] = {
        {"free", false, false, true, true, false},
        {"on a hold", true, false, true, true, true},
        {"near a climbable surface", false, true, true, true, true},
        {"on a hold with climbing off", true, false, false, true, false},
        {"near one with no session", false, true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        app.xr_play.vr_climb.hands[0].holding = row.holding;
        app.xr_play.vr_climb.hands[0].touching = row.touching;
        app.context.player_options.climb = row.climb;
        app.xr.State().running = row.running;
        EXPECT_EQ(app.xr_play.HandOpensFlat(0), row.flat);
        EXPECT_FALSE(app.xr_play.HandOpensFlat(1));
    }
}

} // namespace
} // namespace kx
