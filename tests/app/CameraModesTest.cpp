// The application's camera modes: the player's state word, the hard-landing shake, level cameras
// joining the rig, the cut when the rig's view jumps, the player's own view back before input,
// and the camera steps of the frame (kick recovery, anchor, attachments).
#include <gtest/gtest.h>

#include <memory>

#include "app/Application.h"
#include "app/CameraSteps.h"
#include "render_data/RenderFlags.h"

using namespace kx;

namespace {

// Runs the camera code without the main loop: small functions are called directly, and the rest
// works on an application whose scene, camera and rig are wired up by hand. The tests follow the
// camera through a frame: the rig takes the view over, a jump is marked as a cut, and the player's
// own pose returns before input. The order of calls matters, because several steps store a value
// that the next call compares against.
TEST(CameraModes, ThePlayersStateWord) {
    const struct {
        bool vehicle, horse, aiming, flying;
        const char* word;
    } cases[] = {
        {true, true, true, true, "riding"},   {true, false, true, false, "driving"}, {false, false, true, true, "aiming"},
        {false, false, false, true, "flying"}, {false, false, false, false, "on_foot"},
    };
    // The first matching state wins, in the order of the rows: with all four flags set the word is
    // "riding", even though the vehicle flag is set too.
    for (const auto& c : cases) EXPECT_STREQ(PlayerCameraState(c.vehicle, c.horse, c.aiming, c.flying), c.word);
}

TEST(CameraModes, AHardLandingShakesOnlyWhileTheRigHoldsCameras) {
    const struct {
        float fall;
        bool cameras;
        size_t impulses;
        float strength;
    } cases[] = {
        {10.0f, true, 1, 0.7f}, {16.0f, true, 1, 1.2f}, {5.0f, true, 0, 0.0f}, {10.0f, false, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fall);
        // A new rig for each case, so that impulses do not add up across the table.
        CameraRig rig;
        if (c.cameras) rig.Add(VirtualCamera{});
        float fall_speed = 0.0f;
        // Two steps in the air, at half and then full speed. The function has to keep the speed
        // itself, because the landing step below passes 0 and the strength can come only from what
        // was remembered.
        EXPECT_FALSE(TrackLandingShake(rig, fall_speed, false, c.fall * 0.5f));
        EXPECT_FALSE(TrackLandingShake(rig, fall_speed, false, c.fall));
        EXPECT_EQ(fall_speed, c.cameras ? c.fall : 0.0f) << "kept only while the rig holds a camera";
        EXPECT_EQ(TrackLandingShake(rig, fall_speed, true, 0.0f), c.impulses == 1);
        // Fatal on failure, since the checks below index the first impulse.
        ASSERT_EQ(rig.impulses.size(), c.impulses);
        // Cleared by the landing, so standing on the ground does not shake the view again.
        EXPECT_EQ(fall_speed, 0.0f);
        if (c.impulses) {
            EXPECT_FLOAT_EQ(rig.impulses[0].strength, c.strength);
            EXPECT_EQ(rig.impulses[0].radius, 20.0f);
            EXPECT_FLOAT_EQ(rig.impulses[0].duration, 0.35f);
            EXPECT_FALSE(rig.impulses[0].positional);
        }
    }
}

// Provides an application that never enters Run. The context's links are normally null at this
// point, so SetUp points the ones these tests need at the application's own members, which live as
// long as the fixture.
class CameraModeFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the renderer's OpenGL path off, as there is no context here.
        GlRendererActive = false;
        app.run.headless = true;
        app.window.InitHeadless(64, 64);
        app.context.scene = &app.scene;
        app.context.camera = &app.camera;
        app.context.camera_rig = &app.camera_rig;
    }
    // A fixed level camera at `at` looking along -Z.
    entt::entity LevelCamera(const glm::vec3& at, const std::string& follow = "") {
        const entt::entity e = app.scene.CreateEntity("Cam");
        VirtualCameraSource source;
        // A fixed body with a kept aim leaves the pose exactly as given, which lets the tests
        // compare positions for equality.
        source.camera.body = CameraBody::Fixed;
        source.camera.aim = CameraAim::Keep;
        source.camera.position = at;
        source.camera.angles = glm::vec3(0.0f, -90.0f, 0.0f);
        source.follow_name = follow;
        app.scene.registry.emplace<VirtualCameraSource>(e, source);
        return e;
    }
    Application app;
};

