// The player body's arms and the tracked hands: at rest beside the body, reaching for the
// tracked hands, and the seated body's arms on the controls following them.
#include <cmath>

#include "app/Application.h"
#include "gameplay/SeatedBodies.h"
#include "gameplay/TwoBoneIk.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

// An arm counts as present when its three joints are neither null nor destroyed. One missing joint
// is enough to fail it, so callers skip the solve for a body that has lost part of its arm.
bool ArmPresent(const Registry& registry, const entt::entity arm[3]) {
    for (int i = 0; i < 3; ++i)
        if (arm[i] == entt::null || !registry.valid(arm[i])) return false;
    return true;
}

// The elbow's pull: out to the side and down behind the hand.
glm::vec3 ArmPole(const glm::vec3& shoulder, float side, float yawDegrees) {
    // Yaw 0 looks along +x here, with +z to the right. For the right arm (side 1) at yaw 0 the
    // pole is the shoulder plus (-0.2, -0.6, 0.4): back, down and out. The left arm mirrors just
    // the 0.4.
    const float yaw = glm::radians(yawDegrees);
    return shoulder + 0.4f * side * glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)) +
           glm::vec3(-0.2f * std::cos(yaw), -0.6f, -0.2f * std::sin(yaw));
}

// The way a tracked hand's palm faces: the grip's +x out of the left palm, -x out of the right.
glm::vec3 TrackedPalm(const GameContext::VrHandState& record, int32_t hand) {
    const glm::vec3 x = glm::cross(record.forward, record.up);
    const float length = glm::length(x);
    // Written as a negated comparison so that a NaN length also takes this way out. A zero vector
    // then means that no palm direction is known.
    if (!(length > 1e-4f)) return glm::vec3(0.0f);
    return (hand == 1 ? -1.0f : 1.0f) * x / length;
}

// A hand that grips the wheel takes its place on the rim beside the tracked hand, and one that
// grips the bars its place on them.
void PlaceSeatedHandOnGrip(Scene& scene, SeatedBodyChains& chains, int32_t hand, const GripShape& shape,
                           const glm::vec3& at, const glm::vec3& palm, const glm::vec3& pole, const glm::vec3& right) {
    if (shape.kind == GripKind::Ring) {
        // The tracked point is flattened onto the wheel's plane and pushed in or out to the
        // radius: a hand 0.25 from the centre of a 0.18 wheel lands at 0.18 in the same direction.
        // The lift along the axis by the rim's thickness plus 0.012 assumes a unit axis.
        const glm::vec3 d = at - shape.center;
        const glm::vec3 off = d - shape.axis * glm::dot(d, shape.axis);
        // On the axis itself there is no direction to the rim, so the hand stays where the arm
        // solve left it.
        if (!(glm::length(off) > 1e-4f)) return;
        const glm::vec3 rim =
            shape.center + glm::normalize(off) * shape.radius + shape.axis * (shape.thickness + 0.012f);
        PlaceHandOnRim(scene, chains, hand, rim, palm, pole, right);
    } else if (shape.kind == GripKind::Bar) {
        RefreshSeatedArm(scene, chains, hand);
        // The nearest point on the bar's line to the tracked hand, so the hand can slide along the
        // bar. It isn't limited to the bar's length here.
        const glm::vec3 onAxis = shape.center + shape.axis * glm::dot(at - shape.center, shape.axis);
        PlaceHandOnBar(scene, chains, hand, onAxis, shape, palm, pole);
    }
}

// The seated hand closes round whatever of the vehicle it reached (the wheel, the bars), sitting
// on it while it grips there, or rests open when it reached none.
void PoseSeatedHand(Scene& scene, SeatedBodyChains& chains, entt::entity vehicle, int32_t hand,
                    const GameContext::VrHandState& record, bool grips, const glm::vec3& pole) {
    FindHandAxes(scene, chains);
    RefreshSeatedArm(scene, chains, hand);
    const GripShape shape = VehicleGripShape(scene, vehicle, record.position);
    const glm::vec3 right = scene.WorldRotation(vehicle) * glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 palm = TrackedPalm(record, hand);
    // Only the placement depends on gripping. The fingers are curled in either case, after the
    // placement, because the curl has to fit the hand where it ends up.
    if (grips) PlaceSeatedHandOnGrip(scene, chains, hand, shape, record.position, palm, pole, right);
    RefreshSeatedArm(scene, chains, hand);
    CurlFingersOnGrip(scene, chains, hand, palm, shape, right);
    RefreshSeatedArm(scene, chains, hand);
}

} // namespace

// While this holds, ReachVrArms stands aside and leaves the arms to the seated pose, so the two
// don't pull at the same time.
bool XrPlay::VrSeatedHandsDrive() const {
    return IsVrView() && app.context.player_options.vr_seated_body && app.player_play.player_body.visible && app.camera_modes.DrivenVehicle() != entt::null;
}

