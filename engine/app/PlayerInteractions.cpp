// The local player's built-in tools, after the environment's update: what it aims at, using
// scripted objects, picking up, dropping and throwing bodies; the flashlight with its battery;
// the grapple's input; and where carried bodies are held.
#include <algorithm>
#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"

namespace kx {

namespace {

constexpr float kBeyondReach = 3.0f;         // m the pick-up ray reaches past the reference point
constexpr float kFromReference = 3.3f;       // m a kept hit may lie from the reference point
constexpr float kSearchRadius = 3.0f;        // m, third person's search around the player
constexpr float kNearest = 0.001f;
constexpr float kSearchCone = 0.8660254f;    // cos 30 degrees
constexpr float kSightSlack = 0.35f;         // m a ray toward a candidate may stop short of it
constexpr int kMostPromptParents = 16;       // parent links a prompt is looked for along
constexpr float kMostCarriedMass = 150.0f;
constexpr float kThrowSpeed = 14.0f;         // m/s along the view
constexpr float kCarryDistance = 2.0f;       // m along the view from the eyes
constexpr float kLowBattery = 0.15f;         // of a full charge: below it the light flickers
constexpr float kNoBodyRadius = 0.25f;
constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};

// The glyph of an action in a prompt: "{@grab} " (the HUD draws it as the action's control).
std::string Glyph(const char* action) { return std::string("{@") + action + "} "; }

glm::vec3 FiniteOrRest(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) ? v : glm::vec3(0.0f);
}

// The player rides or drives something: its character's collision is off.
bool Seated(const Application& app) { return app.physics.IsPlayerCollisionOff(); }

bool HasPlayer(const Application& app) { return app.scene.environment.player && !app.options.server; }

// Where the pick-up measures from: the avatar's eyes in a level with a player, else the camera.
glm::vec3 ReferencePoint(const Application& app) {
    return HasPlayer(app) ? app.player.EyePosition(app.physics) : app.camera.position;
}

// Whether a body may be carried: dynamic, marked grabbable and no heavier than 150.
bool Carriable(const Application& app, entt::entity e) {
    const PhysicsBody* body = app.scene.registry.try_get<PhysicsBody>(e);
    return body && body->grabbable && app.physics.IsDynamic(e) && app.physics.GetMass(e) <= kMostCarriedMass;
}

// The entity or its nearest ancestor (within 16 links) whose script offers a prompt; null when
// none does. Its prompt text goes to `prompt` when given.
entt::entity PromptOwner(Application& app, entt::entity e, std::string* prompt) {
    for (int links = 0; e != entt::null && links <= kMostPromptParents; ++links, e = app.scene.ParentOf(e))
        if (app.scripts.InteractPrompt(e, prompt)) return e;
    return entt::null;
}

glm::vec3 WorldPosition(const Scene& scene, entt::entity e) {
    return glm::vec3(scene.registry.get<WorldTransform>(e).world[3]);
}

// Third person: the interactable entity within 3 m of the reference point best lined up with the
// view (within 30 degrees) that the reference point can see; scripted objects first, then bodies.
entt::entity SearchAround(Application& app, const glm::vec3& reference) {
    const Registry& registry = app.scene.registry;
    const glm::vec3 forward = app.camera.Forward();
    entt::entity best = entt::null;
    float best_alignment = kSearchCone;
    auto consider = [&](entt::entity e) {
        if (!registry.all_of<WorldTransform>(e) || registry.all_of<Template>(e)) return;
        const glm::vec3 to = WorldPosition(app.scene, e) - reference;
        const float distance = glm::length(to);
        if (distance < kNearest || distance > kSearchRadius || !app.player_play.CanInteract(e)) return;
        const float alignment = glm::dot(forward, to / distance);
        if (alignment <= best_alignment) return;
        const auto hit = app.physics.RayCast(reference, to, distance, entt::null);
        if (hit && hit->distance < distance - kSightSlack && hit->entity != e) return;
        best = e;
        best_alignment = alignment;
    };
    for (entt::entity e : registry.view<Script>()) consider(e);
    for (entt::entity e : registry.view<PhysicsBody>()) consider(e);
    return best;
}