TEST_F(CameraModeFrames, LevelCamerasJoinOnceFollowThePlayerAndTheViewComesBackBeforeInput) {
    app.context.player_entity = app.scene.CreateEntity("Player");
    const entt::entity cam = LevelCamera({0.0f, 2.0f, 5.0f}, "Nobody");
    app.camera.position = glm::vec3(0.0f, 1.6f, 0.0f);
    app.camera.yaw = 10.0f;
    app.camera.pitch = 5.0f;
    app.run.previous_view_valid = false;
    // Without a blend the rig's view arrives in the first update; an eased one would still be on
    // its way when the position is checked.
    app.camera_rig.default_blend.style = "cut";

    EXPECT_TRUE(app.camera_modes.UpdateCamera(1.0f / 60.0f)) << "5 m from the eyes: away";
    ASSERT_EQ(app.camera_rig.entries.size(), 1u);
    // The id matches the rig's starting next_id of 1 and is written back into the component.
    EXPECT_EQ(app.scene.registry.get<VirtualCameraSource>(cam).rig_id, 1);
    EXPECT_EQ(app.camera_rig.entries[0].follow, app.context.player_entity) << "a name of nobody follows the player";
    EXPECT_EQ(app.camera_rig.entries[0].name, "Cam");
    EXPECT_EQ(app.camera.position, glm::vec3(0.0f, 2.0f, 5.0f));
    // Before the next input the player's own pose comes back, and a change since stays.
    app.camera.yaw += 3.0f;
    // Only the change made since the rig took over is carried across: the player's yaw of 10 plus
    // the 3 added gives 13, and the pitch returns to 5.
    app.camera_modes.ApplyCameraCorrection();
    EXPECT_EQ(app.camera.position, glm::vec3(0.0f, 1.6f, 0.0f));
    EXPECT_FLOAT_EQ(app.camera.yaw, 13.0f);
    EXPECT_FLOAT_EQ(app.camera.pitch, 5.0f);
    app.camera.yaw = 40.0f;
    app.camera_modes.ApplyCameraCorrection();
    EXPECT_EQ(app.camera.yaw, 40.0f) << "applied once";
    app.camera_modes.UpdateCamera(1.0f / 60.0f);
    EXPECT_EQ(app.camera_rig.entries.size(), 1u) << "registered once";
}

TEST_F(CameraModeFrames, AViewThatJumpsMoreThanHalfAMetreIsACut) {
    // One step on either side of the half-metre limit.
    for (const float step : {0.4f, 0.6f}) {
        SCOPED_TRACE(step);
        // Both passes share one application, so the camera from the first has to go.
        app.camera_rig.Clear();
        app.camera_rig.default_blend.style = "cut";
        app.camera_rig.Add([] {
            VirtualCamera c;
            c.body = CameraBody::Fixed;
            c.aim = CameraAim::Keep;
            c.position = glm::vec3(0.0f, 2.0f, 5.0f);
            return c;
        }());
        app.camera_modes.UpdateCamera(0.1f);
        // Set by hand, as no frame loop runs here to remember the last view.
        app.run.previous_view_position = app.camera.position;
        app.run.previous_view_valid = true;
        // Cleared so that the check sees only what the second update decides.
        app.camera.cut = false;
        app.camera_rig.entries[0].position.x += step;
        app.camera_modes.UpdateCamera(0.1f);
        EXPECT_EQ(app.camera.cut, step > 0.5f);
    }
}

