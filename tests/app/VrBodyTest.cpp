// The VR body: the eye height calibration, the free anchor, stepping in the room on the player's
// feet and the vehicle seat.
#include "VrSteps.h"

#include "../scene/BoxEntity.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"

#include <string>
#include <utility>

namespace kx {
namespace {

using vrtest::SeatThePlayerIn;
using vrtest::SetPose;
using vrtest::VrSteps;

// Calibration at 90 frames a second from t = 0, at the given room heights in turn.
std::string Calibrate(Application& app, const std::vector<std::pair<float, double>>& heights, double& t) {
    testing::internal::CaptureStderr();
    for (const auto& [height, seconds] : heights)
        for (double end = t + seconds; t < end; t += 1.0 / 90.0) app.xr_play.CalibrateVrEyeHeight(height, t);
    return testing::internal::GetCapturedStderr();
}

TEST_F(VrSteps, TallPlayerIsLoweredToTheGamesEyeHeightAfterASecond) {
    double t = 0.0;
    const std::string log = Calibrate(app, {{1.80f, 0.9}}, t);
    EXPECT_FALSE(app.xr_play.vr_calibrated);
    EXPECT_FLOAT_EQ(app.xr_play.vr_rig.offset, 0.0f);
    const std::string later = Calibrate(app, {{1.80f, 0.3}}, t);
    EXPECT_TRUE(app.xr_play.vr_calibrated);
    EXPECT_NEAR(app.xr_play.vr_rig.offset, -0.15f, 1e-4f);
    EXPECT_NE(later.find("[Quillmoor] info  VR: eyes at 1.80 m in the room, 1.65 m in the game\n"), std::string::npos)
        << later;
}

TEST_F(VrSteps, StandingUpMovesTheOffsetAndLogsOnlyPastTenCentimetres) {
    double t = 0.0;
    Calibrate(app, {{1.80f, 1.2}}, t);
    ASSERT_TRUE(app.xr_play.vr_calibrated);
    const float standing = app.xr_play.vr_rig.offset;
    const std::string tiptoe = Calibrate(app, {{1.83f, 8.0}}, t);
    // The offset follows a rise in steps past 2 cm.
    EXPECT_LT(app.xr_play.vr_rig.offset, standing - 0.019f);
    EXPECT_GT(app.xr_play.vr_rig.offset, 1.65f - 1.83f);
    EXPECT_EQ(tiptoe.find("VR: eyes at"), std::string::npos) << tiptoe;
    const std::string risen = Calibrate(app, {{1.92f, 8.0}}, t);
    EXPECT_NE(risen.find("m in the game (the player stood up)\n"), std::string::npos) << risen;
    EXPECT_LT(app.xr_play.vr_rig.offset, 1.65f - 1.90f);
    const float raised = app.xr_play.vr_rig.offset;
    const std::string crouched = Calibrate(app, {{1.20f, 8.0}}, t);
    EXPECT_FLOAT_EQ(app.xr_play.vr_rig.offset, raised);  // crouching keeps the offset
    EXPECT_EQ(crouched.find("VR: eyes at"), std::string::npos);
}

TEST_F(VrSteps, SittingOnTheFloorNeverCalibrates) {
    double t = 0.0;
    Calibrate(app, {{0.4f, 5.0}}, t);
    EXPECT_FALSE(app.xr_play.vr_calibrated);
    EXPECT_FLOAT_EQ(app.xr_play.VrHeightLift(), 0.0f);
}

TEST_F(VrSteps, AScriptsCameraTeleportMovesTheAnchor) {
    app.xr_play.vr_state.turn_angle = -90.0f;  // the rig looks along -Z
    app.camera.position = glm::vec3(3.0f, 2.0f, 4.0f);
    app.xr_play.UpdateVrBody();
    // The room head (0, 1.7, 0), raised by the (uncalibrated) offset 0, stands over the anchor.
    EXPECT_NEAR(app.camera.position.x, 3.0f, 1e-5f);
    EXPECT_NEAR(app.camera.position.y, 2.0f - 1.65f + 1.7f, 1e-5f);
    EXPECT_NEAR(app.camera.yaw, -90.0f, 1e-3f);
    EXPECT_NEAR(app.player_play.player_body.facing_yaw, -90.0f, 1e-3f);
    SetPose(app.xr.State().head, {0.5f, 1.7f, 0.0f});
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(app.camera.position.x, 3.0f, 1e-5f);  // walking in the room: the anchor stays
    app.camera.position = glm::vec3(-10.0f, 5.0f, 1.0f);  // a script puts the camera elsewhere
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(app.camera.position.x, -10.0f, 1e-5f);
    EXPECT_NEAR(app.camera.position.z, 1.0f, 1e-5f);
    EXPECT_NEAR(app.xr_play.vr_rig.anchor.x, -10.0f, 1e-5f);
    EXPECT_TRUE(app.context.vr_head_valid);
    EXPECT_NEAR(app.context.vr_head_position.x, -10.0f, 1e-5f);
}

// On their feet the head stands over the physics player; a camera that doesn't follow the player
// (the level's own camera) keeps the head over that camera instead.
TEST_F(VrSteps, AFreeCameraKeepsTheHeadOverItsAnchorAndNotOverThePlayer) {
    app.scene.environment.player = true;
    app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
    app.physics.BuildLevel(app.scene);
    app.physics.CreatePlayer(glm::vec3(8.0f, 0.0f, 0.0f), app.context.player_entity);
    for (const bool free : {false, true}) {
        SCOPED_TRACE(free ? "free camera" : "on the player's feet");
        app.context.free_camera = free;
        app.camera.position = glm::vec3(-3.0f, 2.0f, 1.0f);
        app.xr_play.UpdateVrBody();
        const glm::vec3 over = free ? glm::vec3(-3.0f, 0.0f, 1.0f) : app.physics.PlayerPosition();
        EXPECT_NEAR(app.camera.position.x, over.x, 1e-4f);
        EXPECT_NEAR(app.camera.position.z, over.z, 1e-4f);
    }
}

// On the feet a step in the room moves the physics player as far as the level lets it, and the
// head stays over the feet: a wall 0.9 m before the player stops both the body and the eyes.
TEST_F(VrSteps, AStepInTheRoomMovesThePlayerAsFarAsTheLevelLetsIt) {
    GlRendererActive = false;   // meshes stay on the CPU
    app.xr_play.vr_state.turn_angle = -90.0f;   // the room's axes are the world's
    app.scene.environment.player = true;
    test::AddBoxEntity(app.scene, "Floor", {0.0f, -0.5f, 0.0f}, {20.0f, 0.5f, 20.0f}, BodyMotion::Static);
    test::AddBoxEntity(app.scene, "Wall", {0.0f, 1.5f, -1.0f}, {2.0f, 1.5f, 0.1f}, BodyMotion::Static);
    app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
    app.scene.UpdateWorldTransforms();
    app.physics.BuildLevel(app.scene);
    app.physics.CreatePlayer(glm::vec3(0.0f), app.context.player_entity);
    for (int i = 0; i < 30; ++i) {
        MoveIntent still;
        app.physics.Step(1.0f / 60.0f, app.scene, still);
    }
    Xr::Pose& head = app.xr.State().head;
    app.xr_play.UpdateVrBody();
    const glm::vec3 feet = app.physics.PlayerPosition();
    app.xr_play.UpdateVrBody();   // the head still: nothing moves
    EXPECT_EQ(app.physics.PlayerPosition(), feet);

    vrtest::SetPose(head, {0.3f, 1.7f, 0.0f});   // a step of 0.3 m to the side
    app.xr_play.UpdateVrBody();
    const glm::vec3 stepped = app.physics.PlayerPosition();
    EXPECT_NEAR(stepped.x - feet.x, 0.3f, 1e-3f);
    EXPECT_NEAR(stepped.z - feet.z, 0.0f, 1e-3f);
    EXPECT_NEAR(stepped.y - feet.y, 0.0f, 1e-3f);
    EXPECT_NEAR(app.camera.position.x, stepped.x, 1e-4f);   // the head over the feet

    vrtest::SetPose(head, {0.3f, 1.7f, -1.5f});  // 1.5 m toward the wall, which is 0.9 m away
    app.xr_play.UpdateVrBody();
    const glm::vec3 stopped = app.physics.PlayerPosition();
    EXPECT_GT(stopped.z, -0.9f + 0.28f);          // the body's radius short of the wall's face
    EXPECT_LT(stopped.z, -0.9f + 0.4f);
    EXPECT_NEAR(stopped.x, stepped.x, 1e-3f);
    EXPECT_NEAR(app.camera.position.z, stopped.z, 1e-4f);   // the eyes on this side of it
    vrtest::SetPose(head, {0.3f, 1.7f, -1.3f});  // back 0.2 m: back 0.2 m from the wall
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(app.physics.PlayerPosition().z - stopped.z, 0.2f, 1e-3f);

    app.xr_play.vr_state.turn_angle = 0.0f;   // the room turned: its x is the world's z
    vrtest::SetPose(head, {0.5f, 1.7f, -1.3f});
    const glm::vec3 before = app.physics.PlayerPosition();
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(app.physics.PlayerPosition().x - before.x, 0.0f, 1e-3f);
    EXPECT_NEAR(std::fabs(app.physics.PlayerPosition().z - before.z), 0.2f, 1e-3f);
}

TEST_F(VrSteps, AVehicleHoldsTheHeadAtItsEyePointAndLeavingKeepsTheHeading) {
    auto& registry = app.scene.registry;
    const entt::entity car = app.scene.CreateEntity("car", Transform{});
    Vehicle vehicle;
    vehicle.eye = glm::vec3(0.3f, -0.2f, 1.1f);  // Blender axes: (x, z, -y) in the engine's
    registry.emplace<Vehicle>(car, vehicle);
    Transform& placed = registry.get<Transform>(car);
    placed.position = glm::vec3(10.0f, 0.0f, 5.0f);
    placed.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));  // faces -X
    app.scene.UpdateWorldTransforms();
    SeatThePlayerIn(app, car);
    ASSERT_EQ(app.camera_modes.DrivenVehicle(), car);
    SetPose(app.xr.State().head, {1.0f, 1.2f, -2.0f});  // wherever the player sits in the room
    app.xr_play.UpdateVrBody();
    const glm::vec3 eyePoint = placed.position + placed.rotation * glm::vec3(0.3f, 1.1f, 0.2f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(app.camera.position[k], eyePoint[k], 1e-4f) << k;
    EXPECT_NEAR(std::fabs(app.camera.yaw), 180.0f, 1e-3f);  // the car's forward, -X
    EXPECT_FLOAT_EQ(app.player_play.player_body.facing_yaw, app.camera.yaw);

    app.physics.SetPlayerCollisionOff(false);  // out of the car
    app.xr_play.UpdateVrBody();
    EXPECT_NEAR(std::fabs(app.camera.yaw), 180.0f, 1e-3f);  // still facing -X
}

TEST_F(VrSteps, TheAimComesFromTheAimPoseOrACarriedGunsTiltedGrip) {
    const glm::quat grip = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 1, 0));
    const glm::quat aim = glm::angleAxis(glm::radians(-20.0f), glm::vec3(0, 1, 0));
    SetPose(Hand(true).grip, {0.2f, 1.2f, -0.3f}, grip);
    SetPose(Hand(true).aim, {0.2f, 1.2f, -0.3f}, aim);
    app.xr_play.SmoothAimRotations(1.0);
    EXPECT_NEAR(std::fabs(glm::dot(app.xr_play.vr_aim[1].smoothed, aim)), 1.0f, 1e-5f);
    // A visible gun in the right hand: the grip tilted down 70 degrees.
    const entt::entity gun = app.scene.CreateEntity("Gun");
    app.scene.registry.emplace<MeshRenderer>(gun);
    app.xr_play.vr_carried.push_back({1, gun, Transform{}, glm::vec3(1.0f)});
    app.xr_play.vr_aim[1].has = false;
    app.xr_play.SmoothAimRotations(2.0);
    const glm::quat tilted = grip * glm::angleAxis(glm::radians(-70.0f), glm::vec3(1, 0, 0));
    EXPECT_NEAR(std::fabs(glm::dot(app.xr_play.vr_aim[1].smoothed, tilted)), 1.0f, 1e-5f);
}

