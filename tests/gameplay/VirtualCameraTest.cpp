// One virtual camera's evaluation: the orbit against walls, the composer's zones, the dolly round
// a loop, group framing, the first-person camera and confinement, and the helpers they share.
#include "gameplay/VirtualCamera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "../scene/BoxEntity.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/Cameras.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// Drives one virtual camera through steps of 0.1 s and checks the pose it lands on. The fixture
// holds the scene, the main camera and the aspect; a test places targets, sets up a camera and
// calls Run, which passes all of these to Evaluate. The camera carries its pose and path position
// from step to step, so the order of moves and runs within a test matters. The last test checks
// the damping, zone and angle helpers without a scene.
constexpr float kDt = 0.1f;

class Evaluate : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
    entt::entity Target(glm::vec3 at, glm::quat turn = glm::quat(1, 0, 0, 0)) {
        Transform t;
        t.position = at;
        t.rotation = turn;
        const entt::entity e = scene.CreateEntity("Target", t);
        scene.UpdateWorldTransforms();
        return e;
    }
    // The camera isn't told of the move, so the next Run sees it as motion within one step: 1 m
    // reads as 10 m/s.
    void Move(entt::entity e, glm::vec3 at) {
        scene.registry.get<Transform>(e).position = at;
        scene.UpdateWorldTransforms();
    }
    void Run(VirtualCamera& c, const PhysicsWorld* physics = nullptr, float yaw = -90.0f, float pitch = 0.0f) {
        c.Evaluate(scene, physics, main, kDt, aspect, yaw, pitch);
    }

    Scene scene;
    Camera main;
    float aspect = 1.0f;
};

TEST_F(Evaluate, AnOrbitStopsShortOfAWallNeverNearerThanItsFloorAndBacksOutAtThreeMetresASecond) {
    // The player looks along -Z; the boom reaches back along +Z from the pivot 1.55 m up.
    test::AddBoxEntity(scene, "Wall", {0, 1.5f, 2.25f}, {5, 1.5f, 0.25f}, BodyMotion::Static);
    // Its near face is at z = 0.55 - 0.25 = 0.3; less the radius 0.25 that would leave 0.05 m,
    // under the floor of 0.3. It stands 20 m aside, beyond the first wall's end at x = 5, so one
    // boom never meets both.
    test::AddBoxEntity(scene, "Close", {20, 1.5f, 0.55f}, {2, 1.5f, 0.25f}, BodyMotion::Static);
    scene.UpdateWorldTransforms();
    PhysicsWorld physics;
    physics.BuildLevel(scene);
    VirtualCamera c;
    c.shoulder = 0.0f;
    c.aim = CameraAim::Keep;
    c.follow = Target({0, 0, 0});
    Run(c, &physics);
    EXPECT_NEAR(c.cur_distance, 1.75f, 1e-3f) << "the wall at 2.0 less the radius 0.25";
    EXPECT_NEAR(c.cur_position.z, 1.75f, 1e-3f);
    EXPECT_NEAR(c.cur_position.y, 1.55f, 1e-4f);
    EXPECT_NEAR(c.cur_yaw, -90.0f, 1e-4f);

    // The wall gone: out at 3 m/s, never past the boom's 3.5 m.
    std::vector<float> out;
    // Each step adds 3 m/s x 0.1 s = 0.3 m: 1.75 becomes 2.05 on the first and 3.25 on the fifth;
    // the sixth would reach 3.55 and is held at 3.5.
    for (int i = 0; i < 8; ++i) {
        Run(c, nullptr);
        out.push_back(c.cur_distance);
    }
    EXPECT_NEAR(out[0], 2.05f, 1e-4f);
    EXPECT_NEAR(out[4], 3.25f, 1e-4f);
    EXPECT_NEAR(out[7], 3.5f, 1e-4f);

    // A wall 0.3 m behind the pivot: no nearer than 0.3.
    Move(c.follow, {20, 0, 0});
    // One step takes the boom from 3.5 m to 0.3 m: the way in isn't limited in speed as the way
    // out is, or the camera would spend steps behind the wall.
    Run(c, &physics);
    EXPECT_NEAR(c.cur_distance, 0.3f, 1e-4f);
    // The pitch is the player's within the camera's limits.
    Run(c, nullptr, -90.0f, 85.0f);
    EXPECT_FLOAT_EQ(c.cur_pitch, 70.0f);
}