TEST_F(CameraModeFrames, KickRecoveryAnchorAndAttachmentsActOnTheCamera) {
    app.context.kick_pitch_total = 6.0f;
    app.context.kick_yaw_total = -2.0f;
    app.camera.pitch = 10.0f;
    app.camera.yaw = 0.0f;
    // This step takes back half of the kick: 3 of the 6 degrees of pitch, so 10 becomes 7, and -1
    // of the -2 of yaw, so 0 becomes 1.
    RecoverCameraKick(app, 0.05f);
    EXPECT_FLOAT_EQ(app.camera.pitch, 7.0f);
    EXPECT_FLOAT_EQ(app.camera.yaw, 1.0f);
    EXPECT_FLOAT_EQ(app.context.kick_pitch_total, 3.0f);
    // Far more time than is needed. The recovery must stop at zero and not overshoot, leaving the
    // pitch at 10 - 6 = 4.
    for (int i = 0; i < 10; ++i) RecoverCameraKick(app, 1.0f);
    EXPECT_EQ(app.context.kick_pitch_total, 0.0f);
    EXPECT_FLOAT_EQ(app.camera.pitch, 4.0f) << "the whole recovery, unclamped";

    const entt::entity anchor = app.scene.CreateEntity("Anchor");
    app.scene.UpdateWorldTransforms();
    app.context.camera_anchor = anchor;
    app.context.camera_anchor_position = glm::vec3(0.0f);
    app.scene.registry.get<Transform>(anchor).position = glm::vec3(1.0f, 0.0f, 0.0f);
    // The anchor's movement is read from world transforms, so the new local position counts only
    // after this update.
    app.scene.UpdateWorldTransforms();
    app.camera.position = glm::vec3(0.0f);
    ApplyCameraAnchor(app);
    // The first call moves the camera by 1 and stores the anchor's new position, so the second
    // finds no movement.
    ApplyCameraAnchor(app);
    EXPECT_EQ(app.camera.position, glm::vec3(1.0f, 0.0f, 0.0f)) << "once";

    const entt::entity held = app.scene.CreateEntity("Held");
    const entt::entity gone = app.scene.CreateEntity("Gone");
    // The entity destroyed below comes first, so dropping it must not make the loop skip the one
    // behind it.
    app.context.camera_attachments = {{gone, glm::vec3(0.0f), glm::quat(1, 0, 0, 0)},
                                      {held, glm::vec3(0.0f, 0.0f, -2.0f), glm::quat(1, 0, 0, 0)}};
    app.scene.registry.destroy(gone);
    app.camera.yaw = -90.0f;
    app.camera.pitch = 0.0f;
    // The camera is at x = 1, so an offset of -2 along its own z puts the entity at (1, 0, -2).
    PlaceCameraAttachments(app);
    ASSERT_EQ(app.context.camera_attachments.size(), 1u);
    const glm::vec3 at(app.scene.WorldMatrix(held)[3]);
    EXPECT_NEAR(at.x, 1.0f, 1e-4f);
    EXPECT_NEAR(at.z, -2.0f, 1e-4f) << "two metres ahead of a camera looking along -Z";

    // A mount places the camera by the entity, the offset in script axes; a gone one is dropped.
    const entt::entity cart = app.scene.CreateEntity("Cart");
    app.scene.registry.get<Transform>(cart).position = glm::vec3(2.0f, 0.0f, 0.0f);
    app.scene.UpdateWorldTransforms();
    app.context.camera_mount.entity = cart;
    app.context.camera_mount.offset = glm::vec3(0.0f, 0.0f, 1.0f);
    app.camera_modes.UpdateMountedCamera(0.1f);
    // Script axes have z up, so the offset (0, 0, 1) raises the camera one unit in world y, from
    // (2, 0, 0) to (2, 1, 0).
    EXPECT_NEAR(glm::length(app.camera.position - glm::vec3(2.0f, 1.0f, 0.0f)), 0.0f, 1e-4f);
    EXPECT_NEAR(app.camera.yaw, -90.0f, 1e-3f) << "looking along the entity's -Z";
    app.scene.registry.destroy(cart);
    app.camera_modes.UpdateMountedCamera(0.1f);
    EXPECT_EQ(app.context.camera_mount.entity, entt::entity{entt::null});
}

} // namespace