TEST_F(VrSteps, ANonFiniteControllerCountsAsUntrackedAndASnapPosesAClosedHand) {
    SetPose(Hand(true).grip, {std::nanf(""), 1.2f, -0.3f});
    Hand(true).trigger = std::nanf("");
    app.xr_play.UpdateVrBody();
    EXPECT_FALSE(app.context.vr_hands[1].active);
    EXPECT_EQ(app.context.vr_hands[1].trigger, 0.0f);
    EXPECT_TRUE(std::isfinite(app.context.vr_hands[1].position.x));
    // With hands made, a hand snapped to an entity with nothing to wrap takes the wrap's relaxed
    // pose (a quarter of each full bend) and sits on the entity.
    app.xr.State().session = reinterpret_cast<XrSession>(uintptr_t(1));
    GlRendererActive = false;   // the hands' meshes stay on the CPU
    app.xr_play.CreateVrHands();
    SetPose(Hand(true).grip, {0.2f, 1.2f, -0.3f});
    Hand(true).trigger = 0.0f;
    const entt::entity crate = app.scene.CreateEntity("Crate");
    app.context.vr_snap[1].entity = crate;
    for (int i = 0; i < 30; ++i) {
        app.xr_play.vr_poses[1].last_time = -1.0;
        app.xr_play.UpdateVrBody();
    }
    EXPECT_NEAR(app.context.vr_hands[1].curl[1], 0.25f * 225.0f, 1e-3f);
    EXPECT_NEAR(app.context.vr_hands[1].curl[4], 0.25f * 115.0f, 1e-3f);
    EXPECT_NEAR(glm::length(glm::vec3(app.scene.WorldMatrix(app.xr_play.vr_state.hands[1])[3])), 0.0f, 1e-5f);
    app.xr.State().session = XR_NULL_HANDLE;
}

