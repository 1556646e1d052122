// The floating interface panel in front of the headset's wearer, and the controllers as the
// interface's mouse and gamepad.
#include <cmath>

#include "app/Application.h"
#include "app/VrRules.h"
#include "ui/Interface.h"

namespace kx {

namespace {

// Together with the width below this fixes the panel's height: 1.2 * 720 / 1280 = 0.675 m.
constexpr glm::ivec2 kPanelPixels{1280, 720};
constexpr float kPanelWidth = 1.2f;
constexpr float kPanelDistance = 1.4f;
constexpr float kPanelDrop = 0.15f;
constexpr float kLargestAngle = 0.87266463f;  // 50 degrees
constexpr float kLargestHeightError = 0.35f;
// Placing puts the panel about 1.41 m from the head (1.4 m ahead, 0.15 m down), well inside this
// range, so it doesn't move again until the head has gone some way.
constexpr float kNearest = 0.8f;
constexpr float kFarthest = 2.2f;
constexpr float kTriggerPressed = 0.5f;

glm::vec3 PositionOf(const Xr::Pose& pose) { return {pose.position[0], pose.position[1], pose.position[2]}; }

glm::quat RotationOf(const Xr::Pose& pose) {
    // The pose stores x, y, z, w, while glm's constructor takes w first.
    return glm::quat(pose.orientation[3], pose.orientation[0], pose.orientation[1], pose.orientation[2]);
}

// The head's horizontal forward, (0, 0, -1) when it looks straight up or down.
glm::vec3 FlatForward(const glm::quat& headRotation) {
    glm::vec3 f = headRotation * glm::vec3(0.0f, 0.0f, -1.0f);
    f.y = 0.0f;
    const float length = glm::length(f);
    return length > 0.001f ? f / length : glm::vec3(0.0f, 0.0f, -1.0f);
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

bool PanelRayHit(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& centre,
                 const glm::quat& rotation, float width, glm::ivec2 pixels, glm::vec2& hit) {
    // A NaN would pass the comparisons further down, since each of them is false for it, so such
    // rays are refused here.
    if (!Finite(direction) || !Finite(origin)) return false;
    const glm::vec3 n = rotation * glm::vec3(0.0f, 0.0f, 1.0f);
    const float d = glm::dot(direction, n);
    if (std::fabs(d) < 0.0001f) return false;
    const float t = glm::dot(centre - origin, n) / d;
    // Written as a negation so that a NaN distance counts as a miss too.
    if (!(t > 0.0f)) return false;
    const glm::vec3 p = origin + direction * t;
    // Dividing the conjugate by the squared length gives the true inverse even when the rotation
    // has drifted from unit length.
    const glm::quat inverse = glm::conjugate(rotation) / glm::dot(rotation, rotation);
    const glm::vec3 local = inverse * (p - centre);
    // With a 1.2 m panel of 1280 x 720, a point 0.3 m right of the centre gives u = 0.75, pixel
    // 960. Pixels count downwards, so v subtracts: 0.16875 m above the centre gives 0.25, pixel
    // 180.
    const float u = local.x / width + 0.5f;
    const float height = width * float(pixels.y) / float(std::max(1, pixels.x));
    const float v = 0.5f - local.y / height;
    if (u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) return false;
    hit = glm::vec2(u * float(pixels.x), v * float(pixels.y));
    return true;
}

// Leaves the panel standing still while the wearer looks around it, and puts it in front of the
// head again only when it is hidden, unplaced, too far to the side, at the wrong height, too near
// or too far.
void XrPlay::PlaceVrMenuPanel(const glm::vec3& head, const glm::quat& headRotation) {
    VrPanel& panel = vr_panel;
    const glm::vec3 forward = FlatForward(headRotation);
    glm::vec3 toPanel(panel.position.x - head.x, 0.0f, panel.position.z - head.z);
    const float flat = glm::length(toPanel);
    // With the head right above or below the panel there is no direction to compare, so the angle
    // test is made to pass and the other tests decide.
    toPanel = flat > 0.001f ? toPanel / flat : forward;
    const float distance = glm::length(panel.position - head);
    const bool move = !panel.shown || !panel.placed || glm::dot(toPanel, forward) < std::cos(kLargestAngle) ||
                      std::fabs(panel.position.y - (head.y - kPanelDrop)) > kLargestHeightError ||
                      distance < kNearest || distance > kFarthest;
    if (!move) return;
    panel.position = head + forward * kPanelDistance;
    panel.position.y = head.y - kPanelDrop;
    // A quaternion holds half the turn. Looking along (1, 0, 0) the turn is -90 degrees about y,
    // which takes the panel's +z face to (-1, 0, 0), back towards the wearer.
    const float a = std::atan2(-forward.x, -forward.z) / 2.0f;
    panel.rotation = glm::quat(std::cos(a), 0.0f, std::sin(a), 0.0f);
    panel.placed = true;
}

void XrPlay::UpdateVrMenuPanel() {
    ui::VrInterfaceInput in;
    in.width = float(kPanelPixels.x);
    in.height = float(kPanelPixels.y);
    const Xr::Pose& head = app.xr.HeadPose();
    // Comes before the hit tests so that the rays meet the panel where it stands this frame.
    // Without a valid head pose it stays where it was.
    if (head.valid) PlaceVrMenuPanel(PositionOf(head), RotationOf(head));
    for (int hand = 0; hand < 2; ++hand) {
        const Xr::HandState& s = app.xr.Hand(hand == 1);
        GameContext::VrHandState& record = app.context.vr_hands[hand];
        glm::vec2 hit(0.0f);
        // Recorded for both hands whether or not the interface takes a pointer now; a miss stores
        // 0, 0.
        record.pointer_hit = s.aim.valid && vr_panel.placed &&
                             PanelRayHit(PositionOf(s.aim), RotationOf(s.aim) * glm::vec3(0.0f, 0.0f, -1.0f),
                                         vr_panel.position, vr_panel.rotation, kPanelWidth, kPanelPixels, hit);
        record.pointer_x = record.pointer_hit ? hit.x : 0.0f;
        record.pointer_y = record.pointer_hit ? hit.y : 0.0f;
    }
    vr_panel.pointer_active = false;
    // The right hand is asked first and the loop ends at the first hit, so the right one wins when
    // both point at the panel.
    for (int hand : {1, 0}) {
        const GameContext::VrHandState& record = app.context.vr_hands[hand];
        if (!(app.paused || app.context.ui_cursor) || !record.pointer_hit) continue;
        in.pointer = true;
        in.x = record.pointer_x;
        in.y = record.pointer_y;
        in.button = app.xr.Hand(hand == 1).trigger > kTriggerPressed;
        vr_panel.pointer_active = true;
        break;
    }
    const Xr::HandState& left = app.xr.Hand(false);
    const Xr::HandState& right = app.xr.Hand(true);
    // Opposite directions get opposite signs: a stick at 0.7 upwards gives up 0.7 and down -0.7.
    in.up = left.stick[1];
    in.down = -left.stick[1];
    in.left = -left.stick[0];
    in.right = left.stick[0];
    in.activate = right.primary;
    in.cancel = right.secondary;
    app.menus.hud.pointer_on_panel = vr_panel.pointer_active;
    ui::SetVrInterfaceInput(in);
}

} // namespace kx
