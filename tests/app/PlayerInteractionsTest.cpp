// The player's tools: the flashlight's battery, flicker and spot light; what the player aims at
// and its prompts (a scripted parent's, "Pick up" only for what may be carried); dropping and
// throwing; where a carried body hangs and how wide the body is.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "../scene/BoxEntity.h"
#include "app/Application.h"
#include "app/PlayerFrame.h"
#include "render_data/RenderFlags.h"
#include "scene/components/World.h"

namespace kx {
namespace {

constexpr float kFrame = 1.0f / 60.0f;

// The battery of a run whose flashlight has `left` seconds of a `capacity` second charge.
Flashlight Torch(float left, float capacity) {
    Flashlight light;
    light.allowed = light.on = true;
    light.battery = left;
    light.battery_capacity = capacity;
    return light;
}

TEST(Flashlight, FlickersBetweenItsTwoRangesBelowAFifteenthOfItsCharge) {
    const Flashlight light = Torch(10.0f, 100.0f);
    int dips = 0, steady = 0;
    for (int i = 0; i < 20000; ++i) {
        const float t = 0.001f * static_cast<float>(i);
        const float lit = FlashlightBrightness(light, t);
        const float opq = std::sin(13.3f * t + 1.7f) * std::sin(37.0f * t) * std::sin(3.1f * t + 0.4f);
        if (std::fabs(opq - 0.7f) < 1e-4f) continue;   // on the edge, either may hold
        if (opq > 0.7f) {
            ++dips;
            EXPECT_GE(lit, 0.1128f) << t;
            EXPECT_LE(lit, 0.1175f) << t;
        } else {
            ++steady;
            EXPECT_GE(lit, 0.752f) << t;
            EXPECT_LE(lit, 0.7834f) << t;
        }
    }
    EXPECT_GT(dips, 10);
    EXPECT_GT(steady, 10000);
    // A fuller battery, no battery, no flicker, switched off and run flat.
    EXPECT_EQ(FlashlightBrightness(Torch(20.0f, 100.0f), 1.0f), 1.0f);
    EXPECT_EQ(FlashlightBrightness(Torch(-1.0f, -1.0f), 1.0f), 1.0f);
    EXPECT_EQ(FlashlightBrightness(Torch(-1.0f, 100.0f), 1.0f), 1.0f);
    Flashlight steady_light = Torch(1.0f, 100.0f);
    steady_light.flicker = false;
    EXPECT_EQ(FlashlightBrightness(steady_light, 1.0f), 1.0f);
    Flashlight off = Torch(50.0f, 100.0f);
    off.on = false;
    EXPECT_EQ(FlashlightBrightness(off, 1.0f), 0.0f);
    EXPECT_EQ(FlashlightBrightness(Torch(0.0f, 100.0f), 1.0f), 0.0f);
}

class PlayerToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        AssetsFolder = std::string(KX_SOURCE_DIR) + "/assets";
        DefaultBody = "default_guy.glb";
        app = std::make_unique<Application>();
        app->window.InitHeadless(32, 32);
        Scene& scene = app->scene;
        app->context.scene = &scene;
        app->context.physics = &app->physics;
        app->context.camera = &app->camera;
        app->context.input = &app->input;
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        scene.environment.player = true;
        app->context.player_entity = scene.CreateEntity("Player", Transform{});
        app->player_play.SpawnPlayerAvatar();
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);
        app->physics.CreatePlayer(glm::vec3(0.0f), app->context.player_entity);
        for (int i = 0; i < 30; ++i) {
            MoveIntent intent;
            app->physics.Step(kFrame, scene, intent);
        }
        // The camera at the eyes, looking along -Z.
        app->camera.yaw = -90.0f;
        app->camera.pitch = 0.0f;
        app->camera.position = app->player.EyePosition(app->physics);
        app->scripts.Start(app->context);
    }
    void TearDown() override { app->scripts.Stop(); }

    // A box in front of the eyes, `ahead` metres along -Z, with a body.
    entt::entity Box(const char* name, float ahead, BodyMotion motion, float mass = 5.0f,
                     entt::entity parent = entt::null) {
        Scene& scene = app->scene;
        const glm::vec3 eyes = app->camera.position;
        glm::vec3 at(eyes.x, eyes.y, eyes.z - ahead);
        if (parent != entt::null) at -= glm::vec3(scene.WorldMatrix(parent)[3]);
        const entt::entity e =
            test::AddBoxEntity(scene, name, at, glm::vec3(0.25f), motion, {BodyShape::Box, mass, {}, parent});
        scene.UpdateWorldTransforms();
        EXPECT_TRUE(app->physics.EnsureBody(scene, e));
        return e;
    }
    // The action pressed for this frame only.
    void Press(int action) {
        app->input.prev_down.fill(false);
        app->input.prev_held.fill(false);
        app->input.down.fill(false);
        app->input.down[static_cast<size_t>(action)] = true;
    }
    void Release() { app->input.down.fill(false); }

    std::unique_ptr<Application> app;
};

