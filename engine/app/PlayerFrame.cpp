#include "app/PlayerFrame.h"

#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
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

// Where the view's ray first meets the world, else the point at the end of its reach.
glm::vec3 ArmAimTarget(const Application& app) {
    const glm::vec3 forward = app.camera.Forward();
    const glm::vec3 from = app.camera.position + kArmAimStart * forward;
    if (const std::optional<RayHit> hit = app.physics.RayCast(from, forward, kArmAimReach, entt::null)) return hit->point;
    return from + kArmAimReach * forward;
}

// The hand's child named `name` (none for an empty name): the point that aims along the reach.
entt::entity ArmAimTip(const Scene& scene, entt::entity hand, const std::string& name) {
    if (name.empty()) return entt::null;
    for (const entt::entity e : scene.Children(hand))
        if (const NameComponent* n = scene.registry.try_get<NameComponent>(e); n && n->name == name) return e;
    return entt::null;
}

} // namespace

float StepArmAim(float weight, bool aiming, float dt) {
    const float step = std::max(0.0f, dt);
    return aiming ? std::min(1.0f, weight + kArmRaiseRate * step) : std::max(0.0f, weight - kArmLowerRate * step);
}

void PlayerPlay::AimPlayerArm(float dt) {
    player_body.aim_weight = StepArmAim(player_body.aim_weight, app.context.player_options.aiming, dt);
    app.context.aim_amount = player_body.aim_weight;
    const Registry& registry = app.scene.registry;
    const entt::entity* arm = player_body.arms[1];
    if (player_body.aim_weight <= 0.0f || !player_body.visible || !registry.valid(player_body.avatar)) return;
    for (int i = 0; i < 3; ++i)
        if (arm[i] == entt::null || !registry.valid(arm[i])) return;
    const float yaw = glm::radians(player_body.facing_yaw);
    SolveTwoBoneIkWeighted(app.scene, arm[0], arm[1], arm[2], ArmAimTip(app.scene, arm[2], app.context.player_options.aim_text),
                           ArmAimTarget(app), glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)), player_body.aim_weight);
}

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
    avatar.eye_height = PlayerAvatar::ChooseEyeHeight(movement.eye_height, app.player_play.player_body.eye_height);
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

constexpr float kClimbOutReach = 0.6f;   // the highest edge top above the water a swimmer climbs onto
constexpr float kClimbWallReach = 0.9f;  // how far ahead of the feet an edge's side counts as reached
constexpr float kClimbOver = 0.35f;      // how far past the edge's side the swimmer comes to stand
constexpr float kClimbLift = 0.08f;      // the feet come this far above the edge's top
constexpr float kClimbLongest = 2.0f;    // a climb that takes longer than this gives up

// The top of the edge the swimmer swims against, when its side is within reach ahead under the
// surface and its top is a floor no higher than kClimbOutReach above the water.
std::optional<glm::vec3> EdgeTopAhead(const PhysicsWorld& physics, const glm::vec3& feet, float surface,
                                      const glm::vec3& ahead) {
    const glm::vec3 under(feet.x, surface - 0.1f, feet.z);
    const std::optional<RayHit> side = physics.RayCast(under, ahead, kClimbWallReach, entt::null);
    if (!side) return std::nullopt;
    const glm::vec3 over = side->point + ahead * kClimbOver;
    const float from = surface + kClimbOutReach + 0.3f;
    const std::optional<RayHit> top =
        physics.RayCast(glm::vec3(over.x, from, over.z), glm::vec3(0.0f, -1.0f, 0.0f), kClimbOutReach + 0.5f, entt::null);
    if (!top || top->point.y > surface + kClimbOutReach || top->point.y < surface - 0.1f) return std::nullopt;
    if (top->normal != glm::vec3(0.0f) && top->normal.y < 0.7f) return std::nullopt;
    return top->point;
}

// A swimmer swimming against an edge with jump held climbs out when the edge's top is within
// reach above the water: straight up beside the edge, then over it onto its top.
void ClimbOutOfWater(Application& app, MoveIntent& intent, float dt) {
    PlayerAvatar& avatar = app.player;
    const glm::vec3 feet = app.physics.PlayerPosition();
    if (!avatar.climbing_out) {
        const glm::vec3 flat(intent.desired_velocity.x - 0.9f * avatar.water_flow.x, 0.0f,
                             intent.desired_velocity.z - 0.9f * avatar.water_flow.z);
        if (!avatar.swimming || !app.input.Down(kActionJump) || glm::length(flat) < 0.3f) return;
        const std::optional<glm::vec3> top =
            EdgeTopAhead(app.physics, feet, feet.y + avatar.water_depth, glm::normalize(flat));
        if (!top) return;
        avatar.climbing_out = true;
        avatar.climb_risen = false;
        avatar.climb_time = 0.0f;
        avatar.climb_top = *top + glm::vec3(0.0f, kClimbLift, 0.0f);
        avatar.climb_rise = glm::vec3(feet.x, avatar.climb_top.y, feet.z);
    }
    avatar.climb_time += dt;
    if (!avatar.climb_risen && feet.y >= avatar.climb_rise.y - 0.03f) avatar.climb_risen = true;
    const glm::vec3 target = avatar.climb_risen ? avatar.climb_top : avatar.climb_rise;
    const glm::vec2 left(target.x - feet.x, target.z - feet.z);
    if ((avatar.climb_risen && glm::length(left) < 0.05f) || avatar.climb_time > kClimbLongest) {
        avatar.climbing_out = false;
        return;
    }
    intent = MoveIntent{};
    intent.move_to = true;
    intent.target_point = target;
}

void TakePlayerInput(Application& app, float dt, MoveIntent& intent) {
    GameContext& context = app.context;
    intent = MoveIntent{};
    if (context.script_camera && !context.player_moves_with_script_camera) return;
    if (!app.run.control && !context.scripted_move) return;
    std::optional<glm::vec2> move;
    if (context.scripted_move) move = glm::vec2(context.scripted_move_x, context.scripted_move_y);
    intent = app.player.TakeInput(app.input, app.camera, dt, move, context.scripted_move && context.scripted_move_run);
    ClimbOutOfWater(app, intent, dt);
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
            const float yaw = glm::radians(app.player_play.player_body.facing_yaw);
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
        app.xr.Running() || app.xr_play.fake_vr ? app.camera.position : app.player.EyePosition(app.physics);
}

void AimPlayerTorso(Application& app) {
    Registry& registry = app.scene.registry;
    const PlayerPlay::PlayerBody& body = app.player_play.player_body;
    if (!registry.valid(body.avatar)) return;
    const bool aims = body.visible && body.rigged && app.run.control && !app.context.script_camera &&
                      !app.physics.IsPlayerCollisionOff() && app.camera_modes.DrivenVehicle() == entt::null;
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
    const entt::entity body = app.player_play.player_body.avatar;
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
        app.player_play.focused_entity = entt::null;
    } else {
        app.player_play.UpdatePickUp();
    }
    app.player_play.UpdateGrapple(dt, input_allowed);
    context.looked_at = app.player_play.focused_entity;
}

} // namespace kx