// The light's place and the point it shines at: the right VR hand's, beside the body in third
// person (or with the free camera), else right of, below and before the eyes.
void PlaceFlashlight(Application& app, Transform& light) {
    const Camera& camera = app.camera;
    const glm::vec3 f = camera.Forward(), r = camera.Right(), c = camera.position;
    const Registry& registry = app.scene.registry;
    const entt::entity hand = app.xr_play.vr_state.hands[1];
    glm::vec3 at, direction;
    if (app.xr_play.IsVrView() && registry.valid(hand) && registry.all_of<WorldTransform>(hand)) {
        const glm::mat4& world = registry.get<WorldTransform>(hand).world;
        at = glm::vec3(world[3]);
        direction = glm::vec3(world[0]);
    } else if ((app.player.third_person || app.context.free_camera) &&
               registry.all_of<WorldTransform>(app.context.player_entity)) {
        at = WorldPosition(app.scene, app.context.player_entity) + glm::vec3(0.0f, 1.35f, 0.0f) + 0.3f * r;
        direction = c + 25.0f * f - at;
    } else {
        at = c + 0.22f * r + 0.18f * glm::cross(f, r) + 0.25f * f;
        direction = c + 20.0f * f - at;
    }
    if (glm::length(direction) > 0.0f) direction = glm::normalize(direction);
    else direction = f;
    light.position = at;
    light.rotation = glm::quatLookAt(direction, std::fabs(direction.y) > 0.99f ? glm::vec3(0, 0, 1) : kUp);
}

} // namespace

float FlashlightBrightness(const Flashlight& light, float time) {
    if (!light.on || light.battery == 0.0f) return 0.0f;
    if (!light.flicker || light.battery < 0.0f || light.battery_capacity <= 0.0f) return 1.0f;
    const float r = light.battery / light.battery_capacity;
    if (r >= kLowBattery) return 1.0f;
    const float k = 1.0f - std::max(0.0f, r) / kLowBattery;
    const float o = std::sin(13.3f * time + 1.7f), p = std::sin(37.0f * time), q = std::sin(3.1f * time + 0.4f),
                v = std::sin(61.0f * time);
    const float dip = 1.0f - 0.9f * k < o * p * q ? 0.15f : 1.0f;
    return dip * (1.0f - 0.65f * k) * (1.0f - (0.5f * v + 0.5f) * 0.12f * k);
}

bool PlayerPlay::CanInteract(entt::entity e) {
    if (!app.scene.registry.valid(e)) return false;
    return PromptOwner(app, e, nullptr) != entt::null || Carriable(app, e);
}

