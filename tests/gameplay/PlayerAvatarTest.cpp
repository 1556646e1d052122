// The player avatar: the locomotion clip a body plays at a speed, a body's clip set from a clip
// map, and the frame's input turned into the movement intent and the camera's place.
#include "gameplay/PlayerAvatar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../scene/BoxEntity.h"
#include "input/InputMap.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace kx {
namespace {

constexpr float kFrame = 1.0f / 60.0f;

BodyClips AllClips() {
    BodyClips c;
    c.idle = "idle";
    c.walk = "walk";
    c.run = "run";
    c.sprint = "sprint";
    c.jump = "jump";
    return c;
}

TEST(PickLocomotionClip, PicksTheClipAndRateThatFitTheSpeed) {
    const BodyClips all = AllClips();
    BodyClips crouching = AllClips();
    crouching.crouch = "crouch";
    crouching.crouch_walk = "crouch_walk";
    BodyClips no_jump = AllClips();
    no_jump.jump.clear();
    BodyClips default_body = AllClips();   // the default bodies' clip speeds
    default_body.walk_speed = 3.5f;
    default_body.run_speed = 5.5f;
    default_body.sprint_speed = 8.0f;
    const struct Case {
        const char* name;
        float speed;
        bool airborne, crouched;
        const BodyClips& clips;
        const char* clip;
        float rate;
    } cases[] = {
        // Below the run threshold (6.25) the walk clip would play at 3.33: the run fits better.
        {"a speed of 5 runs at rate 1", 5.0f, false, false, all, "run", 1.0f},
        {"just below the sprint threshold of 6.32", 6.3f, false, false, all, "run", 1.26f},
        {"just above it", 6.33f, false, false, all, "sprint", 0.8f},
        {"airborne without a jump clip", 3.0f, true, false, no_jump, "", 0.4f},
        {"airborne", 3.0f, true, false, all, "jump", 1.0f},
        {"crouched at 0.2 with a crouch walk", 0.2f, false, true, crouching, "crouch", 1.0f},
        {"crouched at 0.2 without one", 0.2f, false, true, all, "idle", 1.0f},
        {"crouched walking", 2.2f, false, true, crouching, "crouch_walk", 1.4667f},
        {"standing", 0.3f, false, false, all, "idle", 1.0f},
        {"slow walk", 1.5f, false, false, all, "walk", 1.0f},
        {"the default body at the walk speed", 4.5f, false, false, default_body, "walk", 1.2857f},
        {"the default body at the sprint speed", 8.0f, false, false, default_body, "sprint", 1.0f},
        {"a speed that isn't finite stands", std::numeric_limits<float>::quiet_NaN(), false, false, all, "idle", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocomotionChoice pick = PickLocomotionClip(c.speed, c.airborne, c.clips, c.crouched, 4.5f, 8.0f);
        EXPECT_EQ(pick.clip, c.clip);
        EXPECT_NEAR(pick.rate, c.rate, 1e-3f);
    }
}

TEST(FindPlayerClips, TakesTheMapsClipsThenThePlayersOwnThenFallsBack) {
    const std::set<std::string> default_body{"player_idle", "player_walk", "player_run", "player_sprint",
                                             "player_jump"};
    const auto has = [](const std::set<std::string>& names) {
        return [&names](const std::string& name) { return names.count(name) != 0; };
    };

    // The player's own clip names, the body's speeds, sprint 1.6 times the run speed when none.
    BodyClips c = FindPlayerClips({}, has(default_body), 3.5f, 5.5f, 0.0f);
    EXPECT_EQ(c.idle, "player_idle");
    EXPECT_EQ(c.sprint, "player_sprint");
    EXPECT_TRUE(c.crouch.empty());
    EXPECT_FLOAT_EQ(c.walk_speed, 3.5f);
    EXPECT_FLOAT_EQ(c.sprint_speed, 8.8f);

    // A walk clip the body lacks lands in the missing list; "player_walk" stands in.
    BodyClipMap map;
    map.clips["walk"] = "Stroll";
    map.speeds["run"] = 0.1f;
    map.sprint_from = -3.0f;
    std::vector<std::string> missing;
    c = FindPlayerClips(map, has(default_body), 3.5f, 5.5f, 8.0f, &missing);
    EXPECT_EQ(c.walk, "player_walk");
    EXPECT_EQ(missing, std::vector<std::string>{"Stroll"});
    EXPECT_FLOAT_EQ(c.run_speed, 0.3f);
    EXPECT_FLOAT_EQ(c.sprint_from, 0.0f);

    // Only an idle clip: idle, walk and run all hold it; the speeds stay as given.
    const std::set<std::string> only_idle{"Breathe"};
    map = {};
    map.clips["idle"] = "Breathe";
    c = FindPlayerClips(map, has(only_idle), 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(c.idle, "Breathe");
    EXPECT_EQ(c.walk, "Breathe");
    EXPECT_EQ(c.run, "Breathe");
    EXPECT_FLOAT_EQ(c.walk_speed, 1.0f);
    EXPECT_FLOAT_EQ(c.run_speed, 2.0f);
    EXPECT_FLOAT_EQ(c.sprint_speed, 3.0f);

    // A run clip alone serves the walk at its speed; a crouch walk brings the idle as crouch.
    const std::set<std::string> run_and_crouch{"player_run", "player_crouch_walk"};
    c = FindPlayerClips({}, has(run_and_crouch), 1.0f, 2.0f, 0.0f);
    EXPECT_EQ(c.walk, "player_run");
    EXPECT_FLOAT_EQ(c.walk_speed, 2.0f);
    EXPECT_EQ(c.idle, "player_run");
    EXPECT_EQ(c.crouch, "player_run");
}

// The avatar with an input map fed by the VR action slots and the injected pad, no window.
class Avatar : public ::testing::Test {
protected:
    void Frame(std::initializer_list<int32_t> held = {}) {
        input.vr_actions.fill(false);
        for (int32_t a : held) input.vr_actions[static_cast<size_t>(a)] = true;
        input.Update(nullptr, kFrame);
    }
    MoveIntent Take(std::optional<glm::vec2> move = {}, bool sprint = false) {
        return avatar.TakeInput(input, camera, kFrame, move, sprint);
    }

    InputMap input;
    Camera camera;
    PlayerAvatar avatar;
};

TEST_F(Avatar, TheLookTurnsTheCameraAndThePitchStaysWithin89) {
    camera.yaw = -90.0f;
    input.look_offset = glm::vec2(10.0f, -100000.0f);
    Frame();
    Take();
    EXPECT_FLOAT_EQ(camera.yaw, -80.0f);
    EXPECT_FLOAT_EQ(camera.pitch, 89.0f);
    input.look_offset = glm::vec2(0.0f, 100000.0f);
    Take();
    EXPECT_FLOAT_EQ(camera.pitch, -89.0f);
}

TEST_F(Avatar, TheGamepadsSticksWalkAndTurnTheView) {
    camera.yaw = -90.0f;   // looking along -z
    input.injected_pad.active = true;
    input.injected_pad.sticks = {0.0f, -1.0f, 1.0f, 0.0f};   // left stick forward, right stick right
    Frame();
    const MoveIntent intent = Take();
    const float yaw = -90.0f + input.stick_sensitivity * kFrame;
    EXPECT_NEAR(camera.yaw, yaw, 1e-3f);
    // The view turns first: the walk follows the new heading.
    const glm::vec3 heading(std::cos(glm::radians(yaw)), 0.0f, std::sin(glm::radians(yaw)));
    EXPECT_NEAR(glm::distance(intent.desired_velocity, avatar.walk_speed * heading), 0.0f, 1e-3f);
}

TEST_F(Avatar, WalkingSprintsCrouchesWadesAndJumpsOnlyStanding) {
    camera.yaw = 0.0f;   // along +x; right is +z
    Frame({kActionForward, kActionSprint});
    MoveIntent intent = Take();
    EXPECT_NEAR(intent.desired_velocity.x, 8.0f, 1e-4f);
    EXPECT_FALSE(intent.free_move);

    // A script's move replaces the input's, at most length 1; one that isn't finite is no move.
    intent = Take(glm::vec2(100.0f, 100.0f), false);
    EXPECT_NEAR(glm::length(intent.desired_velocity), avatar.walk_speed, 1e-3f);
    intent = Take(glm::vec2(std::numeric_limits<float>::quiet_NaN(), 1.0f), true);
    EXPECT_EQ(intent.desired_velocity, glm::vec3(0.0f));

    // Wading in flowing water pushes along the flow.
    avatar.water_depth = 0.55f;
    avatar.water_flow = glm::vec3(0.0f, 0.0f, 2.0f);
    intent = Take(glm::vec2(0.0f, 0.0f));
    EXPECT_NEAR(intent.desired_velocity.z, 0.3f * 2.0f, 1e-4f);
    avatar.water_depth = -1.0f;

    Frame({kActionJump});
    EXPECT_TRUE(Take().jump);
    Frame();
    Frame({kActionJump, kActionCrouch});
    avatar.crouched = true;
    intent = Take();
    EXPECT_FALSE(intent.jump);
    EXPECT_TRUE(avatar.crouch_wanted);
}

TEST_F(Avatar, TheEyesLowerIntoACrouchAtFourMetresASecond) {
    avatar.eye_height = 1.65f;
    avatar.crouch_eye_height = 1.0f;
    avatar.crouched = true;
    Frame();
    for (int i = 0; i < 6; ++i) Take();
    EXPECT_NEAR(avatar.crouch_offset, 6.0f * 4.0f * kFrame, 1e-4f);
    for (int i = 0; i < 60; ++i) Take();
    EXPECT_NEAR(avatar.crouch_offset, 0.65f, 1e-5f);
    avatar.crouched = false;
    for (int i = 0; i < 60; ++i) Take();
    EXPECT_FLOAT_EQ(avatar.crouch_offset, 0.0f);
}

TEST_F(Avatar, SwimmingStartsAbove12AndStopsBelow09NeverInFlight) {
    const struct {
        float depth;
        bool in_flight;
        bool swimming;
    } steps[] = {{1.0f, false, false}, {1.21f, false, true}, {1.0f, false, true}, {0.91f, false, true},
                 {0.89f, false, false}, {1.1f, false, false}, {1.5f, true, false}};
    Frame();
    for (const auto& s : steps) {
        avatar.water_depth = s.depth;
        avatar.in_flight = s.in_flight;
        avatar.flight_allowed = s.in_flight;
        const MoveIntent intent = Take();
        EXPECT_EQ(avatar.swimming, s.swimming) << s.depth;
        EXPECT_TRUE(intent.free_move == (s.swimming || s.in_flight)) << s.depth;
    }
    // A swimmer at rest floats toward 1.45 m deep.
    avatar.in_flight = avatar.flight_allowed = false;
    avatar.water_depth = 2.0f;
    EXPECT_NEAR(Take().desired_velocity.y, 1.375f, 1e-4f);
}

TEST_F(Avatar, TheFlyActionSwitchesTheFreeFlyCameraOrFlight) {
    camera.yaw = -90.0f;
    Frame({kActionFly});
    Take();
    EXPECT_TRUE(avatar.free_fly);
    // The free fly camera moves the camera; the intent stays at rest.
    Frame({kActionForward});
    const glm::vec3 before = camera.position;
    const MoveIntent intent = Take();
    EXPECT_EQ(intent.desired_velocity, glm::vec3(0.0f));
    EXPECT_NEAR(camera.position.z - before.z, -avatar.free_fly_speed * kFrame, 1e-4f);

    // With flight allowed the fly action switches flight and ends the free fly camera.
    avatar.flight_allowed = true;
    Frame();
    Frame({kActionFly});
    Take();
    EXPECT_TRUE(avatar.in_flight);
    EXPECT_FALSE(avatar.free_fly);
    Frame({kActionForward, kActionSprint});
    EXPECT_NEAR(Take().desired_velocity.z, -avatar.flight_speed * avatar.flight_boost, 1e-3f);
}

// A jump in the air switches flight on; a swimmer is off the ground but not in the air: its jump
// swims up, flight stays off.
TEST_F(Avatar, AJumpSwitchesFlightInTheAirButNotInTheWater) {
    avatar.flight_allowed = true;
    avatar.airborne = true;
    for (const float depth : {2.0f, -1.0f}) {
        SCOPED_TRACE(depth);
        avatar.in_flight = false;
        avatar.water_depth = depth;
        Frame();
        Take();
        Frame({kActionJump});
        const MoveIntent intent = Take();
        EXPECT_EQ(avatar.in_flight, depth < 0.0f);
        if (depth > 0.0f) EXPECT_GT(intent.desired_velocity.y, 0.0f);
    }
}

TEST(AvatarCamera, TheThirdPersonCameraStopsShortOfAWallAndTheFreeFlyCameraStays) {
    GlRendererActive = false;
    Scene scene;
    test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
    // A wall 1 m behind the player (the camera looks along -z, so behind is +z).
    test::AddBoxEntity(scene, "Wall", {0, 1.5f, 1.25f}, {5, 1.5f, 0.25f}, BodyMotion::Static);
    scene.UpdateWorldTransforms();
    PhysicsWorld physics;
    physics.BuildLevel(scene);
    physics.CreatePlayer(glm::vec3(0.0f), scene.CreateEntity("Player"));

    Camera camera;
    camera.yaw = -90.0f;
    PlayerAvatar avatar;
    avatar.Update(camera, physics);
    EXPECT_NEAR(camera.position.y, 1.65f, 1e-4f);

    avatar.third_person = true;
    avatar.Update(camera, physics);
    const glm::vec3 eye(0.0f, 1.65f, 0.0f);
    const float back = camera.position.z - eye.z;
    EXPECT_GT(back, 0.1f);
    EXPECT_LT(back, 0.85f);
    // Right against the wall: never nearer the eyes than 0.1 m.
    avatar.shoulder = 0.0f;
    physics.TeleportPlayer(glm::vec3(0.0f, 0.0f, 0.75f));
    avatar.Update(camera, physics);
    EXPECT_NEAR(glm::length(camera.position - glm::vec3(0.0f, 1.65f, 0.75f)), 0.1f, 1e-3f);

    avatar.free_fly = true;
    camera.position = glm::vec3(7.0f);
    avatar.Update(camera, physics);
    EXPECT_EQ(camera.position, glm::vec3(7.0f));
}

} // namespace
} // namespace kx