TEST_F(PlayerToolsTest, TheFlashlightDrainsLightsAndShinesWhereThePlayerLooks) {
    Flashlight& light = app->context.flashlight;
    // Not allowed: the key does nothing; allowed, it switches.
    Press(kActionFlashlight);
    app->player_play.UpdateFlashlight(kFrame);
    EXPECT_FALSE(light.on);
    EXPECT_EQ(light.entity, entt::entity{entt::null});
    light.allowed = true;
    app->player_play.UpdateFlashlight(kFrame);
    EXPECT_TRUE(light.on);
    Release();

    // No battery: never drains, never flickers. The cone is used at 170 degrees at most.
    light.cone = 200.0f;
    for (int i = 0; i < 100; ++i) app->player_play.UpdateFlashlight(0.1f);
    EXPECT_EQ(light.battery, -1.0f);
    EXPECT_EQ(light.lit, 1.0f);
    ASSERT_TRUE(app->scene.registry.valid(light.entity));
    EXPECT_EQ(app->scene.registry.get<NameComponent>(light.entity).name, "Player Flashlight");
    const Light& spot = app->scene.registry.get<Light>(light.entity);
    EXPECT_EQ(spot.kind, LightKind::Spot);
    EXPECT_FLOAT_EQ(spot.outer_cone, glm::radians(85.0f));
    EXPECT_FLOAT_EQ(spot.inner_cone, 0.55f * glm::radians(85.0f));
    EXPECT_FLOAT_EQ(spot.intensity, 2000.0f);
    EXPECT_TRUE(spot.cast_shadows);
    // First person: right of, below and in front of the eyes, shining 20 m ahead.
    const Transform& t = app->scene.registry.get<Transform>(light.entity);
    const glm::vec3 c = app->camera.position;
    EXPECT_NEAR(t.position.x, c.x + 0.22f, 1e-4f);
    EXPECT_NEAR(t.position.y, c.y - 0.18f, 1e-4f);
    EXPECT_NEAR(t.position.z, c.z - 0.25f, 1e-4f);
    const glm::vec3 facing = t.rotation * glm::vec3(0, 0, -1);
    const glm::vec3 expected = glm::normalize(c + glm::vec3(0, 0, -20) - t.position);
    EXPECT_NEAR(glm::dot(facing, expected), 1.0f, 1e-5f);

    // A battery drains while on; run flat, the light stays but gives none.
    light.battery = 0.5f;
    light.battery_capacity = 100.0f;
    app->player_play.UpdateFlashlight(0.25f);
    EXPECT_FLOAT_EQ(light.battery, 0.25f);
    app->player_play.UpdateFlashlight(0.5f);
    EXPECT_EQ(light.battery, 0.0f);
    EXPECT_EQ(light.lit, 0.0f);
    EXPECT_TRUE(app->scene.registry.valid(light.entity));
    EXPECT_EQ(app->scene.registry.get<Light>(light.entity).intensity, 0.0f);
}