void PlayerPlay::UpdatePickUp() {
    GameContext& c = app.context;
    c.interaction_prompt.clear();
    focused_entity = entt::null;

    // Something carried: drop it with the player's speed, or throw it along the view.
    if (app.physics.held_entity != entt::null) {
        c.interaction_prompt = Glyph("grab") + "Drop    " + Glyph("throw") + "Throw";
        const glm::vec3 velocity = app.physics.GetPlayerVelocity();
        if (app.input.Pressed(kActionGrab))
            app.physics.Drop(FiniteOrRest(velocity));
        else if (app.input.Pressed(kActionThrow)) {
            glm::vec3 origin, along = app.camera.Forward();
            int32_t hand = -1;
            if (app.xr_play.AimingVrHand(origin, along, hand)) along = glm::normalize(along);
            else along = app.camera.Forward();
            app.physics.Drop(FiniteOrRest(velocity + kThrowSpeed * along));
        }
        return;
    }

    // The aim from the aiming VR hand (reaching from the hand itself), else from the camera, the
    // reach being how far the camera stands from the reference point.
    glm::vec3 origin = app.camera.position, direction = app.camera.Forward();
    int32_t aimingHand = -1;
    const bool fromHand = app.xr_play.AimingVrHand(origin, direction, aimingHand);
    if (fromHand) direction = glm::normalize(direction);
    else origin = app.camera.position, direction = app.camera.Forward();
    const glm::vec3 reference = fromHand ? origin : ReferencePoint(app);
    const float reach = fromHand ? 0.0f : glm::distance(origin, reference);
    entt::entity kept = entt::null;
    if (const auto hit = app.physics.RayCast(origin, direction, reach + kBeyondReach, entt::null)) {
        const bool behind_player = !fromHand && app.player.third_person && reach > hit->distance;
        if (!behind_player && glm::distance(hit->point, reference) <= kFromReference &&
            app.scene.registry.valid(hit->entity))
            kept = hit->entity;
    }
    if (app.player.third_person && (kept == entt::null || !CanInteract(kept))) kept = SearchAround(app, reference);
    if (kept == entt::null) return;
    focused_entity = kept;

    std::string prompt;
    if (const entt::entity owner = PromptOwner(app, kept, &prompt); owner != entt::null) {
        c.interaction_prompt = Glyph("use") + prompt;
        if (app.input.Pressed(kActionUse)) app.scripts.FireInteract(owner);
        return;
    }
    if (c.player_options.carrying && Carriable(app, kept)) {
        c.interaction_prompt = Glyph("grab") + "Pick up";
        if (app.input.Pressed(kActionGrab)) app.physics.Grab(kept);
    }
}

void PlayerPlay::UpdateFlashlight(float dt) {
    Flashlight& light = app.context.flashlight;
    if (light.allowed && !Seated(app) && app.input.Pressed(kActionFlashlight)) light.on = !light.on;
    if (light.on && light.battery > 0.0f) light.battery = std::max(0.0f, light.battery - dt);
    light.lit = FlashlightBrightness(light, app.context.game_time);

    Registry& registry = app.scene.registry;
    if (light.entity != entt::null && !registry.valid(light.entity)) light.entity = entt::null;
    if (light.entity == entt::null) {
        if (light.lit <= 0.0f) return;
        light.entity = app.scene.CreateEntity("Player Flashlight");
        registry.emplace<Light>(light.entity);
    }
    if (Transform* t = registry.try_get<Transform>(light.entity)) PlaceFlashlight(app, *t);
    Light& spot = registry.get_or_emplace<Light>(light.entity);
    spot.kind = LightKind::Spot;
    spot.color = light.color;
    spot.intensity = light.intensity * light.lit;
    spot.range = light.range;
    spot.outer_cone = glm::radians(std::clamp(light.cone, 2.0f, 170.0f) / 2.0f);
    spot.inner_cone = 0.55f * spot.outer_cone;
    spot.cast_shadows = true;
}

