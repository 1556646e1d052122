// The VR controllers drive the built-in actions the keyboard and gamepad drive: the input map's
// VR record and held slots, the tool hand, the play space's turn, and the scripts' haptics.
#include <algorithm>
#include <cmath>

#include "app/Application.h"
#include "base/FrameTiming.h"
#include "gameplay/SeatedBodies.h"
#include "scene/components/Vehicles.h"

namespace kx {

namespace {

// Compared with a strict greater-than, so a trigger at exactly 0.5 is not pressed; the squeeze
// limit works the same way.
constexpr float kTriggerPressed = 0.5f;
constexpr float kSqueezePressed = 0.6f;
constexpr float kSnapDegrees = 30.0f;

// Step 4: the input map's record from both controllers.
void FillControllerRecord(Application& app) {
    VrControllerState& vr = app.input.vr;
    vr.present = true;
    for (int hand = 0; hand < 2; ++hand) {
        const Xr::HandState& s = app.xr.Hand(hand == 1);
        vr.trigger[hand] = s.trigger;
        vr.grip[hand] = s.squeeze;
        vr.lower_button[hand] = s.primary;
        vr.upper_button[hand] = s.secondary;
        vr.stick_click[hand] = s.stick_click;
        vr.stick[hand] = glm::vec2(s.stick[0], s.stick[1]);
    }
}

// Step 8's question: the looked-at entity, or one of its ancestors, offers an interaction.
bool LookedAtOffersUse(Application& app) {
    entt::entity e = app.context.looked_at;
    // The depth limit ends the climb if parents form a loop, and a null or destroyed entity ends
    // it at once.
    for (int depth = 0; depth < 64 && app.scene.registry.valid(e); ++depth) {
        if (app.scripts.InteractPrompt(e, nullptr)) return true;
        const Parent* parent = app.scene.registry.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    return false;
}

void Hold(Application& app, int32_t action, bool held) {
    // Only ever sets, so several inputs can hold one action and a later false can't undo an
    // earlier true. The caller must clear the array first.
    if (held) app.input.vr_actions[size_t(action)] = true;
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A fake hand's squeeze as the desktop headset gives it: its scripted value, else the record's
// right-hand value (the left has none).
float FakeGrip(const GameContext::FakeVrInput& fake, int32_t hand) {
    const float scripted = fake.hands[hand].grip;
    // A negative value means nothing is scripted; 0 is a scripted open hand and hides the record's
    // value.
    if (scripted >= 0.0f) return scripted;
    return hand == 1 ? fake.grip : 0.0f;
}

// Steps 6 to 9: the built-in actions the controllers hold.
void MarkActions(Application& app) {
    const VrControllerState& vr = app.input.vr;
    const GameContext& c = app.context;
    const bool L = c.vr_holds_tool[0], R = c.vr_holds_tool[1];
    const float lt = vr.trigger[0], rt = vr.trigger[1];
    // With one tool, its hand's trigger grabs and the other hand's throws. With none, the right
    // grabs and the left throws.
    const bool rightIsTool = (!L && !R) || (R && (!L || c.vr_default_hand == 1));
    Hold(app, kActionGrab, (L && lt > kTriggerPressed) || (R && rt > kTriggerPressed) || (!L && !R && rt > kTriggerPressed));
    Hold(app, kActionThrow, (!L && lt > kTriggerPressed) || (!rightIsTool && rt > kTriggerPressed));
    Hold(app, kActionJump, vr.lower_button[1]);
    Hold(app, kActionCrouch, vr.upper_button[1]);
    const bool driving = app.camera_modes.DrivenVehicle() != entt::null;
    if (!driving && c.vr_hand_use && app.xr.Running()) {
        Hold(app, kActionRespawn, (L && vr.grip[0] > kSqueezePressed) || (R && vr.grip[1] > kSqueezePressed));
        const int active = c.vr_default_hand == 0 ? 0 : 1;
        // The ancestor climb and its script queries come last, so they run only while an empty
        // active hand pulls its trigger.
        Hold(app, kActionUse, !c.vr_holds_tool[active] && vr.trigger[active] > kTriggerPressed && LookedAtOffersUse(app));
    } else if (!driving) {
        Hold(app, kActionUse, vr.grip[1] > kSqueezePressed);
        Hold(app, kActionRespawn, vr.grip[0] > kSqueezePressed);
    } else {
        // A squeeze that holds the wheel or the bars steers; it doesn't get out.
        Hold(app, kActionUse, vr.grip[1] > kSqueezePressed && !app.xr_play.HandsGripSteering());
        // The left squeeze may be holding the wheel, so respawn moves to the stick click while
        // driving.
        Hold(app, kActionRespawn, vr.stick_click[0]);
    }
    Hold(app, kActionHolster, vr.lower_button[0]);
    Hold(app, kActionPause, vr.upper_button[0]);
    Hold(app, kActionSprint, vr.stick_click[0]);
    Hold(app, kActionSwitchWeapon, vr.stick_click[1]);
}

} // namespace

void XrPlay::UpdateVrInput() {
    // Cleared before the focus test, so no action stays held when the headset loses focus. Pulses
    // are likewise sent and emptied first, so they don't pile up.
    app.input.vr_actions.fill(false);
    app.input.vr = VrControllerState{};
    app.input.vr_move = glm::vec2(0.0f);
    vr_steering_grip[0] = vr_steering_grip[1] = entt::null;
    for (const GameContext::VrPulse& pulse : app.context.vr_haptics) app.xr.Vibrate(pulse.right != 0, pulse.strength, pulse.seconds);
    app.context.vr_haptics.clear();
    if (!app.xr.Focused()) return;
    FillControllerRecord(app);
    const double now = SecondsNow();
    SmoothAimRotations(now);
    app.input.vr_move = app.input.vr.stick[0];
    // This and the steering grips must come before MarkActions, which reads the tool flags, the
    // default hand and the grips they set.
    ChooseVrToolHand(app.input.vr.trigger[0], app.input.vr.trigger[1]);
    MarkSteeringGrips(app.input.vr.grip);
    MarkActions(app);
    TurnVrPlaySpace(app.input.vr.stick[1].x, now);
}

void XrPlay::ChooseVrToolHand(float leftTrigger, float rightTrigger) {
    const bool L = HandCarriesVisibleItem(0), R = HandCarriesVisibleItem(1);
    app.context.vr_holds_tool[0] = L;
    app.context.vr_holds_tool[1] = R;
    const bool left = leftTrigger > kTriggerPressed, right = rightTrigger > kTriggerPressed;
    // Only the moment of the pull counts: with the left trigger kept down, a pull on the right
    // takes over and the left doesn't win it back.
    if (left && !vr_trigger_was[0] && L) app.context.vr_default_hand = 0;
    if (right && !vr_trigger_was[1] && R) app.context.vr_default_hand = 1;
    vr_trigger_was[0] = left;
    vr_trigger_was[1] = right;
    // A single carried item decides the hand whatever the triggers did, and empty hands fall back
    // to the right. With both full, the last pull stands.
    if (L != R) app.context.vr_default_hand = L ? 0 : 1;
    else if (!L) app.context.vr_default_hand = 1;
}

void XrPlay::TurnVrPlaySpace(float x, double now) {
    // A negative last time means no earlier turn, so no time has passed. The 0.1 s ceiling keeps a
    // long gap from becoming a big jump: 2 s away turns as far as 0.1 s.
    const double step = vr_turn_last < 0.0 ? 0.0 : std::clamp(now - vr_turn_last, 0.0, 0.1);
    vr_turn_last = now;
    if (!std::isfinite(x)) return;
    const float sign = x < 0.0f ? -1.0f : 1.0f;
    if (vr_state.smooth_turn) {
        // Rescales the stick past a 0.15 dead zone to 0 to 1, then squares it for finer control
        // near the centre: 0.575 gives 0.5, a quarter of full speed.
        const float k = (std::fabs(x) - 0.15f) / 0.85f;
        if (k > 0.0f) vr_state.turn_angle += sign * k * k * vr_state.turn_speed * float(step);
        return;
    }
    // One push gives one snap. The stick must fall below 0.3 before the next, so wobbling around
    // 0.7 doesn't turn repeatedly.
    if (std::fabs(x) > 0.7f && vr_state.turn_ready) {
        vr_state.turn_angle += sign * kSnapDegrees;
        vr_state.turn_ready = false;
    }
    if (std::fabs(x) < 0.3f) vr_state.turn_ready = true;
}

void XrPlay::MarkSteeringGrips(const float squeeze[2]) {
    const entt::entity vehicle = app.camera_modes.DrivenVehicle();
    for (int32_t hand = 0; hand < 2; ++hand) {
        vr_steering_grip[hand] = entt::null;
        const GameContext::VrHandState& record = app.context.vr_hands[hand];
        if (vehicle == entt::null || !record.active || !Finite(record.position)) continue;
        if (!std::isfinite(squeeze[hand]) || squeeze[hand] <= kSqueezePressed) continue;
        if (VehicleGripShape(app.scene, vehicle, record.position).kind == GripKind::None) continue;
        const entt::entity part = app.scene.registry.get<Vehicle>(vehicle).steering_part;
        // The vehicle stands in when it has no valid steering part, so a gripping hand is never
        // null, which is what HandsGripSteering tests.
        vr_steering_grip[hand] = part != entt::null && app.scene.registry.valid(part) ? part : vehicle;
    }
}

bool XrPlay::HandsGripSteering() const {
    return vr_steering_grip[0] != entt::null || vr_steering_grip[1] != entt::null;
}

void XrPlay::InjectGripTrigger(float trigger, float grip, bool button) {
    (void)trigger;
    // Relies on MarkSteeringGrips having run this frame. One hand on the wheel is enough to stop
    // the squeeze from counting as use.
    if (grip > kSqueezePressed && !HandsGripSteering()) Hold(app, kActionUse, true);
    Hold(app, kActionRespawn, button);
}

void XrPlay::UpdateFakeVrInput() {
    app.input.vr_actions.fill(false);
    vr_steering_grip[0] = vr_steering_grip[1] = entt::null;
    const GameContext::FakeVrInput& fake = app.context.vr_fake;
    // The fake controllers act only while driving; the clearing above comes first so that nothing
    // stays held after getting out.
    if (!fake.active || app.camera_modes.DrivenVehicle() == entt::null) return;
    const float squeeze[2] = {FakeGrip(fake, 0), FakeGrip(fake, 1)};
    MarkSteeringGrips(squeeze);
    // The strongest squeeze of either hand or the record counts, and an unscripted negative value
    // can't win over a real one.
    const float grip = std::max(fake.grip, std::max(fake.hands[0].grip, fake.hands[1].grip));
    InjectGripTrigger(std::max(0.0f, fake.trigger), grip, fake.b);
    // The same button also holds respawn, just as the left stick click does for a real headset
    // while driving.
    Hold(app, kActionSprint, fake.b);
    // The right controller's stick click is its second button, as on a headset's controllers.
    Hold(app, kActionSwitchWeapon, fake.hands[1].stick_click);
}

} // namespace kx
