/*
 * Carries the player's state between the game context, the avatar, the physics and the body around
 * each movement step. Before the step, the level's and scripts' wishes are copied into the avatar,
 * input becomes a MoveIntent, and crouching and the holder's rotation go to the physics. After it,
 * the resulting position is written to the player entity and the camera follows. The remaining
 * functions dress the visible body: arm, torso, held hands and shape. The aim weight, flight and
 * crouch states persist between frames, so the preparing functions must run before the finishing
 * one reads them.
 */
#include "core/PlayerFrame.h"

#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "core/Application.h"
#include "gameplay/BodyShape.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/TwoBoneIk.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kLandingFall = -0.1f;   // a free move falling faster than this that meets ground lands
constexpr float kArmRaiseRate = 9.0f;   // the aim weight's rise per second
constexpr float kArmLowerRate = 5.0f;   // and its fall
constexpr float kArmAimReach = 200.0f;  // how far the view's ray looks for the arm's target
constexpr float kArmAimStart = 0.5f;    // the ray starts this far before the camera

// The water at the character: the surface's height above its feet and, when the surface lies
// above it, the flow along the ground. No water: depth -1, no flow.
void SampleWater(const PhysicsWorld& physics, bool seated, PlayerAvatar& avatar) {
    // Reset first, so that each early return below leaves the avatar with "no water" instead of
    // the last sample.
    avatar.water_depth = -1.0f;
    avatar.water_flow = glm::vec3(0.0f);
    if (!physics.water || seated) return;
    const glm::vec3 feet = physics.PlayerPosition();
    WaterSample sample;
    if (!physics.water->Sample(feet.x, feet.z, sample) || !std::isfinite(sample.height)) return;
    // Negative when the surface lies below the feet: a surface at 1.2 over feet at 0.9 gives 0.3,
    // one at 0.5 gives -0.4. Flow is set only in the first case.
    avatar.water_depth = sample.height - feet.y;
    if (sample.height > feet.y && (sample.flow.x != 0.0f || sample.flow.z != 0.0f))
        avatar.water_flow = glm::vec3(sample.flow.x, 0.0f, sample.flow.z);
}

// Where the view's ray first meets the world, else the point at the end of its reach.
glm::vec3 ArmAimTarget(const Application& app) {
    const glm::vec3 forward = app.camera.Forward();
    const glm::vec3 from = app.camera.position + kArmAimStart * forward;
    if (const std::optional<RayHit> hit = app.physics.RayCast(from, forward, kArmAimReach, entt::null)) return hit->point;
    // The ray started 0.5 ahead, so a miss aims at a point 200.5 from the camera.
    return from + kArmAimReach * forward;
}

// The hand's child named `name` (none for an empty name): the point that aims along the reach.
entt::entity ArmAimTip(const Scene& scene, entt::entity hand, const std::string& name) {
    if (name.empty()) return entt::null;
    // With several children of the same name, the first one found wins.
    for (const entt::entity e : scene.Children(hand))
        if (const NameComponent* n = scene.registry.try_get<NameComponent>(e); n && n->name == name) return e;
    return entt::null;
}

} // namespace

// Moves the weight linearly and clamps it to 0..1. From 0.5 with dt 0.02, aiming gives 0.68 and
// not aiming 0.4; a full raise takes about 0.11 s, a full fall 0.2 s. A negative dt counts as 0.
float StepArmAim(float weight, bool aiming, float dt) {
    const float step = std::max(0.0f, dt);
    return aiming ? std::min(1.0f, weight + kArmRaiseRate * step) : std::max(0.0f, weight - kArmLowerRate * step);
}

// The weight is stepped and published before any check of the body, so it goes on rising or
// falling while the body is hidden or absent.
void Application::AimPlayerArm(float dt) {
    player_body.aim_weight = StepArmAim(player_body.aim_weight, context.player_options.aiming, dt);
    context.aim_amount = player_body.aim_weight;
    const Registry& registry = scene.registry;
    const entt::entity* arm = player_body.arms[1];
    if (player_body.aim_weight <= 0.0f || !player_body.visible || !registry.valid(player_body.avatar)) return;
    // The solver needs the whole chain of upper arm, forearm and hand; if one is gone, the arm
    // keeps its animated pose.
    for (int i = 0; i < 3; ++i)
        if (arm[i] == entt::null || !registry.valid(arm[i])) return;
    const float yaw = glm::radians(player_body.facing_yaw);
    // The pole vector is horizontal and at right angles to the facing direction (cos yaw, 0, sin
    // yaw), on the body's right: at yaw 0 the body faces +X and the pole is +Z.
    SolveTwoBoneIkWeighted(scene, arm[0], arm[1], arm[2], ArmAimTip(scene, arm[2], context.player_options.aim_text),
                           ArmAimTarget(*this), glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)), player_body.aim_weight);
}