// Needs both arms: with one missing, neither is posed. The facing yaw must be up to date, since
// the targets and the elbow poles are both turned by it.
void XrPlay::RestVrArms() {
    Registry& registry = app.scene.registry;
    const entt::entity player = app.context.player_entity;
    if (!app.player_play.player_body.visible || !registry.valid(player) || !registry.all_of<WorldTransform>(player)) return;
    if (!ArmPresent(registry, app.player_play.player_body.arms[0]) || !ArmPresent(registry, app.player_play.player_body.arms[1])) return;
    const float r = 0.9f * app.player_play.PlayerBodyRadius();
    const float yaw = glm::radians(app.player_play.player_body.facing_yaw);
    const glm::vec3 body(app.scene.WorldMatrix(player)[3]);
    for (int32_t hand = 0; hand < 2; ++hand) {
        const float side = hand == 1 ? 1.0f : -1.0f;
        const entt::entity* arm = app.player_play.player_body.arms[hand];
        // Beside the body and a little behind it, at the height of the player entity's origin.
        // With a body radius of 0.3, r is 0.27, so a hand rests 0.216 out to its side and 0.135
        // back.
        const glm::vec3 target = body + 0.8f * side * r * glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)) -
                                 0.5f * r * glm::vec3(std::cos(yaw), 0.0f, std::sin(yaw));
        const glm::vec3 shoulder(app.scene.WorldMatrix(arm[0])[3]);
        SolveTwoBoneIk(app.scene, arm[0], arm[1], arm[2], target, ArmPole(shoulder, side, app.player_play.player_body.facing_yaw));
        // Replacing as well as adding lets this run again on a hand that is already pinned.
        registry.emplace_or_replace<HandPin>(arm[2]);
    }
    app.scene.UpdateWorldTransforms();
}

// Unlike the rest pose, this treats the hands separately: an untracked hand or an incomplete arm
// is skipped and keeps the pose it had, while the other still reaches.
void XrPlay::ReachVrArms() {
    if (!IsVrView() || VrSeatedHandsDrive()) return;
    Registry& registry = app.scene.registry;
    bool posed = false;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const entt::entity* arm = app.player_play.player_body.arms[hand];
        if (!app.context.vr_hands[hand].active || !ArmPresent(registry, arm)) continue;
        const float side = hand == 1 ? 1.0f : -1.0f;
        const glm::vec3 shoulder(app.scene.WorldMatrix(arm[0])[3]);
        SolveTwoBoneIk(app.scene, arm[0], arm[1], arm[2], app.context.vr_hands[hand].position,
                       ArmPole(shoulder, side, app.player_play.player_body.facing_yaw));
        registry.emplace_or_replace<HandPin>(arm[2]);
        posed = true;
    }
    if (posed) app.scene.UpdateWorldTransforms();
}

// Does nothing unless the avatar is seated on this very vehicle, so a call made around a change of
// seat can't bend the arms toward the wrong controls.
void XrPlay::ReachSeatedHands(entt::entity vehicle) {
    Registry& registry = app.scene.registry;
    SeatedOn* seated = registry.valid(app.player_play.player_body.avatar) ? registry.try_get<SeatedOn>(app.player_play.player_body.avatar) : nullptr;
    if (!seated || seated->vehicle != vehicle) return;
    const float yaw = glm::degrees(std::atan2(-(app.scene.WorldRotation(vehicle) * glm::vec3(0, 0, -1)).x,
                                              -(app.scene.WorldRotation(vehicle) * glm::vec3(0, 0, -1)).z));
    bool posed = false;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const SeatedLimb& limb = seated->chains.arms[hand];
        // Upper, lower, end: the order that both ArmPresent and the two bone solve take.
        const entt::entity arm[3] = {limb.upper, limb.lower, limb.end};
        if (!app.context.vr_hands[hand].active || !ArmPresent(registry, arm)) continue;
        const glm::vec3 shoulder(app.scene.WorldMatrix(arm[0])[3]);
        const glm::vec3 pole = ArmPole(shoulder, hand == 1 ? 1.0f : -1.0f, yaw);
        // The arm first reaches for the tracked hand, and only then is the hand moved onto the
        // wheel or bar. Both steps share one pole, so the elbow is pulled the same way in each.
        SolveTwoBoneIk(app.scene, arm[0], arm[1], arm[2], app.context.vr_hands[hand].position, pole);
        PoseSeatedHand(app.scene, seated->chains, vehicle, hand, app.context.vr_hands[hand],
                       vr_steering_grip[hand] != entt::null, pole);
        registry.emplace_or_replace<HandPin>(arm[2]);
        posed = true;
    }
    // One update after both hands carries the new joint rotations down to their children, and it
    // is skipped when nothing was posed.
    if (posed) app.scene.UpdateWorldTransforms();
}

} // namespace kx