TEST_F(PlayerToolsTest, AScriptedParentsPromptShowsAndUseCallsItsOnInteract) {
    Scene& scene = app->scene;
    Transform gate_at;
    gate_at.position = glm::vec3(0.0f, 0.0f, -2.0f);
    const entt::entity gate = scene.CreateEntity("Gate", gate_at);
    scene.registry.emplace<Script>(gate, Script{"gate.lua",
                                                "prompt = 'Open the gate'\n"
                                                "function on_interact(self, player) print('opened by ' .. player.name) end",
                                                ""});
    app->scripts.AttachScriptFile(gate);
    const entt::entity door = Box("Door", 2.0f, BodyMotion::Static, 1.0f, gate);
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->player_play.focused_entity, door);
    EXPECT_EQ(app->context.interaction_prompt, "{@use} Open the gate");
    EXPECT_TRUE(app->player_play.CanInteract(door));

    testing::internal::CaptureStderr();
    Press(kActionUse);
    app->player_play.UpdatePickUp();
    Release();
    app->player_play.UpdatePickUp();
    const std::string log = testing::internal::GetCapturedStderr();
    size_t opened = 0;
    for (size_t at = log.find("lua: opened by Player"); at != std::string::npos; at = log.find("lua: opened", at + 1))
        ++opened;
    EXPECT_EQ(opened, 1u) << log;
}

TEST_F(PlayerToolsTest, OnlyWhatMayBeCarriedOffersPickUpAndThrowingAtRestLeavesAt14) {
    const entt::entity heavy = Box("Heavy", 2.0f, BodyMotion::Dynamic, 200.0f);
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->player_play.focused_entity, heavy);
    EXPECT_EQ(app->context.interaction_prompt, "");
    EXPECT_FALSE(app->player_play.CanInteract(heavy));
    app->scene.registry.destroy(heavy);
    app->physics.RemoveBody(heavy);

    const entt::entity crate = Box("Crate", 2.0f, BodyMotion::Dynamic, 5.0f);
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->context.interaction_prompt, "{@grab} Pick up");
    app->context.player_options.carrying = false;   // carrying switched off: no prompt
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->context.interaction_prompt, "");
    app->context.player_options.carrying = true;

    Press(kActionGrab);
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->physics.held_entity, crate);
    Release();
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->context.interaction_prompt, "{@grab} Drop    {@throw} Throw");
    Press(kActionThrow);
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->physics.held_entity, entt::entity{entt::null});
    const glm::vec3 v = app->physics.GetVelocity(crate);
    EXPECT_NEAR(v.x, 0.0f, 0.05f);
    EXPECT_NEAR(v.y, 0.0f, 0.05f);
    EXPECT_NEAR(v.z, -14.0f, 0.05f);

    // Not in control this frame: no prompt, no aim.
    app->run.control = false;
    app->context.interaction_prompt = "x";
    UpdatePlayerInteractions(*app, kFrame);
    EXPECT_EQ(app->context.interaction_prompt, "");
    EXPECT_EQ(app->context.looked_at, entt::entity{entt::null});
}

TEST_F(PlayerToolsTest, ACarriedBodyHangsTwoMetresAlongTheViewAndTheBodyIsAsWideAsItsMeshes) {
    app->camera.pitch = 30.0f;
    const glm::vec3 carry = app->player_play.CarryPoint();
    const glm::vec3 eyes = app->player.EyePosition(app->physics);
    const glm::vec3 along = (carry - eyes) / 2.0f;
    EXPECT_NEAR(glm::dot(along, app->camera.Forward()), 1.0f, 1e-5f);
    // The default body's hands reach 0.3125 m to each side.
    EXPECT_NEAR(app->player_play.PlayerBodyRadius(), 0.3125f, 0.005f);
    app->player_play.player_body.avatar = entt::null;
    EXPECT_FLOAT_EQ(app->player_play.PlayerBodyRadius(), 0.25f);
}