// Copies what the level and scripts allow into the avatar, then settles flight, the airborne state
// and water in that order, since later lines read earlier results.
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
    // The crouched height is a share of the height chosen here, so this must come first; the
    // chosen value is also reported back in the movement settings.
    avatar.eye_height = PlayerAvatar::ChooseEyeHeight(movement.eye_height, app.player_body.eye_height);
    avatar.crouch_eye_height = avatar.eye_height * PlayerAvatar::kCrouchEyeShare;
    movement.effective_eye_height = avatar.eye_height;
    // A run's fixed fly camera stays a fly camera whatever the level allows.
    if (!options.fly && !app.options.camera_position) avatar.free_fly = false;
    // Worked out before the request below, which depends on it.
    avatar.flight_allowed = options.flight && app.scene.environment.player;
    // -1 means no request. 1 starts flight if it is allowed, any other value ends it, and the
    // request is then used up so that it acts once.
    if (context.flight_request != -1) {
        avatar.in_flight = context.flight_request == 1 && avatar.flight_allowed;
        context.flight_request = -1;
    }
    // Player collision being off is taken as sitting. It comes after the request, so a seated
    // player can't be put into flight by it.
    const bool seated = app.physics.IsPlayerCollisionOff();
    if (seated) avatar.in_flight = false;
    // Hanging on a rope doesn't count as airborne, though the feet are off the ground.
    avatar.airborne = !app.physics.IsPlayerOnGround() && !app.physics.IsPlayerRopeAttached();
    SampleWater(app.physics, seated, avatar);
    avatar.crouch_wanted = false;
}

// The intent is blanked first, so each early return means standing still. A scripted move gets
// through even when the player has no control, but not past a script camera unless the context
// permits it.
void TakePlayerInput(Application& app, float dt, MoveIntent& intent) {
    GameContext& context = app.context;
    intent = MoveIntent{};
    if (context.script_camera && !context.player_moves_with_script_camera) return;
    if (!app.run.control && !context.scripted_move) return;
    std::optional<glm::vec2> move;
    if (context.scripted_move) move = glm::vec2(context.scripted_move_x, context.scripted_move_y);
    intent = app.player.TakeInput(app.input, app.camera, dt, move, context.scripted_move && context.scripted_move_run);
    // Set after TakeInput, whose result replaces the whole intent.
    intent.jump_speed = context.movement.jump;
}

void PreparePlayerStep(Application& app) {
    PlayerAvatar& avatar = app.player;
    GameContext& context = app.context;
    // The minus is needed because a positive turn about +Y takes +X towards -Z, while a yaw of 90
    // here means facing +Z, as in FinishPlayerStep.
    app.physics.holder_rotation = glm::angleAxis(-glm::radians(app.camera.yaw), kUp);
    // The state the physics returns is what gets stored and published, not the wish passed in.
    avatar.crouched = app.physics.SetPlayerCrouched(avatar.crouch_wanted || context.crouch_request);
    context.crouching = avatar.crouched;
    context.swimming = avatar.swimming;
    context.flying = avatar.in_flight;
}

void FinishPlayerStep(Application& app, const MoveIntent& intent) {
    PlayerAvatar& avatar = app.player;
    // Flight ends only on a real descent to the ground: a wanted vertical speed of -0.5 lands,
    // -0.05 skims along and keeps flying.
    if (intent.free_move && intent.desired_velocity.y < kLandingFall && app.physics.IsPlayerOnGround())
        avatar.in_flight = false;
    if (app.scene.environment.player && !app.options.server)
        if (Transform* t = app.scene.registry.try_get<Transform>(app.context.player_entity)) {
            const float yaw = glm::radians(app.player_body.facing_yaw);
            t->position = app.physics.PlayerPosition();
            t->rotation = glm::quatLookAt(glm::vec3(std::cos(yaw), 0.0f, std::sin(yaw)), kUp);
        }
    // A dedicated server has no character to carry its camera: it stays over the start.
    if (!app.context.script_camera && !app.context.free_camera && !app.options.server)
        avatar.Update(app.camera, app.physics);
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
        // try_get, so that a body without the component doesn't gain one just to be released.
        if (CharacterIK* ik = registry.try_get<CharacterIK>(body.avatar)) ReleaseTorsoAim(*ik);
        return;
    }
    CharacterIK& ik = registry.get_or_emplace<CharacterIK>(body.avatar);
    if (ik.torso.active && !ik.torso_from_aim) return;   // a script twists it
    AimTorsoFromView(ik, app.camera.position, app.camera.Forward());
}

// Runs for each hand that holds a valid entity. A body without CharacterIK gets one now and its
// fingers are posed from a later call, once the humanoid is known.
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
        // A negative value marks a grip not yet measured; the result is kept in the hold, so a
        // grip of 0 or more isn't measured again.
        if (hold.close < 0.0f) hold.close = MeasureGrip(app.scene, hold.entity);
        PoseHeldHand(app.scene, *ik, side, hold.close, 1.0f);
    }
}

// The stored morphs are set only on a separate avatar body that has no BodyMorph yet, so later
// changes to player_morphs don't reach a body that has one through this path. The shapes are
// applied in every case.
void UpdateAvatarBodyShape(Application& app) {
    Scene& scene = app.scene;
    const entt::entity body = app.player_body.avatar;
    if (!app.context.player_morphs.empty() && scene.registry.valid(body) && body != app.context.player_entity &&
        !scene.registry.all_of<BodyMorph>(body))
        SetBodyMorphs(scene, body, app.context.player_morphs, true);
    ApplyBodyShapes(scene);
}

// Blocked input clears the prompt and the focus at once, so nothing stale stays on screen. The
// grapple is still updated, with the flag telling it that input is off.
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
    // Copied last, so scripts see this frame's focus, including none.
    context.looked_at = app.focused_entity;
}

} // namespace kx