TEST_F(Evaluate, AComposerHoldsInsideTheDeadZoneEasesInTheSoftZoneAndSnapsToItsEdgeBeyond) {
    // A fixed camera at the origin, aspect 1 and 60 degrees: the zones are 3 and 18 degrees of yaw.
    main.fov = 60.0f;
    VirtualCamera c;
    c.body = CameraBody::Fixed;
    c.aim = CameraAim::Composer;
    c.pivot_height = 0.0f;   // aim at the target itself
    const auto at = [](float yaw_degrees) {
        const float y = glm::radians(yaw_degrees);
        return 10.0f * glm::vec3(std::cos(y), 0.0f, std::sin(y));
    };
    c.look_at = Target(at(-90.0f));
    Run(c);
    ASSERT_NEAR(c.cur_yaw, -90.0f, 1e-3f);
    const float k = 1.0f - std::exp(-kDt / 0.5f);
    // 2 degrees lies in the dead zone, so nothing moves. At 10 the 7 degrees beyond it are eased
    // by k = 0.181, about 1.27. At 40 the view first jumps 22 to bring the target to the soft
    // zone's edge at 18, then eases the 15 still outside the dead zone: about 24.7 in all.
    const struct {
        float target;   // degrees off the view
        float turn;
    } cases[] = {{2.0f, 0.0f}, {10.0f, 7.0f * k}, {40.0f, 22.0f + 15.0f * k}, {-40.0f, -22.0f - 15.0f * k}};
    for (const auto& cs : cases) {
        c.cur_yaw = -90.0f;
        Move(c.look_at, at(-90.0f + cs.target));
        Run(c);
        EXPECT_NEAR(c.cur_yaw + 90.0f, cs.turn, 1e-3f) << cs.target;
        EXPECT_LE(std::fabs(cs.target - (c.cur_yaw + 90.0f)), 18.0f + 1e-3f);
    }
}

TEST_F(Evaluate, ALoopedDollyCrossesTheSeamForward) {
    VirtualCamera c;
    c.body = CameraBody::Dolly;
    c.aim = CameraAim::Keep;
    c.loop = true;
    for (int i = 0; i < 8; ++i) {
        const float a = glm::two_pi<float>() * static_cast<float>(i) / 8.0f;
        c.path.push_back(10.0f * glm::vec3(std::cos(a), 0.0f, std::sin(a)));
    }
    c.follow = Target(1.3f * PathPoint(c.path, 0.98f, true));
    Run(c);
    const float cold = c.path_position;
    EXPECT_NEAR(cold, 0.98f, 5e-3f) << "cold: the nearest point at once";
    // From 0.98 to 0.02 is 0.04 forward across the seam but 0.96 backward. The damped step takes
    // the short way and covers just part of it, so the position stays under 1.
    Move(c.follow, 1.3f * PathPoint(c.path, 0.02f, true));
    Run(c);
    EXPECT_GT(c.path_position, cold + 0.005f) << "forward, not back through 0.5";
    EXPECT_LT(c.path_position, 1.0f);
    c.damping = 0.0f;
    Run(c);
    EXPECT_NEAR(c.path_position, 0.02f, 5e-3f);
    EXPECT_NEAR(glm::length(c.cur_position - PathPoint(c.path, c.path_position, true)), 0.0f, 1e-4f);
    // Without auto dolly the position runs at its speed and wraps.
    c.auto_dolly = false;
    c.path_speed = 0.5f;
    c.path_position = 0.98f;
    // 0.98 + 0.5 x 0.1 = 1.03, which wraps to 0.03; the speed is in whole paths per second, not
    // metres.
    Run(c);
    EXPECT_NEAR(c.path_position, 0.03f, 1e-4f);
}

TEST_F(Evaluate, APathPointRunsThroughItsPointsClampedOrWrapped) {
    const std::vector<glm::vec3> none, one{{1, 2, 3}}, line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    EXPECT_EQ(PathPoint(none, 0.5f, false), glm::vec3(0.0f));
    EXPECT_EQ(PathPoint(one, 0.5f, true), glm::vec3(1, 2, 3));
    EXPECT_NEAR(PathPoint(line, 0.5f, false).x, 1.0f, 1e-6f);
    EXPECT_NEAR(PathPoint(line, 1.5f, false).x, 2.0f, 1e-6f);
    // 0.25 of two segments is halfway along the first. The cubic through 0, 0, 1, 2 gives 0.5 x
    // (0.5 + 0.5 - 0.125) = 0.4375 there, not the 0.5 of a straight blend.
    EXPECT_NEAR(PathPoint(line, 0.25f, false).x, 0.4375f, 1e-6f) << "the end point doubled in the first segment";
    EXPECT_NEAR(glm::length(PathPoint(line, 1.0f, true) - PathPoint(line, 0.0f, true)), 0.0f, 1e-6f);
}

