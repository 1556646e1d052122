// The player's body: its rig and eye height, wearing another body and giving the level's back,
// the spawn's spacing in a network game, and the body's motion after the physics step.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "../scene/BoxEntity.h"
#include "app/Application.h"
#include "app/LevelStart.h"
#include "app/PlayerFrame.h"
#include "gameplay/CharacterIk.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

// A fixed step, so that rates per second become per-frame amounts the tests can work out by hand.
constexpr float kFrame = 1.0f / 60.0f;

// Holds a headless application whose physics and player body are driven by hand: time passes only
// when a test calls Step or one of the update functions itself. Tests that need a spawned body
// standing in a built level call StandOnFloor first; the others work on the bare application.
class PlayerBodyTest : public ::testing::Test {
protected:
    // The renderer flag, the assets folder and the default body are globals, so they are set again
    // before each test; one test leaves a different DefaultBody behind.
    void SetUp() override {
        GlRendererActive = false;
        AssetsFolder = std::string(KX_SOURCE_DIR) + "/assets";
        DefaultBody = "default_guy.glb";
        app = std::make_unique<Application>();
        app->window.InitHeadless(32, 32);
    }

    // A floor, the player with the default body standing on it at the origin.
    void StandOnFloor() {
        Scene& scene = app->scene;
        // The sizes are half extents: a centre at -0.5 with a half height of 0.5 puts the floor's
        // top at y 0, where the player is created.
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        scene.environment.player = true;
        app->context.player_entity = scene.CreateEntity("Player", Transform{});
        app->player_play.SpawnPlayerAvatar();
        // The spawned body is recorded as the level's own. This is the one that loading an empty
        // path gives back later.
        app->player_play.player_body.level_avatar = app->player_play.player_body.avatar;
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);
        app->physics.CreatePlayer(glm::vec3(0.0f), app->context.player_entity);
        app->player.eye_height = app->player_play.player_body.eye_height;
        // Thirty frames are half a second without movement, so the tests begin with a settled,
        // standing body.
        for (int i = 0; i < 30; ++i) Step(glm::vec3(0.0f));
    }
    // One frame of the physics step moving at `velocity`, and the body's motion after it.
    void Step(const glm::vec3& velocity, bool jump = false) {
        // The physics step runs first because the body's motion follows from where that step left
        // the player. A jump is asked for in this one step only.
        MoveIntent intent;
        intent.desired_velocity = velocity;
        intent.jump = jump;
        app->physics.Step(kFrame, app->scene, intent);
        app->player_play.UpdatePlayerMotion(kFrame);
    }
    std::string Asset(const char* file) const { return std::string(KX_SOURCE_DIR) + "/assets/" + file; }

    std::unique_ptr<Application> app;
};

TEST_F(PlayerBodyTest, TheRigFindsArmsNeckAndTheEyesFromTheHeadsRestPose) {
    // 1.768 is 4 percent above the head joint's 1.7. Heads at 6.0 and 0.2 are outside what counts
    // as a body's height, and their eye height is 0.
    const struct {
        float head;
        float eyes;
    } cases[] = {{1.7f, 1.768f}, {6.0f, 0.0f}, {0.2f, 0.0f}};
    for (const auto& c : cases) {
        Scene& scene = app->scene;
        scene.Clear();
        const entt::entity body = scene.CreateEntity("Body", Transform{});
        Transform hips_at;
        hips_at.position = {0.0f, 3.0f, 0.0f};   // the clip's pose: the rest pose counts
        const entt::entity hips = scene.CreateEntity("rig:Hips", hips_at);
        scene.registry.emplace<Parent>(hips, Parent{body});
        scene.registry.emplace<RestPose>(hips, RestPose{{0.0f, 1.0f, 0.0f}});
        Transform head_at;
        // The head's offset is measured from the hips' rest height of 1: for 1.7 it is 0.7, and
        // the chain adds up to 1.7. Through the hips' Transform it would come to 3.7. The head has
        // no RestPose, so its own Transform counts.
        head_at.position = {0.0f, c.head - 1.0f, 0.0f};
        const entt::entity head = scene.CreateEntity("rig:Head", head_at);
        scene.registry.emplace<Parent>(head, Parent{hips});
        // Only the left arm exists, so arms[0] is filled as far as the hand and arms[1] stays
        // null. The bones are found in spite of the "rig:" prefix.
        for (const char* name : {"rig:LeftArm", "rig:LeftForeArm", "rig:LeftHand"}) {
            const entt::entity bone = scene.CreateEntity(name, Transform{});
            scene.registry.emplace<Parent>(bone, Parent{hips});
        }
        testing::internal::CaptureStderr();
        app->player_play.RigPlayerBody(body);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(app->player_play.player_body.eye_height, c.eyes, 1e-4f) << c.head;
        EXPECT_EQ(app->player_play.player_body.neck, head);
        EXPECT_NE(app->player_play.player_body.arms[0][2], entt::entity{entt::null});
        EXPECT_EQ(app->player_play.player_body.arms[1][2], entt::entity{entt::null});
        // Six parts are the body, the hips, the head and the three arm bones.
        EXPECT_NE(log.find("Player body: 6 parts, rigged 0, arms 1 0, head 1, eyes"), std::string::npos) << log;
    }

    // Parents that go round in a circle can't hold the rig up.
    Scene& scene = app->scene;
    scene.Clear();
    const entt::entity a = scene.CreateEntity("Head", Transform{});
    const entt::entity b = scene.CreateEntity("Neck", Transform{});
    scene.registry.emplace<Parent>(a, Parent{b});
    scene.registry.emplace<Parent>(b, Parent{a});
    testing::internal::CaptureStderr();
    // A walk up from either bone never meets a root, so this call has to notice the circle to
    // return at all; it then leaves no eye height.
    app->player_play.RigPlayerBody(a);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->player_play.player_body.eye_height, 0.0f);
}