TEST_F(PlayerToolsTest, InThirdPersonTheNearestInteractableInViewThatTheEyesSeeIsFocused) {
    Scene& scene = app->scene;
    const glm::vec3 eyes = app->camera.position;
    app->player.third_person = true;
    app->camera.position = eyes + glm::vec3(0.0f, 0.5f, 3.0f);   // behind and above the player
    const auto lever = [&](const char* name, glm::vec3 from_eyes) {
        Transform at;
        at.position = eyes + from_eyes;
        const entt::entity e = scene.CreateEntity(name, at);
        scene.registry.emplace<Script>(e, Script{std::string(name) + ".lua", "prompt = 'Pull'\nfunction on_interact() end\n", ""});
        app->scripts.AttachScriptFile(e);
        return e;
    };
    // 22 degrees off the view and 1.9 m away: found though the camera's ray passes over it.
    const entt::entity near = lever("Near", {0.6f, -0.4f, -1.8f});
    scene.UpdateWorldTransforms();
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->player_play.focused_entity, near);
    EXPECT_EQ(app->context.interaction_prompt, "{@use} Pull");

    // A low wall between the eyes and it hides it; one 40 degrees off the view is never found.
    const entt::entity wall = test::AddBoxEntity(scene, "Wall", eyes + glm::vec3(0.6f, -0.4f, -1.0f),
                                                 {0.5f, 0.3f, 0.05f}, BodyMotion::Static);
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(app->physics.EnsureBody(scene, wall));
    lever("Wide", {1.6f, 0.0f, -1.9f});
    scene.UpdateWorldTransforms();
    app->player_play.UpdatePickUp();
    EXPECT_EQ(app->player_play.focused_entity, entt::entity{entt::null});
    EXPECT_EQ(app->context.interaction_prompt, "");
}

TEST_F(PlayerToolsTest, TheGrappleFiresFromTheViewWhileNothingIsCarriedAndLetsGoWithTheKeyOrAJump) {
    Grapple& grapple = app->grapple;
    grapple.enabled = 1;
    grapple.physics = &app->physics;
    // Carrying something: the key doesn't fire.
    app->physics.held_entity = Box("Crate", 2.0f, BodyMotion::Dynamic);
    Press(kActionGrapple);
    app->player_play.UpdateGrapple(kFrame);
    EXPECT_FALSE(app->player_play.grapple_held);
    app->physics.held_entity = entt::null;

    app->player_play.UpdateGrapple(0.0f);   // no time passes: no input is taken
    EXPECT_FALSE(app->player_play.grapple_held);
    app->player_play.UpdateGrapple(kFrame);
    EXPECT_TRUE(app->player_play.grapple_held);
    grapple.state = Grapple::kFlyingToNothing;   // as though the hook were on its way
    app->input.prev_down = app->input.down;       // still held: it flies on
    app->player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(grapple.state, Grapple::kFlyingToNothing);
    Release();
    app->player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_FALSE(app->player_play.grapple_held);

    // Hanging on the rope, a jump lets go.
    grapple.state = Grapple::kAttached;
    Press(kActionJump);
    app->player_play.UpdateGrapple(kFrame);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
}

TEST_F(PlayerToolsTest, WhileTheInputIsNotTakenTheHookFliesOnAndTheKeyFiresNothing) {
    Grapple& grapple = app->grapple;
    grapple.Create(app->scene, app->physics, nullptr, "");
    grapple.enabled = 1;
    ASSERT_FALSE(grapple.Fire(app->camera.position, glm::vec3(0, 1, 0), -1));   // into the open sky
    Release();
    app->player_play.UpdateGrapple(kFrame, false);
    EXPECT_EQ(grapple.state, Grapple::kFlyingToNothing);
    EXPECT_FLOAT_EQ(grapple.travel, kFrame * grapple.hook_speed);
    ASSERT_EQ(grapple.path.size(), 1u);
    EXPECT_NEAR(grapple.path[0].y - app->camera.position.y, grapple.travel, 1e-3f);

    grapple.Release(false);
    Press(kActionGrapple);
    app->player_play.UpdateGrapple(kFrame, false);
    EXPECT_EQ(grapple.state, Grapple::kIdle);
    EXPECT_FALSE(app->player_play.grapple_held);
}

} // namespace
} // namespace kx