// The body's first half on its own: nothing without a tracked head; with one, the hand records
// and the hands' entities from the grips, the entity where the record says.
TEST_F(VrSteps, TheFirstHalfNeedsAHeadAndPlacesEachHandsEntityOnItsRecord) {
    app.xr.State().head.valid = false;
    app.camera.position = glm::vec3(5.0f, 6.0f, 7.0f);
    float lift = -1.0f;
    EXPECT_FALSE(app.xr_play.PlaceVrRig(lift));
    EXPECT_EQ(app.camera.position, glm::vec3(5.0f, 6.0f, 7.0f));
    EXPECT_FALSE(app.context.vr_head_valid);

    SetPose(app.xr.State().head, {0.0f, 1.7f, 0.0f});
    app.xr.State().session = reinterpret_cast<XrSession>(uintptr_t(1));
    GlRendererActive = false;  // the hands' meshes stay on the CPU
    app.xr_play.CreateVrHands();
    const glm::quat turned = glm::angleAxis(glm::radians(40.0f), glm::vec3(0, 1, 0));
    SetPose(Hand(false).grip, {-0.2f, 1.1f, -0.3f});
    SetPose(Hand(true).grip, {0.2f, 1.2f, -0.4f}, turned);
    ASSERT_TRUE(app.xr_play.PlaceVrRig(lift));
    app.xr_play.UpdateVrHandRecords(lift);
    EXPECT_TRUE(app.context.vr_head_valid);
    for (int hand = 0; hand < 2; ++hand) {
        const GameContext::VrHandState& r = app.context.vr_hands[hand];
        ASSERT_TRUE(r.active) << hand;
        const glm::mat4 world = app.scene.WorldMatrix(app.xr_play.vr_state.hands[hand]);
        EXPECT_LT(glm::length(glm::vec3(world[3]) - r.position), 1e-4f) << hand;
        EXPECT_LT(glm::length(glm::normalize(glm::mat3(world) * glm::vec3(0, 0, -1)) - r.forward), 1e-4f) << hand;
    }
    // The right hand's record turned 40 degrees from the left's about the vertical.
    const float between = glm::degrees(std::acos(glm::dot(app.context.vr_hands[0].forward, app.context.vr_hands[1].forward)));
    EXPECT_NEAR(between, 40.0f, 0.01f);
    app.xr.State().session = XR_NULL_HANDLE;
}

} // namespace
} // namespace kx