TEST_F(PlayerBodyTest, WearingABodyThenAnotherThenNoneGivesTheLevelsBodyBack) {
    testing::internal::CaptureStderr();
    StandOnFloor();
    // b is a reference and shows the state after each load, while level_body below keeps the first
    // entity's handle for comparison.
    PlayerPlay::PlayerBody& b = app->player_play.player_body;
    Registry& registry = app->scene.registry;
    const entt::entity level_body = b.level_avatar;
    ASSERT_TRUE(registry.valid(level_body));
    EXPECT_TRUE(b.rigged);
    EXPECT_FLOAT_EQ(b.walk_speed, 3.5f);
    EXPECT_FLOAT_EQ(b.sprint_speed, 8.0f);
    EXPECT_EQ(b.clips.sprint, "player_sprint");

    // The scale is set before the load because the loaded body's speeds are multiplied by it: 3.5
    // becomes 3.85.
    app->context.body_scale = 1.1f;
    ASSERT_TRUE(app->player_play.LoadPlayerBody(Asset("default_girl.glb")));
    const entt::entity worn = b.avatar;
    EXPECT_NE(worn, level_body);
    EXPECT_EQ(registry.get<Parent>(worn).parent, app->context.player_entity);
    // The level's body is put aside, not destroyed: it loses its Parent and its meshes turn
    // invisible, but the entity stays valid so that it can come back.
    EXPECT_FALSE(registry.all_of<Parent>(level_body));
    EXPECT_FLOAT_EQ(b.walk_speed, 3.5f * 1.1f);
    for (entt::entity e : registry.view<MeshRenderer>()) {
        if (app->scene.IsAncestorOrSelf(level_body, e)) {
            EXPECT_FALSE(registry.get<MeshRenderer>(e).visible);
        }
    }

    // Going from one worn body to another destroys the first worn one, while the level's body
    // stays detached and must not be mistaken for it.
    ASSERT_TRUE(app->player_play.LoadPlayerBody(Asset("default_guy.glb")));
    EXPECT_FALSE(registry.valid(worn));
    EXPECT_FALSE(registry.all_of<Parent>(level_body));

    app->context.body_scale = 1.0f;
    // An empty path means the level's own body: the same entity is attached to the player again,
    // with its clips and, at scale 1, its unscaled speeds.
    ASSERT_TRUE(app->player_play.LoadPlayerBody(""));
    EXPECT_EQ(b.avatar, level_body);
    EXPECT_EQ(registry.get<Parent>(level_body).parent, app->context.player_entity);
    EXPECT_FLOAT_EQ(b.walk_speed, 3.5f);
    EXPECT_FLOAT_EQ(b.run_speed, 5.5f);
    EXPECT_EQ(b.clips.idle, "player_idle");
    // A file that isn't there: refused, the level's body stays.
    EXPECT_FALSE(app->player_play.LoadPlayerBody(Asset("ghost.glb")));
    EXPECT_EQ(b.avatar, level_body);
    // A refused load gives its reason in body_error, and the refused name doesn't stay in
    // body_model.
    EXPECT_EQ(app->context.body_error, "couldn't read " + Asset("ghost.glb"));
    EXPECT_TRUE(app->context.body_model.empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Player body: 19 parts, rigged 1, arms 1 1, head 1, eyes 1.66 m"), std::string::npos) << log;
}

TEST_F(PlayerBodyTest, TheGameOrTheLevelChoosesTheDefaultBody) {
    DefaultBody = "default_girl.glb";   // game.json's "default_body" "female", or the level's
    testing::internal::CaptureStderr();
    // DefaultBody has to be changed before this call, which spawns the body from it. Eyes at 1.63
    // m instead of the other file's 1.66 m show which one was loaded.
    StandOnFloor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("eyes 1.63 m"), std::string::npos) << log;
    // Without a default body file the orange capsule stands on the player entity itself.
    DefaultBody = "no_such_body.glb";
    app->player_play.SpawnPlayerAvatar();
    EXPECT_EQ(app->player_play.player_body.avatar, app->context.player_entity);
    const MeshRenderer& capsule = app->scene.registry.get<MeshRenderer>(app->context.player_entity);
    ASSERT_EQ(capsule.parts.size(), 1u);
    EXPECT_EQ(capsule.parts[0].material->name, "Player");
    EXPECT_EQ(capsule.parts[0].material->base_color, glm::vec4(0.85f, 0.45f, 0.15f, 1.0f));
}

