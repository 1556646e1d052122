// The grapple from the hands in a headset: a trigger fires it along the hand's aim and lets it
// go, and the hand that fired pulls the rope in hand over hand. Also the other players' grapple
// ropes in a network game, and this player's rope sent to them.
#include <algorithm>
#include <cmath>
#include <string>

#include "app/Application.h"

namespace kx {

namespace {

constexpr float kTriggerPressed = 0.5f;     // a press rises above it
// Between the two thresholds nothing happens: easing the trigger from 0.6 to 0.4 keeps the rope,
// and going below 0.3 lets it go.
constexpr float kTriggerReleased = 0.3f;    // a release falls below it
constexpr float kEmptyHandedFor = 0.4f;     // s a hand must hold nothing before it fires
constexpr float kFirePulse = 0.3f, kPullPulse = 0.4f, kPulseSeconds = 0.05f;
constexpr float kMostHandStep = 0.3f;       // m: a longer jump of the hand is tracking, not a pull
constexpr float kPullRising = 25.0f, kPullFalling = 6.0f;   // smoothing rates per second
constexpr float kPulling = 0.5f;            // m/s of pull that reels the rope in
constexpr float kReelPerPull = 6.0f;
constexpr float kLeastReelSpeed = 15.0f;
constexpr float kVelocityRate = 8.0f;       // per second
constexpr float kNearAnchor = 1.0f;         // m: close enough to vault over the anchor's ledge
constexpr float kVaultAboveAnchor = 0.6f;
constexpr float kShortestRope = 0.001f;
constexpr float kLongEnoughToPull = 0.5f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

} // namespace

// The outputs may be written even when the answer is false, so use them only after true.
bool XrPlay::AimingVrHand(glm::vec3& origin, glm::vec3& direction, int32_t& hand) const {
    if (!IsVrView()) return false;
    hand = app.context.vr_default_hand == 0 ? 0 : 1;
    if (!app.context.vr_hands[hand].active) return false;
    // The headset's own aim check applies only while it runs; otherwise the recorded hand decides.
    if (app.xr.Running() && !app.xr.Hand(hand == 1).aim.valid) return false;
    origin = app.context.vr_aim_origin[hand];
    direction = app.context.vr_aim_direction[hand];
    return Finite(origin) && Finite(direction) && glm::length(direction) > 1e-6f;
}

bool XrPlay::VrHandPressTaken(int32_t hand, bool climbAllowed) const {
    const GameContext::VrHandState& record = app.context.vr_hands[hand];
    // A hand that holds something or is busy keeps its press. Climbing holds and touches count
    // only where climbing is allowed.
    if (record.holding || record.busy) return true;
    const VrClimbHand& climb = vr_climb.hands[hand];
    return climbAllowed && (climb.holding || climb.touching);
}

void XrPlay::UpdateVrGrapple(float dt) {
    const bool climbAllowed = VrClimbingAllowed(dt);
    // With the grapple on the grip in a climbing level the triggers are left to the hands.
    if (!(climbAllowed && app.grapple.vr_button == "grip"))
        for (int32_t hand = 0; hand < 2; ++hand) ReadVrGrappleTrigger(hand, dt, climbAllowed);
    // Read after the triggers, since a press or release this frame can change the owner and the
    // state.
    const int32_t owner = app.grapple.owner;
    // The owner is checked before it serves as an index: any value but 0 or 1 is not a hand.
    const bool tracked = owner == 0 || owner == 1 ? app.context.vr_hands[owner].active && app.xr.Hand(owner == 1).grip.valid : false;
    if (app.grapple.state == Grapple::kAttached && tracked) PullGrappleByHand(dt);
    else StopPullingGrapple();
}

void XrPlay::ReadVrGrappleTrigger(int32_t hand, float dt, bool climbAllowed) {
    // A reading that isn't finite counts as a released trigger.
    const float trigger = FiniteOrZero(app.xr.Hand(hand == 1).trigger);
    float& last = vr_grapple.last_trigger[hand];
    const bool pressed = trigger > kTriggerPressed && last <= kTriggerPressed;
    const bool released = trigger < kTriggerReleased && last >= kTriggerReleased;
    // Stored after both edges are worked out, and also when the press is refused below, so a
    // trigger kept down doesn't fire later when the hand becomes free.
    last = trigger;
    float& empty = vr_grapple.hold_time[hand];
    // An entity held through physics resets the time of both hands. Firing needs more than 0.4 s
    // of empty hand, so one that has just let go of something doesn't shoot at once.
    empty = app.context.vr_hands[hand].holding || app.physics.held_entity != entt::null ? 0.0f : empty + dt;
    if (pressed) {
        const bool aimValid = app.xr.Hand(hand == 1).aim.valid && Finite(app.context.vr_aim_origin[hand]) &&
                              Finite(app.context.vr_aim_direction[hand]);
        // Only the default hand gives way to a focused entity the player can interact with.
        const bool pointsAtSomething = hand == app.context.vr_default_hand && app.player_play.CanInteract(app.player_play.focused_entity);
        if (aimValid && empty > kEmptyHandedFor && !pointsAtSomething && !VrHandPressTaken(hand, climbAllowed)) {
            app.grapple.Fire(app.context.vr_aim_origin[hand], app.context.vr_aim_direction[hand], hand);
            app.player_play.grapple_held = true;
            vr_grapple.by_trigger = true;
            // Fire may leave the grapple idle, and then there is no pulse.
            if (app.grapple.state != Grapple::kIdle) QueueHapticPulse(hand, kPulseSeconds, kFirePulse);
        }
    } else if (released && app.grapple.state == Grapple::kAttached && app.grapple.owner == hand) {
        // Only the hand that fired can let go; the other trigger's release changes nothing.
        app.grapple.Release(false);
        app.player_play.grapple_held = false;
    }
}

void XrPlay::PullGrappleByHand(float dt) {
    const int32_t hand = app.grapple.owner;
    const glm::vec3 at = app.physics.PlayerPosition() + HandOffset(hand);
    // The rope's last path point, or the target while there is no path.
    const glm::vec3 anchor = app.grapple.path.empty() ? app.grapple.target : app.grapple.path.back();
    const glm::vec3 toAnchor = anchor - at;
    const float w = glm::length(toAnchor);
    const glm::vec3 d = w > kShortestRope ? toAnchor / w : glm::vec3(0.0f);
    VrGrappleHands& g = vr_grapple;
    float raw = 0.0f;
    // Speed of the hand away from the anchor: moving back 0.02 m in 0.01 s gives 2 m/s, moving
    // towards it gives 0. The first frame, a jump of 0.3 m or more and a zero dt count as no pull.
    if (w > kShortestRope && g.last_hand_valid && glm::distance(at, g.last_hand) < kMostHandStep && dt > 0.0f)
        raw = std::max(0.0f, -glm::dot(d, at - g.last_hand) / dt);
    // Rises fast and falls slowly, so the pull outlasts the reach for the next grip. With dt 0.01,
    // a raw 2 m/s lifts 0 to 0.5, and a raw 0 then lowers it only to 0.47. The cap of 1 prevents
    // overshoot in long frames.
    g.pull_speed += (raw - g.pull_speed) * std::min(1.0f, dt * (raw > g.pull_speed ? kPullRising : kPullFalling));
    g.last_hand = at;
    g.last_hand_valid = true;
    const float most = 2.0f * std::max(kLeastReelSpeed, app.grapple.speed);
    // A pull of 2 m/s reels at 12; with a grapple speed of 10, one of 8 m/s would give 48 but
    // stops at 30.
    const float reel = g.pull_speed > kPulling ? std::min(most, kReelPerPull * g.pull_speed) : 0.0f;
    g.reel = reel;
    if (app.grapple.mode != "pull") app.grapple.SetReel(reel);
    const bool pulling = g.pull_speed > kPulling && w > kLongEnoughToPull;
    if (pulling) {
        glm::vec3 v = app.physics.GetPlayerVelocity();
        // Changes only the speed along the rope, so sideways swing survives. At 4 towards the
        // anchor with a reel of 12 and dt 0.025, a fifth of the gap is added, giving 5.6.
        v += d * (reel - glm::dot(v, d)) * std::min(1.0f, kVelocityRate * dt);
        app.physics.SetPlayerVelocity(v);
        // g.pulling still holds the last frame's answer, so the pulse comes once at the start of
        // each pull.
        if (!g.pulling) QueueHapticPulse(hand, kPulseSeconds, kPullPulse);
    }
    g.pulling = pulling;
    if (w >= kNearAnchor) return;
    glm::vec3 vault = app.physics.GetPlayerVelocity();
    float top = 0.0f;
    // Near the anchor, a ledge whose top is less than 0.6 above it ends the grapple and sends the
    // player over.
    if (LedgeBoost(anchor, app.physics.PlayerPosition(), vault, &top) && top - anchor.y < kVaultAboveAnchor) {
        app.grapple.Release(false);
        app.player_play.grapple_held = false;
        if (Finite(vault)) app.physics.SetPlayerVelocity(vault);
        QueueHapticPulse(hand, kPulseSeconds, kPullPulse);
    }
}

void XrPlay::StopPullingGrapple() {
    VrGrappleHands& g = vr_grapple;
    // Runs on every frame without a hand pull, so the reel is stopped only if a pull was under
    // way. Clearing pull_speed below keeps later calls from touching it.
    if (g.pull_speed > 0.0f && app.grapple.state == Grapple::kAttached && app.grapple.mode != "pull") {
        app.grapple.SetReel(0.0f);
        g.reel = 0.0f;
    }
    g.pull_speed = 0.0f;
    // The next pull then measures from a fresh position, not from where the hand was before the
    // break.
    g.last_hand_valid = false;
    g.pulling = false;
}

void NetPlay::UpdateRemoteRopes(float dt) {
    if (!app.network.IsConnected()) {
        DestroyRemoteRopes();
        return;
    }
    if (rope_sending.Due(grapple_rope_points, dt)) app.network.SendRope(grapple_rope_points);
    ShowRemoteRopes(app.network.Players());
}

// Each shown player's rope moves from remote_ropes to kept; whatever stays behind is destroyed
// before kept takes its place.
void NetPlay::ShowRemoteRopes(const std::vector<NetPlayer>& players) {
    std::map<int32_t, RopeLine> kept;
    for (const NetPlayer& player : players) {
        // A player without an avatar is passed over, so an existing rope is destroyed below.
        if (player.avatar == entt::null) continue;
        auto found = remote_ropes.find(player.id);
        std::vector<glm::vec3> points;
        for (const glm::vec3& p : player.rope)
            if (Finite(p)) points.push_back(p);
        if (points.size() < 2) {
            // Fewer than two points make no line; the rope is hidden but kept for reuse.
            if (found != remote_ropes.end()) app.grapple.HideRope(found->second);
        } else if (found == remote_ropes.end()) {
            found = remote_ropes.emplace(player.id, RopeLine{}).first;
            app.grapple.MakeRope(found->second, "Grapple Rope Player " + std::to_string(player.id));
        }
        if (found == remote_ropes.end()) continue;
        if (points.size() >= 2) app.grapple.ShapeRope(found->second, points);
        kept.emplace(player.id, std::move(found->second));
        // The moved-from entry must go, or DestroyRemoteRopes would be handed it as well.
        remote_ropes.erase(found);
    }
    // What is left belongs to players no longer listed.
    DestroyRemoteRopes();
    remote_ropes = std::move(kept);
}

void NetPlay::DestroyRemoteRopes() {
    for (auto& [id, visual] : remote_ropes) app.grapple.DestroyRope(visual);
    remote_ropes.clear();
}

glm::vec3 PlayerPlay::GrappleRopeStart() const {
    const int32_t owner = app.grapple.owner;
    // An active firing hand in the VR view comes first, then the body's arm, then a point beside
    // the camera.
    if ((owner == 0 || owner == 1) && app.xr_play.IsVrView() && app.context.vr_hands[owner].active) return app.context.vr_hands[owner].position;
    const glm::vec3 f = app.camera.Forward(), r = app.camera.Right(), c = app.camera.position;
    if (app.player.third_person || app.context.free_camera) {
        const entt::entity hand = player_body.arms[1][2];
        if (app.scene.registry.valid(hand) && app.scene.registry.all_of<WorldTransform>(hand))
            return glm::vec3(app.scene.registry.get<WorldTransform>(hand).world[3]);
        // Without a usable arm entity the rope starts 1.3 above the player's position.
        return app.physics.PlayerPosition() + glm::vec3(0.0f, 1.3f, 0.0f);
    }
    // In first person the rope starts ahead of the camera, to its right and below it, so it
    // doesn't run straight out of the eye.
    return c + 0.35f * f + 0.22f * r - 0.25f * app.camera.Up();
}

} // namespace kx
