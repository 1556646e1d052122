#include "core/PlayerFrame.h"

#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "core/Application.h"
#include "gameplay/BodyShape.h"
#include "gameplay/CharacterIk.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kLandingFall = -0.1f;   // a free move falling faster than this that meets ground lands

// The water at the character: the surface's height above its feet and, when the surface lies
// above it, the flow along the ground. No water: depth -1, no flow.
void SampleWater(const PhysicsWorld& physics, bool seated, PlayerAvatar& avatar) {
    avatar.water_depth = -1.0f;
    avatar.water_flow = glm::vec3(0.0f);
    if (!physics.water || seated) return;
    const glm::vec3 feet = physics.PlayerPosition();
    WaterSample sample;
    if (!physics.water->Sample(feet.x, feet.z, sample) || !std::isfinite(sample.height)) return;
    avatar.water_depth = sample.height - feet.y;
    if (sample.height > feet.y && (sample.flow.x != 0.0f || sample.flow.z != 0.0f))
        avatar.water_flow = glm::vec3(sample.flow.x, 0.0f, sample.flow.z);
}

} // namespace

void PreparePlayerAvatar(Application& app) {
    PlayerAvatar& avatar = app.player;
    GameContext& context = app.context;
    const PlayerOptions& options = context.player_options;
    PlayerMovement& movement = context.movement;
    avatar.free_fly_allowed = options.fly;
    avatar.crouch_allowed = options.crouch;
    avatar.walk_speed = movement.walk_speed;
    avatar.sprint_speed = movement.sprint_speed;
    avatar.crouch_speed = movement.crouch_speed;
    avatar.flight_speed = options.flight_speed;
    avatar.flight_boost = options.flight_boost;
    app.physics.SetPlayerMaxSlope(movement.max_slope);
    avatar.eye_height = PlayerAvatar::ChooseEyeHeight(movement.eye_height, app.player_body.eye_height);
    avatar.crouch_eye_height = avatar.eye_height * PlayerAvatar::kCrouchEyeShare;
    movement.effective_eye_height = avatar.eye_height;
    // A run's fixed fly camera stays a fly camera whatever the level allows.
    if (!options.fly && !app.options.camera_position) avatar.free_fly = false;
    avatar.flight_allowed = options.flight && app.scene.environment.player;
    if (context.flight_request != -1) {
        avatar.in_flight = context.flight_request == 1 && avatar.flight_allowed;
        context.flight_request = -1;
    }
    const bool seated = app.physics.IsPlayerCollisionOff();
    if (seated) avatar.in_flight = false;
    avatar.airborne = !app.physics.IsPlayerOnGround() && !app.physics.IsPlayerRopeAttached();
    SampleWater(app.physics, seated, avatar);
    avatar.crouch_wanted = false;
}

void TakePlayerInput(Application& app, float dt, MoveIntent& intent) {
    GameContext& context = app.context;
    intent = MoveIntent{};
    if (context.script_camera && !context.player_moves_with_script_camera) return;
    if (!app.run.control && !context.scripted_move) return;
    std::optional<glm::vec2> move;
    if (context.scripted_move) move = glm::vec2(context.scripted_move_x, context.scripted_move_y);
    intent = app.player.TakeInput(app.input, app.camera, dt, move, context.scripted_move && context.scripted_move_run);
    intent.jump_speed = context.movement.jump;
}

void PreparePlayerStep(Application& app) {
    PlayerAvatar& avatar = app.player;
    GameContext& context = app.context;
    app.physics.holder_rotation = glm::angleAxis(-glm::radians(app.camera.yaw), kUp);
    avatar.crouched = app.physics.SetPlayerCrouched(avatar.crouch_wanted || context.crouch_request);
    context.crouching = avatar.crouched;
    context.swimming = avatar.swimming;
    context.flying = avatar.in_flight;
}

void FinishPlayerStep(Application& app, const MoveIntent& intent) {
    PlayerAvatar& avatar = app.player;
    if (intent.free_move && intent.desired_velocity.y < kLandingFall && app.physics.IsPlayerOnGround())
        avatar.in_flight = false;
    if (app.scene.environment.player && !app.options.server)
        if (Transform* t = app.scene.registry.try_get<Transform>(app.context.player_entity)) {
            const float yaw = glm::radians(app.player_body.facing_yaw);
            t->position = app.physics.PlayerPosition();
            t->rotation = glm::quatLookAt(glm::vec3(std::cos(yaw), 0.0f, std::sin(yaw)), kUp);
        }
    if (!app.context.script_camera && !app.context.free_camera) avatar.Update(app.camera, app.physics);
}

void PlacePlayerEyeSpot(Application& app) {
    const entt::entity player = app.context.player_entity;
    if (!app.scene.registry.valid(player)) return;
    // In a headset (or fake VR) the eyes are where the camera is.
    app.scene.registry.get_or_emplace<EyeSpot>(player).point =
        app.xr.Running() || app.fake_vr ? app.camera.position : app.player.EyePosition(app.physics);
}

void AimPlayerTorso(Application& app) {
    Registry& registry = app.scene.registry;
    const Application::PlayerBody& body = app.player_body;
    if (!registry.valid(body.avatar)) return;
    const bool aims = body.visible && body.rigged && app.run.control && !app.context.script_camera &&
                      !app.physics.IsPlayerCollisionOff() && app.DrivenVehicle() == entt::null;
    if (!aims) {
        if (CharacterIK* ik = registry.try_get<CharacterIK>(body.avatar)) ReleaseTorsoAim(*ik);
        return;
    }
    CharacterIK& ik = registry.get_or_emplace<CharacterIK>(body.avatar);
    if (ik.torso.active && !ik.torso_from_aim) return;   // a script twists it
    AimTorsoFromView(ik, app.camera.position, app.camera.Forward());
}

void CloseHeldHands(Application& app) {
    GameContext& context = app.context;
    Registry& registry = app.scene.registry;
    for (int side = 0; side < 2; ++side) {
        HandHold& hold = context.hands[side];
        if (!registry.valid(hold.entity) || !context.player_entity_of) continue;
        const entt::entity body = context.player_entity_of();
        if (body == entt::null || !registry.valid(body)) continue;
        CharacterIK* ik = registry.try_get<CharacterIK>(body);
        if (!ik) {
            registry.emplace<CharacterIK>(body);  // its bones are found by the next IK pass
            continue;
        }
        if (!ik->humanoid) continue;
        if (hold.close < 0.0f) hold.close = MeasureGrip(app.scene, hold.entity);
        PoseHeldHand(app.scene, *ik, side, hold.close, 1.0f);
    }
}

void UpdateAvatarBodyShape(Application& app) {
    Scene& scene = app.scene;
    const entt::entity body = app.player_body.avatar;
    if (!app.context.player_morphs.empty() && scene.registry.valid(body) && body != app.context.player_entity &&
        !scene.registry.all_of<BodyMorph>(body))
        SetBodyMorphs(scene, body, app.context.player_morphs, true);
    ApplyBodyShapes(scene);
}

void UpdatePlayerInteractions(Application& app, float dt) {
    GameContext& context = app.context;
    const bool input_allowed = !app.run.closed_by_click && app.run.control;
    if (!input_allowed) {
        context.interaction_prompt.clear();
        context.interaction_prompt_time = 0.0f;
        app.focused_entity = entt::null;
    } else {
        app.UpdatePickUp();
    }
    app.UpdateGrapple(dt, input_allowed);
    context.looked_at = app.focused_entity;
}

} // namespace kx
