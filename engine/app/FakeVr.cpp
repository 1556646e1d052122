// The desktop headset (KX_FAKE_VR): a head from the desktop camera, two hands held before it,
// aim rays, the menu panel and trigger and grip from the keys, so the whole VR gameplay path
// runs without a headset.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "app/VrRules.h"
#include "scene/components/Vehicles.h"
#include "ui/Interface.h"

namespace kx {

namespace {

// Undoes the lift HandsBeforeTheEyes gives the palms: their forward axis points about 70 degrees
// above the head's (atan of 0.94 / 0.34), so a palm's rotation times this tilt faces along the
// head's forward again. Change the two together.
const glm::quat kFakeAimTilt = glm::angleAxis(glm::radians(-70.0f), glm::vec3(1.0f, 0.0f, 0.0f));

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Also clamps to 0..1: 2.5 gives 1, -0.3 gives 0. NaN is caught first because std::clamp would
// pass it through.
float FiniteOrZero(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// KX_FAKE_VR_THUMB set to a non-zero number rests every thumb on a button (read once).
bool FakeThumbDown() {
    static const bool down = [] {
        const char* v = std::getenv("KX_FAKE_VR_THUMB");
        // atoi gives 0 for text that doesn't begin with a number, so "yes" leaves the thumbs up
        // just as an unset variable does.
        return v && std::atoi(v) != 0;
    }();
    return down;
}

// The eye point with forward, right and up axes. HeadFromCameraOrSeat fills the first three and
// derives u last, so that it fits whichever branch set f and r.
struct FakeHead {
    glm::vec3 eye{0.0f}, f{0.0f, 0.0f, -1.0f}, r{1.0f, 0.0f, 0.0f}, u{0.0f, 1.0f, 0.0f};
};

// Steps 1 and 3: the head at the camera, or at a vehicle's eye point turning with it.
FakeHead HeadFromCameraOrSeat(const Application& app) {
    FakeHead head{app.camera.position, app.camera.Forward(), app.camera.Right()};
    const entt::entity vehicle = app.camera_modes.DrivenVehicle();
    if (vehicle != entt::null && app.scene.registry.valid(vehicle)) {
        const glm::quat seat = app.scene.WorldRotation(vehicle);
        glm::vec3 eye(0.0f);
        // The eye point's axes are swapped into the scene's, z becoming up and y becoming -z:
        // (0.4, 0.3, 1.1) turns into (0.4, 1.1, -0.3). A vehicle entity without the component puts
        // the eye at its origin.
        if (const Vehicle* v = app.scene.registry.try_get<Vehicle>(vehicle)) eye = {v->eye.x, v->eye.z, -v->eye.y};
        head.f = seat * glm::vec3(0.0f, 0.0f, -1.0f);
        // Crossing with the world's up keeps the right axis level, so the head follows the seat's
        // heading and pitch but not its roll.
        const glm::vec3 side = glm::cross(head.f, glm::vec3(0.0f, 1.0f, 0.0f));
        head.r = glm::length(side) > 0.001f ? glm::normalize(side) : app.camera.Right();
        // With the seat facing straight up or down the cross product vanishes and can't be
        // normalized. Right and forward then both come from the camera, as a mixed pair might not
        // be perpendicular.
        if (glm::length(side) <= 0.001f) head.f = app.camera.Forward();
        head.eye = glm::vec3(app.scene.WorldMatrix(vehicle)[3]) + seat * eye;
    }
    head.u = glm::cross(head.r, head.f);
    return head;
}

struct FakeHand {
    glm::vec3 position{0.0f};
    // The constructor takes w first, so this is the identity rotation.
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Step 4: both hands held low before the eyes, turned by the fake wheel.
void HandsBeforeTheEyes(const FakeHead& head, float wheelDegrees, FakeHand hands[2]) {
    const float a = glm::radians(wheelDegrees);
    // The wheel angle moves the hands around their middle without turning the palms. At 90 degrees
    // side becomes -u, so hand 1 ends 0.15 below the middle and hand 0 the same above it:
    // clockwise as the head sees it.
    const glm::vec3 side = head.r * std::cos(a) - head.u * std::sin(a);
    // k is the palms' backward (+z) axis, as forward is -z. The columns r, k x r and k form a
    // right-handed basis, which quat_cast needs to yield a pure rotation.
    const glm::vec3 k = -glm::normalize(0.34f * head.f + 0.94f * head.u);
    const glm::quat rotation = glm::normalize(glm::quat_cast(glm::mat3(head.r, glm::cross(k, head.r), k)));
    const glm::vec3 middle = head.eye - 0.25f * head.u + 0.45f * head.f;
    hands[0] = {middle - 0.15f * side, rotation};
    hands[1] = {middle + 0.15f * side, rotation};
}

} // namespace

// Refreshes trigger and grip from the scripts' record while the hand poses stay as they are.
// Without an active record it changes nothing.
void XrPlay::FakeVrTriggersOnly() {
    const GameContext::FakeVrInput& fake = app.context.vr_fake;
    if (!fake.active) return;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const GameContext::FakeVrHand& h = fake.hands[hand];
        GameContext::VrHandState& r = app.context.vr_hands[hand];
        // A negative value means the hand has none of its own, and zero counts as set. With -1 in
        // both hands and a shared trigger of 0.7, hand 1 gets 0.7 and hand 0 gets 0.
        r.trigger = h.trigger >= 0.0f ? h.trigger : (hand == 1 ? fake.trigger : 0.0f);
        r.grip = h.grip >= 0.0f ? h.grip : (hand == 1 ? fake.grip : 0.0f);
    }
}

// Lays the scripts' record over the default places in `hands`, so it must run after they are
// filled and before PlaceFakeHand uses them.
void XrPlay::ApplyFakeVrRecord(FakeVrPlace hands[2]) {
    const GameContext::FakeVrInput& fake = app.context.vr_fake;
    const Registry& registry = app.scene.registry;
    for (int32_t hand = 0; hand < 2; ++hand) {
        GameContext::VrHandState& r = app.context.vr_hands[hand];
        // Cleared before the active check, so that a trigger, grip or button of an ended record
        // doesn't stay held.
        r.trigger = r.grip = 0.0f;
        r.primary = r.secondary = false;
        if (!fake.active) continue;
        const GameContext::FakeVrHand& h = fake.hands[hand];
        if (hand == 1) {
            r.trigger = fake.trigger, r.grip = fake.grip, r.secondary = fake.b;
        }
        if (h.has_at) {
            const bool relative = fake.relative_to != entt::null && registry.valid(fake.relative_to);
            // With a valid relative entity the point is in that entity's space: (0, 1, 0) on an
            // unrotated, unscaled entity at (5, 0, 2) becomes (5, 1, 2). Otherwise it is taken as
            // a world position.
            hands[hand].position = relative ? glm::vec3(app.scene.WorldMatrix(fake.relative_to) * glm::vec4(h.at, 1.0f)) : h.at;
        }
        if (h.trigger >= 0.0f) r.trigger = h.trigger;
        if (h.grip >= 0.0f) r.grip = h.grip;
        r.stick_click = h.stick_click;
        hands[hand].active = h.active;
        // A direction too short to normalize leaves the default aim in place.
        if (h.has_aim && glm::length(h.aim) > 0.0001f) hands[hand].aim = glm::normalize(h.aim);
    }
}

// Tests each active hand's aim ray against an upright panel before the eyes. It reads the aim
// origins and directions in the context, so the hands have to be placed first.
void XrPlay::PointFakeHandsAtPanel(const glm::vec3& eye, const glm::vec3& f) {
    glm::vec3 h(f.x, 0.0f, f.z);
    // The heading is flattened so that looking up or down doesn't tilt or move the panel; a view
    // with no horizontal part falls back to -z.
    h = glm::length(h) > 0.0f ? glm::normalize(h) : glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 centre = eye + 1.4f * h - glm::vec3(0.0f, 0.15f, 0.0f);
    // The yaw that turns -z onto the heading: h = (1, 0, 0) gives -90 degrees, and the panel's +z
    // side then faces the viewer.
    const glm::quat rotation = glm::angleAxis(std::atan2(-h.x, -h.z), glm::vec3(0.0f, 1.0f, 0.0f));
    float w = 0.0f, ht = 0.0f;
    glm::ivec2 screen;
    if (ui::InterfaceDisplaySize(w, ht) && w > 0.0f && ht > 0.0f) screen = {int32_t(w), int32_t(ht)};
    else {
        const auto [fw, fh] = app.window.FramebufferSize();
        screen = {fw, fh};
    }
    for (int32_t hand = 0; hand < 2; ++hand) {
        GameContext::VrHandState& r = app.context.vr_hands[hand];
        // Reset before the active check, so a hand that stops being tracked doesn't keep its last
        // hit.
        r.pointer_hit = false;
        if (!r.active) continue;
        glm::vec2 pointer;
        if (PanelRayHit(app.context.vr_aim_origin[hand], app.context.vr_aim_direction[hand], centre, rotation, 1.2f, screen, pointer)) {
            r.pointer_hit = true;
            r.pointer_x = pointer.x, r.pointer_y = pointer.y;
        }
    }
}

bool PlayerPlay::PlayerBodyCameraOnly() const {
    // A camera that doesn't follow the player (a level without one, a level's own camera, a
    // fixed camera from the command line) makes the player nothing but that camera.
    return app.context.free_camera;
}

// One frame of the fake headset: head and hands are placed first, then the panel pointers, the
// tool hand and the fingers, which build on those poses.
void XrPlay::UpdateFakeVr() {
    const FakeHead head = HeadFromCameraOrSeat(app);
    // While the player is nothing but a camera and drives no vehicle, a head pose that is already
    // valid is kept along with the hands, and just triggers and grips are refreshed. Until a pose
    // is valid, the other branch supplies one.
    if (app.camera_modes.DrivenVehicle() == entt::null && app.player_play.PlayerBodyCameraOnly() && app.context.vr_head_valid) {
        FakeVrTriggersOnly();
    } else {
        app.context.vr_head_valid = true;
        app.context.vr_head_position = head.eye, app.context.vr_head_forward = head.f, app.context.vr_head_up = head.u;
        FakeHand placed[2];
        HandsBeforeTheEyes(head, app.context.vr_fake.active ? app.context.vr_fake.wheel : 0.0f, placed);
        FakeVrPlace hands[2];
        // A positive pitch raises the default aim from the head's forward towards its up: 30
        // degrees gives about 0.87 f + 0.5 u.
        const float p = glm::radians(fake_vr_pitch);
        for (int32_t hand = 0; hand < 2; ++hand)
            hands[hand] = {placed[hand].position, placed[hand].rotation, true,
                           glm::normalize(head.f * std::cos(p) + head.u * std::sin(p))};
        ApplyFakeVrRecord(hands);
        for (int32_t hand = 0; hand < 2; ++hand) PlaceFakeHand(hand, hands[hand], head.f);
    }
    PointFakeHandsAtPanel(head.eye, head.f);
    LoadVrHands();
    const float g = app.input.Down(kActionGrab) ? 1.0f : 0.0f;
    ChooseVrToolHand(g, g);
    UpdateVrSnaps();
    const bool use = app.input.Down(kActionUse);
    for (int32_t hand = 0; hand < 2; ++hand) {
        // The fingers follow the hand's record too, as a controller's would: a script's trigger
        // and grip (vr.fake) curl them.
        const GameContext::VrHandState& r = app.context.vr_hands[hand];
        const bool snapped = app.context.vr_snap[hand].entity != entt::null;
        // Feeds the finger pose without changing the hand's record. A snapped hand closes fully;
        // otherwise the grab key closes the trigger finger, and with the key up a recorded 0.4
        // curls it to 0.4. The use key closes the grip in the same way.
        const float trigger = snapped ? 1.0f : std::max(g, FiniteOrZero(r.trigger));
        const float grip = snapped || use ? 1.0f : FiniteOrZero(r.grip);
        PoseVrHand(hand, trigger, grip, FakeThumbDown(), true);
        const entt::entity palm = vr_state.hands[hand];
        if (palm != entt::null && app.scene.registry.valid(palm))
            PlaceCarriedItems(hand, app.scene.WorldRotation(palm) * kFakeAimTilt);
    }
    UpdateAimDots();
    app.scene.UpdateWorldTransforms();
}

void XrPlay::PlaceFakeHand(int32_t hand, const FakeVrPlace& place, const glm::vec3& f) {
    GameContext::VrHandState& r = app.context.vr_hands[hand];
    const glm::quat q = place.rotation;
    // One sum tests all four components, since a NaN or an infinity in any of them makes the sum
    // non-finite.
    const bool finite = Finite(place.position) && std::isfinite(q.w + q.x + q.y + q.z) && Finite(place.aim);
    // A finite place marked inactive still moves the hand and its palm below, but the hand is
    // reported as untracked.
    r.active = place.active && finite;
    app.context.vr_hand_valid[hand] = r.active;
    if (!finite) return;   // a non-finite pose counts as untracked: the last one stays
    r.position = place.position;
    r.forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    r.up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    // The ray starts 0.05 ahead of the hand along the head's forward, even when the record aims it
    // elsewhere.
    app.context.vr_aim_origin[hand] = place.position + 0.05f * f;
    app.context.vr_aim_direction[hand] = place.aim;
    const entt::entity palm = vr_state.hands[hand];
    if (palm != entt::null && app.scene.registry.valid(palm))
        app.scene.SetWorldMatrix(palm, glm::translate(glm::mat4(1.0f), place.position) * glm::mat4_cast(q));
}

} // namespace kx