TEST(PlayerSpawn, ThePlayersOfANetworkGameStandSideBySide) {
    // Player 1 stands on the spawn itself, and each next id 1.2 further to the right of its
    // facing. Id 3 at yaw 0 looks along +x and moves 2 * 1.2 = 2.4 along +z, from 2.0 to 4.4; id 2
    // at yaw 90 moves 1.2 along -x, from 1.0 to -0.2.
    const struct {
        float yaw;
        int id;
        glm::vec3 at;
    } cases[] = {{0.0f, 3, {1.0f, 0.0f, 4.4f}}, {90.0f, 2, {-0.2f, 0.0f, 2.0f}}, {-90.0f, 1, {1.0f, 0.0f, 2.0f}}};
    for (const auto& c : cases) {
        const glm::vec3 at = SpacedSpawn(SpawnPlace{{1.0f, 0.0f, 2.0f}, c.yaw}, c.id);
        EXPECT_NEAR(glm::distance(at, c.at), 0.0f, 1e-4f) << c.yaw << " " << c.id;
    }
}

TEST_F(PlayerBodyTest, TheBodyTurnsTheShortWayAndPlaysItsWalkBackwardsNeverTheJump) {
    testing::internal::CaptureStderr();
    StandOnFloor();
    testing::internal::GetCapturedStderr();
    PlayerPlay::PlayerBody& b = app->player_play.player_body;
    // Across the seam: from 170 towards -170 is 20 degrees, of which a frame turns 12 / 60.
    b.facing_yaw = 170.0f;
    app->camera.yaw = -170.0f;
    app->player_play.UpdatePlayerMotion(kFrame);
    // 20 * 12 / 60 = 4 degrees, so 174. Taking the plain difference of -340 would turn the body
    // the other way, below 170.
    EXPECT_NEAR(b.facing_yaw, 174.0f, 1e-3f);

    // Backing off (the camera looks along -z): the walk clip, backwards.
    app->camera.yaw = b.facing_yaw = -90.0f;
    // The view and the body both face -z, so a velocity along +z is straight backwards, with no
    // turn mixed in.
    for (int i = 0; i < 30; ++i) Step(glm::vec3(0.0f, 0.0f, 2.0f));
    EXPECT_EQ(app->context.player_animation.clip, "player_walk");
    // The clip is the one for walking forwards; the sign of the rate alone makes it run backwards.
    EXPECT_LT(app->context.player_animation.rate, 0.0f);
    // A jump while backing off plays the jump clip forwards.
    Step(glm::vec3(0.0f, 0.0f, 2.0f), true);
    // The velocity stays backwards during these frames, so a rate taken from the direction of
    // travel alone would still be negative here.
    for (int i = 0; i < 5; ++i) Step(glm::vec3(0.0f, 0.0f, 2.0f));
    EXPECT_EQ(app->context.player_animation.clip, "player_jump");
    EXPECT_GT(app->context.player_animation.rate, 0.0f);
}

