// Moving with the hands in a headset: any steep static surface can be taken hold of by a hand
// that grips it (the controller's squeeze), the body is pulled along hand over hand, thrown off the wall when the last
// hand lets go or the player jumps, vaulted onto a ledge within reach, and glides while falling
// with both arms spread. The step only fills the frame's movement request, sets the player's
// velocity, drives the grapple and queues haptic pulses; the physics step moves the body.
#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"

namespace kx {

namespace {

constexpr float kSqueezePressed = 0.6f;       // a pressed edge rises above it
constexpr float kSqueezeReleased = 0.35f;     // a released edge falls below it
constexpr float kProbeLength = 0.2f;          // m from the hand
constexpr float kDiagonal = 0.707f;
constexpr glm::vec3 kProbeDirections[10] = {
    {1.0f, 0.0f, 0.0f},          {-1.0f, 0.0f, 0.0f},         {0.0f, 1.0f, 0.0f},
    {0.0f, -1.0f, 0.0f},         {0.0f, 0.0f, 1.0f},          {0.0f, 0.0f, -1.0f},
    {kDiagonal, 0.0f, kDiagonal}, {kDiagonal, 0.0f, -kDiagonal}, {-kDiagonal, 0.0f, kDiagonal},
    {-kDiagonal, 0.0f, -kDiagonal},
};
constexpr float kSteepNormalY = 0.7f;         // on the ground only steeper surfaces are climbable
constexpr float kHoldReach = 0.25f;           // m the hand may stray from its anchor
constexpr float kSmoothingRate = 30.0f;       // per second
constexpr float kPeakWindow = 0.12f;          // s a peak is kept
constexpr float kPeakUse = 0.15f;             // s a peak is young enough to fling with
constexpr float kFlingSpeedLimit = 22.0f;     // m/s
constexpr float kVaultLedgeAbove = 0.4f;      // m above the anchor
constexpr float kVaultBaseBelow = 1.0f;       // m the body's base may lie below the ledge top
constexpr glm::vec3 kVaultVelocity{0.0f, 1.5f, 0.0f};
constexpr float kGlideSpan = 1.1f;            // m between the hands, horizontally
constexpr float kGlideStartFall = -1.5f;      // m/s
constexpr float kPulseSeconds = 0.04f;
constexpr float kGrabPulse = 0.5f, kGrapplePulse = 0.3f, kVaultPulse = 0.4f, kGlidePulse = 0.2f;
// The ledge probe: ahead of the point, from above it, straight down.
constexpr float kLedgeAhead = 0.45f, kLedgeProbeUp = 1.2f, kLedgeProbeLength = 1.8f;
constexpr float kLedgeStartedInside = 0.05f;
constexpr float kLedgeClearance = 0.3f, kHighestVault = 2.6f, kTwiceGravity = 19.62f, kVaultPush = 3.0f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

glm::vec3 PositionOf(const Xr::Pose& pose) { return {pose.position[0], pose.position[1], pose.position[2]}; }

// A grip pose the hand code may use: tracked and finite.
bool GripValid(const Xr::HandState& s) {
    if (!s.grip.valid) return false;
    for (float v : s.grip.position)
        if (!std::isfinite(v)) return false;
    return true;
}

// The hit's normal of unit length; false when it isn't finite or has no length.
bool UnitNormal(const RayHit& hit, glm::vec3& normal) {
    const float length = glm::length(hit.normal);
    if (!std::isfinite(length) || length <= 0.0f) return false;
    normal = hit.normal / length;
    return true;
}

// The nearest hit of the ten probe rays on anything but a dynamic body (the first wins a tie).
std::optional<RayHit> ProbeAround(const PhysicsWorld& physics, const glm::vec3& from) {
    std::optional<RayHit> nearest;
    for (const glm::vec3& direction : kProbeDirections) {
        std::optional<RayHit> hit = physics.RayCast(from, direction, kProbeLength, entt::null);
        if (!hit || (hit->entity != entt::null && physics.IsDynamic(hit->entity))) continue;
        glm::vec3 normal;
        if (!UnitNormal(*hit, normal)) continue;
        hit->normal = normal;
        if (!nearest || hit->distance < nearest->distance) nearest = hit;
    }
    return nearest;
}

} // namespace

glm::vec3 XrPlay::HandOffset(int32_t hand) const {
    const glm::vec3 head = PositionOf(app.xr.HeadPose());
    const glm::vec3 grip = PositionOf(app.xr.Hand(hand == 1).grip);
    const glm::vec3 room(grip.x - head.x, grip.y + VrHeightLift(), grip.z - head.z);
    const glm::quat turn = glm::angleAxis(glm::radians(-(90.0f + vr_state.turn_angle)), glm::vec3(0.0f, 1.0f, 0.0f));
    return turn * room;
}

bool XrPlay::VrMovementActive(float dt) const {
    return dt > 0.0f && app.xr.Focused() && app.context.player_input && !app.context.ui_cursor && !app.physics.IsPlayerCollisionOff() &&
           !app.player.free_fly && app.scene.environment.player;
}

bool XrPlay::VrClimbingAllowed(float dt) const {
    return VrMovementActive(dt) && app.context.player_options.climb && app.xr.Running();
}

void XrPlay::QueueHapticPulse(int32_t hand, float seconds, float strength) {
    app.context.vr_haptics.push_back({seconds, strength, hand == 1 ? 1 : 0});
}

void XrPlay::UpdateVrClimbing(float dt, MoveIntent& request) {
    const bool moving = VrMovementActive(dt);
    const bool allowed = VrClimbingAllowed(dt);
    for (int32_t hand = 0; hand < 2; ++hand) UpdateClimbHand(hand, allowed);
    if (!allowed) {
        for (VrClimbHand& h : vr_climb.hands) h.holding = false;
        vr_climb.climbing_hand = -1;
    }
    JumpOffWall(request);
    VaultFromHold();
    MoveClimbingBody(dt, request);
    UpdateGlide(moving, request);
}

void XrPlay::UpdateClimbHand(int32_t hand, bool allowed) {
    VrClimbHand& h = vr_climb.hands[hand];
    const Xr::HandState& controller = app.xr.Hand(hand == 1);
    const float squeeze = std::isfinite(controller.squeeze) ? controller.squeeze : 0.0f;
    const bool pressed = squeeze > kSqueezePressed && h.last_squeeze <= kSqueezePressed;
    const bool released = squeeze < kSqueezeReleased && h.last_squeeze >= kSqueezeReleased;
    h.last_squeeze = squeeze;
    h.touching = false;
    if (!allowed) return;
    const glm::vec3 at = app.physics.PlayerPosition() + HandOffset(hand);
    if (h.holding) {
        KeepOrLetGoHold(hand, at, squeeze);
        return;
    }
    std::optional<RayHit> surface;
    if (GripValid(controller) && !app.context.vr_hands[hand].holding && app.grapple.state != Grapple::kAttached)
        surface = ProbeAround(app.physics, at);
    if (surface && (surface->normal.y < kSteepNormalY || !app.physics.IsPlayerOnGround())) {
        h.touching = true;
        // The grip takes hold: held as the hand comes to the surface, or pressed there.
        if ((h.armed && squeeze > kSqueezePressed) || pressed) {
            TakeClimbHold(hand, at, *surface);
            return;
        }
    } else {
        h.armed = true;
    }
    GrappleByGrip(hand, pressed, released);
}

void XrPlay::TakeClimbHold(int32_t hand, const glm::vec3& at, const RayHit& hit) {
    VrClimbHand& h = vr_climb.hands[hand];
    h.grab_point = hit.point;
    h.grab_normal = hit.normal;
    if (vr_climb.climbing_hand < 0) {
        vr_climb.climb_velocity = vr_climb.peak_velocity = app.physics.GetPlayerVelocity();
        vr_climb.last_target = app.physics.PlayerPosition();
        vr_climb.peak_age = 0.0f;
    }
    h.holding = true;
    h.anchor = at;
    vr_climb.climbing_hand = hand;
    if (app.grapple.state != Grapple::kIdle) app.grapple.Release(false);
    for (VrClimbHand& each : vr_climb.hands) each.grapple_fired = false;
    QueueHapticPulse(hand, kPulseSeconds, kGrabPulse);
}

void XrPlay::GrappleByGrip(int32_t hand, bool pressed, bool released) {
    VrClimbHand& h = vr_climb.hands[hand];
    const bool canFire = !h.touching && GripValid(app.xr.Hand(hand == 1)) && !app.context.vr_hands[hand].holding &&
                         app.grapple.enabled != 0 && app.grapple.vr_button == "grip";
    if (pressed && canFire) {
        if (app.grapple.Fire(app.context.vr_aim_origin[hand], app.context.vr_aim_direction[hand], hand)) {
            h.grapple_fired = true;
            QueueHapticPulse(hand, kPulseSeconds, kGrapplePulse);
        }
    } else if (released) {
        if (h.grapple_fired && app.grapple.state != Grapple::kIdle && app.grapple.owner == hand) app.grapple.Release(false);
        h.grapple_fired = false;
    }
}

void XrPlay::KeepOrLetGoHold(int32_t hand, const glm::vec3& at, float squeeze) {
    VrClimbHand& h = vr_climb.hands[hand];
    if (GripValid(app.xr.Hand(hand == 1)) && !app.context.vr_hands[hand].holding && squeeze >= kSqueezeReleased &&
        glm::distance(at, h.anchor) <= kHoldReach)
        return;
    h.holding = false;
    h.armed = false;
    if (vr_climb.climbing_hand != hand) return;
    const int32_t other = 1 - hand;
    if (vr_climb.hands[other].holding) {
        vr_climb.climbing_hand = other;
        vr_climb.hands[other].anchor = app.physics.PlayerPosition() + HandOffset(other);
        return;
    }
    vr_climb.climbing_hand = -1;
    const glm::vec3 v = vr_climb.peak_age < kPeakUse ? vr_climb.peak_velocity : vr_climb.climb_velocity;
    FlingPlayer(hand, v * std::min(1.9f, 1.2f + 0.1f * glm::length(v)));
}

void XrPlay::LetGoWithBothHands() {
    for (VrClimbHand& h : vr_climb.hands) h.holding = h.armed = false;
    vr_climb.climbing_hand = -1;
}

void XrPlay::JumpOffWall(const MoveIntent& request) {
    const int32_t hand = vr_climb.climbing_hand;
    if (hand < 0 || !app.input.Pressed(kActionJump)) return;
    LetGoWithBothHands();
    glm::vec3 v = vr_climb.climb_velocity;
    v.y += request.jump_speed;
    FlingPlayer(hand, v);
}

void XrPlay::VaultFromHold() {
    const int32_t hand = vr_climb.climbing_hand;
    if (hand < 0) return;
    const glm::vec3 anchor = vr_climb.hands[hand].anchor;
    glm::vec3 v = kVaultVelocity;
    float top = 0.0f;
    if (!LedgeBoost(anchor, app.physics.PlayerPosition(), v, &top)) return;
    const float base = anchor.y - HandOffset(hand).y;   // where the feet are while the hand holds
    if (top - anchor.y >= kVaultLedgeAbove || base <= top - kVaultBaseBelow) return;
    LetGoWithBothHands();
    if (Finite(v)) app.physics.SetPlayerVelocity(v);
    QueueHapticPulse(hand, kPulseSeconds, kVaultPulse);
}

void XrPlay::MoveClimbingBody(float dt, MoveIntent& request) {
    const int32_t hand = vr_climb.climbing_hand;
    if (hand < 0 || !(dt > 0.0f)) return;
    const glm::vec3 target = vr_climb.hands[hand].anchor - HandOffset(hand);
    request.move_to = true;
    request.target_point = target;
    request.jump = false;
    request.free_move = false;
    const float f = std::min(1.0f, kSmoothingRate * dt);
    vr_climb.climb_velocity += ((target - vr_climb.last_target) / dt - vr_climb.climb_velocity) * f;
    vr_climb.last_target = target;
    vr_climb.peak_age += dt;
    if (vr_climb.peak_age > kPeakWindow || glm::length(vr_climb.climb_velocity) >= glm::length(vr_climb.peak_velocity)) {
        vr_climb.peak_velocity = vr_climb.climb_velocity;
        vr_climb.peak_age = 0.0f;
    }
}

void XrPlay::UpdateGlide(bool moving, MoveIntent& request) {
    bool gliding = false;
    if (moving && app.context.player_options.glide && vr_climb.climbing_hand < 0 && !app.player.in_flight &&
        !app.physics.IsPlayerRopeAttached() && !app.physics.IsPlayerOnGround()) {
        const GameContext::VrHandState& left = app.context.vr_hands[0];
        const GameContext::VrHandState& right = app.context.vr_hands[1];
        const glm::vec3 head = app.context.vr_head_position;
        const float span = glm::length(glm::vec2(right.position.x - left.position.x, right.position.z - left.position.z));
        const bool spread = ArmSpread(left, head) && ArmSpread(right, head) && span > kGlideSpan;
        if (spread && (vr_climb.gliding || app.physics.GetPlayerVelocity().y < kGlideStartFall)) {
            // The heading from the view along the ground; looking down dives faster and sinks faster.
            const glm::vec3 view = app.camera.Forward();
            glm::vec3 forward(view.x, 0.0f, view.z);
            forward = glm::length(forward) < 0.001f ? glm::vec3(0.0f, 0.0f, -1.0f) : glm::normalize(forward);
            const float t = std::max(0.0f, -view.y);
            const float speed = 11.0f + 9.0f * t;
            request.free_move = true;
            request.desired_velocity = glm::vec3(forward.x * speed, -(2.5f + 12.0f * t), forward.z * speed);
            gliding = true;
        }
    }
    if (gliding != vr_climb.gliding)
        for (int32_t hand = 0; hand < 2; ++hand) QueueHapticPulse(hand, kPulseSeconds, kGlidePulse);
    vr_climb.gliding = gliding;
}

bool XrPlay::ArmSpread(const GameContext::VrHandState& hand, const glm::vec3& head) {
    if (!hand.active) return false;
    const float out = glm::length(glm::vec2(hand.position.x - head.x, hand.position.z - head.z));
    const float height = hand.position.y - head.y;
    return out > 0.4f && height > -0.65f && height < 0.3f;
}

void XrPlay::FlingPlayer(int32_t hand, glm::vec3 velocity) {
    if (!Finite(velocity)) return;
    const float speed = glm::length(velocity);
    if (speed > kFlingSpeedLimit) velocity *= kFlingSpeedLimit / speed;
    if (velocity.y > 1.0f && hand >= 0 && hand < 2)
        LedgeBoost(vr_climb.hands[hand].anchor, app.physics.PlayerPosition(), velocity);
    if (Finite(velocity)) app.physics.SetPlayerVelocity(velocity);
}

bool XrPlay::LedgeBoost(const glm::vec3& point, const glm::vec3& playerPosition, glm::vec3& velocity,
                             float* ledge_top) const {
    glm::vec3 dir(point.x - playerPosition.x, 0.0f, point.z - playerPosition.z);
    if (!(glm::length(dir) >= 0.001f)) return false;
    dir = glm::normalize(dir);
    const glm::vec3 from = point + dir * kLedgeAhead + glm::vec3(0.0f, kLedgeProbeUp, 0.0f);
    const std::optional<RayHit> hit = app.physics.RayCast(from, glm::vec3(0.0f, -1.0f, 0.0f), kLedgeProbeLength, entt::null);
    glm::vec3 normal;
    if (!hit || hit->distance <= kLedgeStartedInside || !UnitNormal(*hit, normal) || normal.y <= kSteepNormalY)
        return false;
    const float top = hit->point.y;
    const float h = top + kLedgeClearance - playerPosition.y;
    if (!(h > 0.0f && h < kHighestVault)) return false;
    const float rise = std::sqrt(kTwiceGravity * h);
    const float push = std::max(0.0f, kVaultPush - (dir.x * velocity.x + dir.z * velocity.z));
    velocity.x += dir.x * push;
    velocity.z += dir.z * push;
    velocity.y = std::max(rise, velocity.y);
    if (ledge_top) *ledge_top = top;
    return true;
}

} // namespace kx