void PlayerPlay::UpdateGrapple(float dt, bool input_allowed) {
    // The player's own input, while it stands in the level on its own feet and its controls work.
    const bool input_on = input_allowed && dt > 0.0f && app.grapple.enabled != 0 && app.context.player_input && !Seated(app) &&
                          !app.player.free_fly && app.scene.environment.player;
    if (input_on && app.xr.Running()) app.xr_play.UpdateVrGrapple(dt);
    const bool flying = app.grapple.state == Grapple::kFlyingToHit || app.grapple.state == Grapple::kFlyingToNothing;
    const bool attached = app.grapple.state == Grapple::kAttached;
    if (input_on) {
        // Hold to swing: fired by the press (from the aiming hand in VR), let go with the key.
        if (app.input.Pressed(kActionGrapple) && app.physics.held_entity == entt::null) {
            glm::vec3 origin = app.camera.position, direction = app.camera.Forward();
            int32_t hand = -1;
            if (!app.xr_play.AimingVrHand(origin, direction, hand)) {
                origin = app.camera.position, direction = app.camera.Forward();
                hand = -1;
            }
            app.grapple.Fire(origin, direction, hand);
            grapple_held = true;
            app.xr_play.vr_grapple.by_trigger = false;
        } else if (!app.input.Down(kActionGrapple) && grapple_held && (attached || flying) && !app.xr_play.vr_grapple.by_trigger) {
            // A trigger's grapple is let go by its trigger, not by the key it was never held on.
            app.grapple.Release(false);
            grapple_held = false;
        }
    }
    if (app.input.Pressed(kActionJump) && app.grapple.state == Grapple::kAttached) {
        app.grapple.Release(true);
        grapple_held = false;
    }

    const glm::vec3 start = GrappleRopeStart();
    app.grapple.Update(dt, start);
    app.net_play.grapple_rope_points.clear();
    if (app.grapple.state != Grapple::kIdle) {
        app.net_play.grapple_rope_points = app.grapple.path;
        app.net_play.grapple_rope_points.push_back(start);
    }
    app.net_play.UpdateRemoteRopes(dt);
    if (app.grapple.state != Grapple::kIdle || !app.net_play.remote_ropes.empty()) app.scene.UpdateWorldTransforms();
}

glm::vec3 PlayerPlay::CarryPoint() const {
    // The tracked hand that holds the tool carries in front of it, kept out of the body.
    const int32_t hand = app.context.vr_default_hand == 0 ? 0 : 1;
    if (app.context.vr_holds_tool[hand] && app.context.vr_hands[hand].active) return VrHandCarryPoint(hand);
    // The body's shown hands come with the shown-hands issue; there are no hands on the desktop,
    // so a carried body hangs along the view from the player's eyes (in front of the camera in a
    // level without a player).
    const glm::vec3 eyes = HasPlayer(app) ? app.player.EyePosition(app.physics) : app.camera.position;
    return eyes + kCarryDistance * app.camera.Forward();
}

glm::vec3 PlayerPlay::VrHandCarryPoint(int32_t hand) const {
    const float radius = PlayerBodyRadius();
    const glm::vec3 at = app.context.vr_hands[hand].position;
    const glm::vec3 body = HasPlayer(app) ? app.physics.PlayerPosition() : app.camera.position;
    glm::vec3 out(at.x - body.x, 0.0f, at.z - body.z);
    if (glm::length(out) <= 0.05f) {
        const glm::vec3 f = app.camera.Forward();
        out = glm::vec3(f.x, 0.0f, f.z);
    }
    out = glm::length(out) > 0.0f ? glm::normalize(out) : glm::vec3(0.0f, 0.0f, -1.0f);
    glm::vec3 point = at;
    const float reach = radius + 0.35f;
    if (glm::length(glm::vec2(at.x - body.x, at.z - body.z)) < reach) point = body + reach * out;
    point.y = at.y - (radius + 0.04f);
    return point;
}

float PlayerPlay::PlayerBodyRadius() const {
    const Registry& registry = app.scene.registry;
    if (!registry.valid(player_body.avatar)) return kNoBodyRadius;
    float widest = -1.0f;
    for (entt::entity e : player_body.meshes) {
        const MeshRenderer* renderer = registry.try_get<MeshRenderer>(e);
        if (!renderer) continue;
        const glm::vec3 scale = MatrixScale(app.scene.WorldMatrix(e));
        for (const MeshPart& part : renderer->parts) {
            if (!part.mesh || part.mesh->bounds_min.x > part.mesh->bounds_max.x) continue;
            const glm::vec3 extent = (part.mesh->bounds_max - part.mesh->bounds_min) * scale;
            widest = std::max({widest, extent.x, extent.z});
        }
    }
    if (widest < 0.0f) return kNoBodyRadius;
    return std::clamp(0.5f * widest, 0.05f, 1.0f);
}

} // namespace kx