TEST_F(PlayerBodyTest, FirstPersonCutsTheBodyNearTheEyesAndAimingHidesTheHeadOnce) {
    testing::internal::CaptureStderr();
    StandOnFloor();
    testing::internal::GetCapturedStderr();
    PlayerPlay::PlayerBody& b = app->player_play.player_body;
    // Adding or removing a Transform may move the stored ones, so no entity is created while this
    // reference is in use.
    Transform& neck = app->scene.registry.get<Transform>(b.neck);
    ASSERT_FALSE(b.materials.empty());

    app->player_play.UpdatePlayerMotion(kFrame);
    // 0.36 belongs to an eye height of 1.65 and scales with the body, as does the 0.22 shift
    // below: eyes at 1.66 give about 0.3622 and 0.2213.
    const float cutout = b.eye_height / 1.65f * 0.36f;
    EXPECT_NEAR(b.materials[0]->camera_cutout, cutout, 1e-5f);
    EXPECT_TRUE(b.materials[0]->double_sided);
    EXPECT_NEAR(app->scene.registry.get<Transform>(b.avatar).position.z, 0.22f * b.eye_height / 1.65f, 1e-5f);

    // A scale other than 1 shows that the neck gets its own scale back and isn't just reset. The
    // update runs twice while aiming because the second run must not save the tiny hidden scale as
    // the one to restore, or the head would stay hidden.
    neck.scale = glm::vec3(1.25f);
    app->context.aim_amount = 0.6f;
    app->player_play.UpdatePlayerMotion(kFrame);
    app->player_play.UpdatePlayerMotion(kFrame);
    EXPECT_TRUE(b.head_hidden);
    EXPECT_EQ(neck.scale, glm::vec3(0.001f));
    app->context.aim_amount = 0.0f;
    app->player_play.UpdatePlayerMotion(kFrame);
    EXPECT_EQ(neck.scale, glm::vec3(1.25f));

    // Third person: nothing is cut, the body shows whole where its model shows it.
    app->player.third_person = true;
    app->player_play.UpdatePlayerMotion(kFrame);
    EXPECT_EQ(b.materials[0]->camera_cutout, 0.0f);
    // material_double_sided runs parallel to materials and holds the value each had of its own, so
    // leaving first person restores it instead of clearing the flag.
    EXPECT_EQ(b.materials[0]->double_sided, b.material_double_sided[0]);
    EXPECT_TRUE(app->scene.registry.get<MeshRenderer>(b.meshes[0]).visible);
    app->context.show_player_body = false;
    app->player_play.UpdatePlayerMotion(kFrame);
    EXPECT_FALSE(app->scene.registry.get<MeshRenderer>(b.meshes[0]).visible);
}

TEST_F(PlayerBodyTest, TheTorsoTurnsTowardTheAimWhileThePlayerControlsItsBody) {
    testing::internal::CaptureStderr();
    StandOnFloor();
    testing::internal::GetCapturedStderr();
    PlayerPlay::PlayerBody& b = app->player_play.player_body;
    Registry& registry = app->scene.registry;
    app->run.control = true;
    app->player_play.UpdatePlayerMotion(kFrame);
    ASSERT_TRUE(b.visible && b.rigged);
    // The view turned 40 degrees off the body's facing.
    app->camera.position = glm::vec3(0.0f, 1.6f, 0.0f);
    app->camera.yaw = b.facing_yaw + 40.0f;
    app->camera.pitch = -10.0f;
    AimPlayerTorso(*app);
    CharacterIK* ik = registry.try_get<CharacterIK>(b.avatar);
    ASSERT_NE(ik, nullptr);
    // torso_from_aim marks the goal as set by the aim, and the release at the end of this test
    // depends on it. The goal is a point 60 units along the view, so the target entity stays null.
    EXPECT_TRUE(ik->torso.active && ik->torso_from_aim);
    EXPECT_EQ(ik->torso.entity, entt::entity{entt::null});
    EXPECT_EQ(ik->torso.weight, 1.0f);
    const glm::vec3 goal = app->camera.position + app->camera.Forward() * 60.0f;
    EXPECT_NEAR(glm::length(ik->torso.point - goal), 0.0f, 1e-3f);

    // The shoulders come round toward the aim.
    float first = 0.0f, last = 0.0f;
    // Each frame sets the goal, solves the IK and updates the world matrices before measuring,
    // since the angle is read from the solved pose. The first value already includes one solve, so
    // the bound of 20 degrees leaves room below the full 40.
    for (int frame = 0; frame < 30; ++frame) {
        AimPlayerTorso(*app);
        UpdateCharacterIk(app->scene, &app->physics, app->camera.position, kFrame, 1000.0f);
        app->scene.UpdateWorldTransforms();
        ASSERT_TRUE(TorsoTwistAngle(app->scene, *ik, frame == 0 ? first : last));
    }
    EXPECT_GT(std::fabs(first), glm::radians(20.0f));
    EXPECT_LT(std::fabs(last), std::fabs(first) - glm::radians(15.0f));

    // Out of the player's control the aim's goal goes; a script's own twist is left alone.
    app->run.control = false;
    AimPlayerTorso(*app);
    EXPECT_FALSE(ik->torso.active || ik->torso_from_aim);
    // An active goal without torso_from_aim is what a script's twist looks like. With control the
    // aim neither overwrites its point nor claims it, and losing control doesn't switch it off.
    ik->torso.active = true;
    ik->torso.point = glm::vec3(5.0f, 1.0f, 0.0f);
    app->run.control = true;
    AimPlayerTorso(*app);
    EXPECT_FALSE(ik->torso_from_aim);
    EXPECT_EQ(ik->torso.point, glm::vec3(5.0f, 1.0f, 0.0f));
    app->run.control = false;
    AimPlayerTorso(*app);
    EXPECT_TRUE(ik->torso.active) << "only the aim's own goal is released";
}