TEST_F(Evaluate, AGroupOfOneIsFramedFromItsPaddedDistanceAndANarrowViewStaysFinite) {
    aspect = 16.0f / 9.0f;
    main.fov = 60.0f;
    VirtualCamera c;
    c.body = CameraBody::Group;
    c.aim = CameraAim::Keep;
    c.angles = glm::vec3(0.0f, -90.0f, 0.0f);
    c.group = {Target({0, 0, 0})};
    Run(c);
    const glm::vec3 centre(0.0f, 0.6f * 1.55f, 0.0f);
    // The padded radius 0.75 x 1.25 = 0.9375 over the sine of half the 60 degree view, 0.5, gives
    // 1.875 m.
    EXPECT_NEAR(glm::length(c.cur_position - centre), 0.75f * 1.25f / 0.5f, 1e-3f);
    EXPECT_NEAR(c.cur_position.z, 1.875f, 1e-3f) << "behind, along the angles";
    // A view of no width frames as if it were a degree wide.
    main.fov = 0.0f;
    // A cold camera takes its new place at once; damped from 1.875 m, one step would fall short of
    // the roughly 107 m expected.
    c.MakeCold();
    Run(c);
    EXPECT_TRUE(std::isfinite(c.cur_position.z));
    EXPECT_NEAR(c.cur_position.z, 0.9375f / std::sin(glm::radians(0.5f)), 1e-1f);
    // Members that are gone are left out; none at all keeps the pose.
    scene.registry.destroy(c.group[0]);
    const glm::vec3 kept = c.cur_position;
    Run(c);
    EXPECT_EQ(c.cur_position, kept);
}

TEST_F(Evaluate, AFirstPersonCameraLooksAlongItsTargetsMinusZ) {
    VirtualCamera c;
    c.body = CameraBody::FirstPerson;
    c.aim = CameraAim::Keep;
    c.offset = glm::vec3(0.0f, 1.6f, 0.0f);
    c.follow = Target({5, 0, 5}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
    Run(c);
    EXPECT_NEAR(c.cur_position.x, 5.0f, 1e-4f);
    EXPECT_NEAR(c.cur_position.y, 1.6f, 1e-4f);
    EXPECT_NEAR(std::remainder(c.cur_yaw - 180.0f, 360.0f), 0.0f, 1e-3f) << "-Z turned a quarter about up is -X";
    EXPECT_NEAR(c.cur_pitch, 0.0f, 1e-4f);
}

TEST_F(Evaluate, AConfinedCameraNeverLeavesItsBox) {
    VirtualCamera c;
    c.body = CameraBody::Fixed;
    c.position = glm::vec3(100.0f, -3.0f, 0.5f);
    c.confine = true;
    c.confine_min = glm::vec3(-1.0f);
    c.confine_max = glm::vec3(1.0f);
    Run(c);
    EXPECT_EQ(c.cur_position, glm::vec3(1.0f, -1.0f, 0.5f));
}

TEST_F(Evaluate, AMissingTargetKeepsTheLastPoseAndATeleportIsNoSpeed) {
    VirtualCamera c;
    c.aim = CameraAim::Keep;
    c.follow = Target({0, 0, 0});
    c.look_ahead_smoothing = 0.0f;
    Run(c);
    Move(c.follow, {1, 0, 0});
    Run(c);
    EXPECT_NEAR(glm::length(c.target_velocity), 10.0f, 1e-3f);
    Move(c.follow, {100, 0, 0});
    Run(c);
    // 99 m in one step would be 990 m/s; such a jump gives zero instead, so look-ahead doesn't
    // fling the view.
    EXPECT_EQ(c.target_velocity, glm::vec3(0.0f));
    const glm::vec3 kept = c.cur_position;
    scene.registry.destroy(c.follow);
    Run(c);
    EXPECT_EQ(c.cur_position, kept);
}

TEST(CameraHelpers, DampingZonesAndAngles) {
    EXPECT_EQ(DampFactor(0.1f, 0.0f), 1.0f);
    EXPECT_NEAR(DampFactor(0.5f, 0.5f), 1.0f - std::exp(-1.0f), 1e-6f);
    EXPECT_EQ(DampFactor(-1.0f, 0.5f), 0.0f);
    EXPECT_EQ(ZoneDamp(0.05f, 0.1f, 0.5f, 0.1f, 0.5f), 0.0f);
    // With no damping the whole excess goes at once, but just to the dead zone's edge: -0.3 moves
    // by -0.2.
    EXPECT_NEAR(ZoneDamp(-0.3f, 0.1f, 0.5f, 0.1f, 0.0f), -0.2f, 1e-6f);
    // Damping this long eases by almost nothing, so what remains is the jump to the soft zone's
    // edge: 1.0 - 0.5.
    EXPECT_NEAR(ZoneDamp(1.0f, 0.1f, 0.5f, 0.1f, 1e9f), 0.5f, 1e-6f);
    const glm::vec2 down = DirectionToAngles(glm::vec3(0, 0, 0));
    EXPECT_NEAR(down.y, -90.0f, 1e-4f) << "no direction counts as -Z";
    const glm::vec3 d = AnglesToDirection(30.0f, 45.0f);
    const glm::vec2 back = DirectionToAngles(d);
    EXPECT_NEAR(back.x, 30.0f, 1e-4f);
    EXPECT_NEAR(back.y, 45.0f, 1e-4f);
}

} // namespace
} // namespace kx