TEST_F(PlayerBodyTest, MotionMatchingOnAddsAMatcherThatHoldsAndOffRemovesIt) {
    testing::internal::CaptureStderr();
    StandOnFloor();
    testing::internal::GetCapturedStderr();
    const entt::entity body = app->player_play.player_body.avatar;
    app->context.motion_match = true;
    app->context.motion_clips = {{"player_walk", 3.5f}};
    // This update adds the matcher when the switch is on and removes it when it is off, so a
    // changed switch takes effect at the next call.
    app->player_play.UpdatePlayerMotion(kFrame);
    ASSERT_TRUE(app->scene.registry.all_of<MotionMatcher>(body));
    const MotionMatcher& matcher = app->scene.registry.get<MotionMatcher>(body);
    EXPECT_EQ(matcher.clips.size(), 1u);
    EXPECT_TRUE(matcher.suspended);   // not built yet: the clips play on
    EXPECT_EQ(app->context.player_animation.clip, "player_idle");
    app->context.motion_match = false;
    // The component is destroyed here, so the matcher reference above must not be used after this
    // call.
    app->player_play.UpdatePlayerMotion(kFrame);
    EXPECT_FALSE(app->scene.registry.all_of<MotionMatcher>(body));
}

// The right arm's aim follows player_aim at 9 a second up and 5 down, the scripts read it back,
// and while the body shows the arm points at where the view's ray meets a wall 1.75 m ahead (not
// at the ray's far end), turning the hand's child named by player_aim along the reach; the
// weight goes out with the player's state only while the body shows.
TEST_F(PlayerBodyTest, TheRightArmAimsWhereTheViewMeetsTheWorldWhileThePlayerAims) {
    struct Case {
        const char* name;
        bool aiming;
        bool shown;
        const char* with;   // the aim name: a child of the right hand so named turns along the reach
    };
    const Case cases[] = {{"aiming", true, true, ""},
                          {"aiming a bow", true, true, "bow"},
                          {"not aiming", false, true, ""},
                          {"aiming, body hidden", true, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another SetUp replaces the application, so each case starts with a new scene and an aim
        // weight of 0.
        SetUp();
        // A centre at -2 with a half depth of 0.25 puts the near face at z -1.75. The wall has to
        // exist before StandOnFloor, which builds the physics level from the scene.
        test::AddBoxEntity(app->scene, "Wall", {0.0f, 1.6f, -2.0f}, {3.0f, 3.0f, 0.25f}, BodyMotion::Static);
        testing::internal::CaptureStderr();
        StandOnFloor();
        testing::internal::GetCapturedStderr();
        PlayerPlay::PlayerBody& b = app->player_play.player_body;
        app->camera.position = glm::vec3(0.0f, 1.6f, 0.0f);
        app->camera.yaw = -90.0f;
        app->camera.pitch = 0.0f;
        ASSERT_NEAR(glm::length(app->camera.Forward() - glm::vec3(0.0f, 0.0f, -1.0f)), 0.0f, 1e-5f);
        // Each frame closes a fifth of the remaining turn (12 / 60), so after 120 frames nothing
        // measurable is left.
        for (int i = 0; i < 120; ++i) app->player_play.UpdatePlayerMotion(kFrame);   // the body turns to the view
        app->context.show_player_body = c.shown;
        // b.visible is worked out in this update, so the changed switch needs one more run before
        // the arm is aimed.
        app->player_play.UpdatePlayerMotion(kFrame);
        ASSERT_EQ(b.visible, c.shown);
        const entt::entity* arm = b.arms[1];
        ASSERT_TRUE(app->scene.registry.valid(arm[2]));
        // Taken before any aiming, to compare with in the cases where the arm must not move.
        const glm::vec3 restingHand(app->scene.WorldMatrix(arm[2])[3]);
        Transform held;
        held.position = {0.05f, 0.02f, 0.0f};
        // The tilt keeps the bow's x axis well off the arm's line, so the check below can tell a
        // turned bow from one left as it was held.
        held.rotation = glm::angleAxis(glm::radians(50.0f), glm::normalize(glm::vec3(0.3f, 0.2f, 1.0f)));
        const entt::entity bow = app->scene.CreateEntity("bow", held);
        app->scene.registry.emplace<Parent>(bow, Parent{arm[2]});
        app->scene.UpdateWorldTransforms();

        app->context.player_options.aiming = c.aiming;
        app->context.player_options.aim_text = c.with;
        for (int frame = 1; frame <= 10; ++frame) {
            app->player_play.AimPlayerArm(kFrame);
            app->scene.UpdateWorldTransforms();
            // The weight grows by 9 / 60 = 0.15 a frame: 0.9 after six frames, then held at 1 from
            // the seventh. It grows with the body hidden too.
            const float expected = c.aiming ? std::min(1.0f, 9.0f * kFrame * frame) : 0.0f;
            ASSERT_NEAR(app->context.aim_amount, expected, 1e-5f) << "frame " << frame;
        }
        const Network::LocalState state = LocalStateOfFrame(*app);
        EXPECT_FLOAT_EQ(state.level, c.aiming && c.shown ? 1.0f : 0.0f);

        const glm::vec3 shoulder(app->scene.WorldMatrix(arm[0])[3]);
        const glm::vec3 hand(app->scene.WorldMatrix(arm[2])[3]);
        if (c.aiming && c.shown) {
            const glm::vec3 onWall(0.0f, 1.6f, -1.75f);
            const float off = glm::degrees(std::acos(glm::dot(glm::normalize(hand - shoulder), glm::normalize(onWall - shoulder))));
            EXPECT_LT(off, 1.5f);
            const glm::vec3 bowAlong = glm::normalize(glm::vec3(app->scene.WorldMatrix(bow)[0]));
            // Rounding can bring the dot product of two nearly parallel unit vectors just above 1,
            // where acos gives NaN, hence the cap.
            const float bowOff = glm::degrees(std::acos(std::min(1.0f, glm::dot(bowAlong, glm::normalize(onWall - shoulder)))));
            // The child is called "bow" in every case, but it turns only when the aim text names
            // it; with an empty text it keeps its held rotation.
            if (*c.with) EXPECT_LT(bowOff, 2.0f);
            else EXPECT_GT(bowOff, 10.0f);
        } else {
            EXPECT_LT(glm::length(hand - restingHand), 1e-5f);
        }

        // Let go: the weight falls at 5 a second.
        app->context.player_options.aiming = false;
        // One call of 0.1 s takes 5 * 0.1 off the full weight and leaves 0.5.
        app->player_play.AimPlayerArm(0.1f);
        EXPECT_NEAR(app->context.aim_amount, c.aiming ? 0.5f : 0.0f, 1e-5f);
    }
}

TEST(ArmAimWeight, StepsTowardItsGoalAtItsRates) {
    struct Case {
        float weight;
        bool aiming;
        float dt;
        float expected;
    };
    // In order: 9 * 0.05 = 0.45; 0.95 + 0.45 is capped at 1; 1 - 5 * 0.1 = 0.5; 0.2 - 0.5 stops at
    // 0; a negative time step changes nothing; and a weight at rest stays at 0.
    const Case cases[] = {
        {0.0f, true, 0.05f, 0.45f}, {0.95f, true, 0.05f, 1.0f}, {1.0f, false, 0.1f, 0.5f},
        {0.2f, false, 0.1f, 0.0f},  {0.3f, true, -1.0f, 0.3f},  {0.0f, false, 0.1f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(StepArmAim(c.weight, c.aiming, c.dt), c.expected, 1e-6f) << c.weight << " " << c.aiming << " " << c.dt;
}

} // namespace
} // namespace kx
