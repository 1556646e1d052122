// The VR body: the play space placed in the world (on the player's feet, in a seat or on a free
// anchor), the eye height calibrated once the player stands, the camera and the game context's
// head and hand records from the tracked head and controllers, and the aim rays steadied.
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "gameplay/VrHandTable.h"
#include "script/EntityTree.h"

namespace kx {

namespace {

constexpr float kTwoPi = 6.28318530718f;
// The aim of a carried item: the grip tilted down by 70 degrees.
const glm::quat kAimTilt = glm::angleAxis(glm::radians(-70.0f), glm::vec3(1.0f, 0.0f, 0.0f));

glm::vec3 PositionOf(const Xr::Pose& pose) { return {pose.position[0], pose.position[1], pose.position[2]}; }

// One NaN or infinity anywhere in the pose fails it. Such a value would otherwise spread through
// the rig's products into positions and matrices.
bool FinitePose(const Xr::Pose& pose) {
    for (float v : pose.position)
        if (!std::isfinite(v)) return false;
    for (float v : pose.orientation)
        if (!std::isfinite(v)) return false;
    return true;
}

// The pose stores x, y, z, w, while glm's constructor takes w first. Passing them straight through
// would compile and give a wrong rotation.
glm::quat RotationOf(const Xr::Pose& pose) {
    return glm::quat(pose.orientation[3], pose.orientation[0], pose.orientation[1], pose.orientation[2]);
}

// A positive angle turns -z toward -x. YawOfForward is its inverse, so YawAbout(YawOfForward(f))
// faces along f's horizontal part.
glm::quat YawAbout(float radians) { return glm::angleAxis(radians, glm::vec3(0.0f, 1.0f, 0.0f)); }

// The yaw (about y) of the horizontal direction that (0, 0, -1) turns to.
float YawOfForward(const glm::vec3& f) { return std::atan2(-f.x, -f.z); }

// The seat this frame: the driven vehicle at its eye point, or none.
struct VrSeat {
    // Null means that no seat is taken, and the other fields then keep their defaults. The eye
    // point is in the vehicle's own space, with y up.
    entt::entity entity = entt::null;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 eye{0.0f};
};

// Step 2: the vehicle's eye point is kept in the modelling tool's axes. The ridden entity of
// the game context comes with the riding step; until then only vehicles seat the player.
VrSeat FindSeat(const Application& app) {
    VrSeat seat;
    const entt::entity vehicle = app.camera_modes.DrivenVehicle();
    if (vehicle == entt::null || !app.scene.registry.valid(vehicle)) return seat;
    const glm::mat4 world = app.scene.WorldMatrix(vehicle);
    seat.entity = vehicle;
    seat.position = glm::vec3(world[3]);
    seat.rotation = app.scene.WorldRotation(vehicle);
    // Turns z up into y up: an eye of (0.4, 1.0, 1.2) becomes (0.4, 1.2, -1.0). An entity without
    // a Vehicle keeps a zero eye, which puts the head at its origin.
    if (const Vehicle* v = app.scene.registry.try_get<Vehicle>(vehicle)) seat.eye = {v->eye.x, v->eye.z, -v->eye.y};
    return seat;
}

// Step 3: leaving a seat keeps the heading; entering remembers the head and cancels its yaw.
void ChangeSeat(Application& app, const VrSeat& seat, const glm::vec3& head, const glm::quat& headRotation) {
    XrPlay::VrRig& rig = app.xr_play.vr_rig;
    // The rest runs just on the frame the seat changes. Going straight from one vehicle to another
    // runs both the leaving and the entering part.
    if (seat.entity == rig.seat) return;
    if (rig.seat != entt::null) {
        const glm::vec3 f = rig.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
        // The inverse of the rotation PlaceFreeRig builds from turn_angle. A rig yaw of 30 degrees
        // stores -120, and -(90 - 120) gives 30 again. A view that is nearly vertical has no
        // heading, so the old angle stays.
        if (std::hypot(f.x, f.z) > 0.001f) app.xr_play.vr_state.turn_angle = -glm::degrees(YawOfForward(f)) - 90.0f;
    }
    if (seat.entity != entt::null) {
        rig.seat_head = head;
        // A head turned 20 degrees left in the room at entry gets -20 here, so the player starts
        // out looking along the vehicle's front.
        rig.yaw_cancel = YawAbout(-YawOfForward(headRotation * glm::vec3(0.0f, 0.0f, -1.0f)));
    }
    rig.seat = seat.entity;
}

// Step 4: the head as it was at entry stays at the seat's eye point.
void PlaceSeatedRig(XrPlay::VrRig& rig, const VrSeat& seat) {
    // The rig takes just the vehicle's heading, so pitch and roll don't tilt the view, though they
    // do move the eye point. With the nose straight up or down the last rotation is kept.
    const glm::vec3 f = seat.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
    if (std::hypot(f.x, f.z) > 0.001f) rig.rotation = glm::normalize(YawAbout(YawOfForward(f)) * rig.yaw_cancel);
    // Solved from rotation * seat_head + origin = eye point. Later head movement therefore shows
    // as an offset from the seat's eye.
    rig.origin = seat.position + seat.rotation * seat.eye - rig.rotation * rig.seat_head;
}

// On the player's feet, stepping or leaning in the room moves the physics player by the head's
// move across the floor since the last time, turned into the world, as far as the level lets it:
// what it can't follow (a wall in the way) the rig takes up when it stands the head over the feet
// again, so the head never goes through the wall.
void FollowRoomStep(Application& app, const glm::vec3& head, bool onFeet) {
    XrPlay::VrRig& rig = app.xr_play.vr_rig;
    const glm::vec3 step(head.x - rig.room_head.x, 0.0f, head.z - rig.room_head.z);
    const bool known = rig.room_head_known;
    // The head is remembered even off the feet, but marked as known only on them. The first frame
    // back on the feet thus makes no step, instead of one jump covering everything the head did
    // meanwhile.
    rig.room_head = head;
    rig.room_head_known = onFeet;
    // Steps under a micrometre are dropped, and the negated test drops a NaN too.
    if (!onFeet || !known || !(glm::dot(step, step) > 1e-12f)) return;
    app.physics.MovePlayerBy(rig.rotation * step);
}

// Step 5: the head stands over the base: the physics player's feet, or the free anchor.
bool PlaceFreeRig(Application& app, const glm::vec3& head) {
    XrPlay::VrRig& rig = app.xr_play.vr_rig;
    // Set before FollowRoomStep, which turns the room step by this rotation. A turn angle of 0
    // looks along +x, as a camera yaw of 0 does.
    rig.rotation = YawAbout(glm::radians(-(90.0f + app.xr_play.vr_state.turn_angle)));
    // A camera that differs from what the rig last wrote was moved by other code, so the anchor
    // follows it there. The comparison is exact because an untouched position comes back bit for
    // bit.
    if (!(app.camera.position == rig.written_camera)) rig.anchor = app.camera.position;
    glm::vec3 base(rig.anchor.x, rig.anchor.y - app.player.eye_height, rig.anchor.z);
    const bool onFeet = app.scene.environment.player && !app.player_play.PlayerBodyCameraOnly() && !app.player.free_fly &&
                        !app.player.in_flight;
    FollowRoomStep(app, head, onFeet);
    // Read after the room step, so the feet already include as much of the move as the level
    // allowed.
    if (onFeet) base = app.physics.PlayerPosition();
    // Only x and z are taken out. The head's height stays in, so the camera ends up at the base
    // plus the lifted head height.
    rig.origin = base - rig.rotation * glm::vec3(head.x, 0.0f, head.z);
    return onFeet;
}

// Step 6: the camera and the head record.
void DriveCamera(Application& app, const glm::vec3& head, const glm::quat& headRotation) {
    const XrPlay::VrRig& rig = app.xr_play.vr_rig;
    const glm::quat world = rig.rotation * headRotation;
    const glm::vec3 f = world * glm::vec3(0.0f, 0.0f, -1.0f);
    // The rig must be placed by now. The clamp below keeps a rounding error just past 1 from
    // making asin return NaN. The camera gets yaw and pitch here, while the head's roll goes on
    // only through vr_head_up.
    app.camera.position = rig.rotation * head + rig.origin;
    app.camera.yaw = glm::degrees(std::atan2(f.z, f.x));
    app.camera.pitch = glm::degrees(std::asin(std::clamp(f.y, -1.0f, 1.0f)));
    app.player_play.player_body.facing_yaw = app.camera.yaw;
    GameContext& c = app.context;
    c.vr_head_valid = true;
    c.vr_head_position = app.camera.position;
    c.vr_head_forward = f;
    c.vr_head_up = world * glm::vec3(0.0f, 1.0f, 0.0f);
}

// Step 8: one hand's record from its controller, and its entity placed.
void UpdateHandRecord(Application& app, int32_t hand, float lift) {
    // When the grip isn't tracked, the position and directions keep their last values and just
    // `active` drops, so readers have to check it. The buttons and analog values are still
    // refreshed.
    const Xr::HandState& s = app.xr.Hand(hand == 1);
    const XrPlay::VrRig& rig = app.xr_play.vr_rig;
    GameContext::VrHandState& r = app.context.vr_hands[hand];
    // A pose that isn't finite counts as untracked: it never reaches the hands or the wrap.
    const bool gripValid = s.grip.valid && FinitePose(s.grip);
    r.active = gripValid;
    app.context.vr_hand_valid[hand] = r.active;
    const glm::vec3 raise(0.0f, lift, 0.0f);
    if (gripValid) {
        const glm::quat g = rig.rotation * RotationOf(s.grip);
        // The same lift as the head got, so the hands keep their true distance from the eyes.
        r.position = rig.rotation * (PositionOf(s.grip) + raise) + rig.origin;
        r.forward = g * glm::vec3(0.0f, 0.0f, -1.0f);
        r.up = g * glm::vec3(0.0f, 1.0f, 0.0f);
        const bool pinned = app.xr_play.vr_climb.hands[hand].holding && app.context.player_options.climb && app.xr.Running();
        const entt::entity entity = app.xr_play.vr_state.hands[hand];
        const bool shown = app.scene.registry.valid(entity) && app.scene.registry.all_of<Transform>(entity);
        // The hand's matrix serves only the climbing grip and the hand's entity.
        glm::mat4 placed = pinned || shown ? glm::translate(glm::mat4(1.0f), r.position) * glm::mat4_cast(g) : glm::mat4(1.0f);
        if (pinned) {
            // The hand lies flat on the hold it grips; the record follows the hand shown.
            app.xr_play.PinHandToClimbGrip(hand, placed, g);
            r.position = glm::vec3(placed[3]);
            r.forward = glm::normalize(glm::mat3(placed) * glm::vec3(0.0f, 0.0f, -1.0f));
            r.up = glm::normalize(glm::mat3(placed) * glm::vec3(0.0f, 1.0f, 0.0f));
        }
        if (shown) app.scene.SetWorldMatrix(entity, placed);
    }
    // The smoothed rotation is in room space, so the rig's turn is applied afterwards and turning
    // the player adds no lag. The origin isn't smoothed. With no valid aim pose the last ray
    // stays.
    if (s.aim.valid && FinitePose(s.aim)) {
        const XrPlay::VrAim& aim = app.xr_play.vr_aim[hand];
        const glm::quat rotation = aim.has ? aim.smoothed : RotationOf(s.aim);
        app.context.vr_aim_origin[hand] = rig.rotation * (PositionOf(s.aim) + raise) + rig.origin;
        app.context.vr_aim_direction[hand] = rig.rotation * rotation * glm::vec3(0.0f, 0.0f, -1.0f);
    }
    // A reading that isn't finite counts as released.
    r.trigger = std::isfinite(s.trigger) ? s.trigger : 0.0f;
    r.grip = std::isfinite(s.squeeze) ? s.squeeze : 0.0f;
    r.primary = s.primary;
    r.secondary = s.secondary;
    r.stick_click = s.stick_click;
    r.stick_x = s.stick[0];
    r.stick_y = s.stick[1];
}

glm::quat ShortSlerp(const glm::quat& from, glm::quat to, float a) {
    // A quaternion and its negative are the same rotation, so a negative dot flips one of them to
    // take the short way round. Nearly equal rotations are mixed component by component, and the
    // result is brought back to unit length.
    float d = glm::dot(from, to);
    if (d < 0.0f) {
        to = -to;
        d = -d;
    }
    const glm::quat q = d > 0.9999999f ? glm::quat(glm::mix(from.w, to.w, a), glm::mix(from.x, to.x, a),
                                                   glm::mix(from.y, to.y, a), glm::mix(from.z, to.z, a))
                                       : glm::slerp(from, to, a);
    const float length = glm::length(q);
    return length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

} // namespace

float XrPlay::VrHeightLift() const { return app.xr.RoomScale() ? vr_rig.offset : app.player.eye_height; }

// Returns false without a valid head pose, leaving the rig, camera and `lift` as they were. On
// success `lift` is what UpdateVrHandRecords must be given.
bool XrPlay::PlaceVrRig(float& lift) {
    const Xr::Pose& pose = app.xr.HeadPose();
    if (!pose.valid) return false;
    glm::vec3 head = PositionOf(pose);
    const glm::quat headRotation = RotationOf(pose);
    // Calibration takes the raw height, before the lift is added. Feeding it the lifted height
    // would make the offset measure itself.
    if (app.xr.RoomScale() && app.xr.Focused()) CalibrateVrEyeHeight(head.y, SecondsNow());
    lift = VrHeightLift();
    head.y += lift;
    const VrSeat seat = FindSeat(app);
    // Has to come before the placing: leaving a seat sets the turn angle that PlaceFreeRig reads,
    // and entering one sets the head and yaw that PlaceSeatedRig reads.
    ChangeSeat(app, seat, head, headRotation);
    const bool onFeet = seat.entity == entt::null && PlaceFreeRig(app, head);
    if (seat.entity != entt::null) {
        // Forgets the room position, so movement made in the seat isn't walked off on getting out.
        vr_rig.room_head_known = false;
        PlaceSeatedRig(vr_rig, seat);
    }
    DriveCamera(app, head, headRotation);
    // On the feet the anchor trails the camera, so a switch to free flight carries on from the
    // current view.
    if (onFeet) vr_rig.anchor = app.camera.position;
    vr_rig.written_camera = app.camera.position;
    return true;
}

void XrPlay::UpdateVrHandRecords(float lift) {
    for (int32_t hand = 0; hand < 2; ++hand) UpdateHandRecord(app, hand, lift);
}

// The order matters: the rig places the hands, the snaps read the hand records and may move the
// hand entities, and the aim dots need the camera, the records and the carried items. Without a
// head pose the whole step is skipped.
void XrPlay::UpdateVrBody() {
    float lift = 0.0f;
    if (!PlaceVrRig(lift)) return;
    LoadVrHands();
    UpdateVrHandRecords(lift);
    UpdateVrSnaps();
    for (int32_t hand = 0; hand < 2; ++hand) {
        const GameContext::VrHandState& r = app.context.vr_hands[hand];
        const bool snapped = app.context.vr_snap[hand].entity != entt::null;
        // A snapped hand is posed fully closed whatever the controller's buttons say.
        // UpdateVrSnaps has already cleared requests whose entity is gone, so those don't close
        // it.
        PoseVrHand(hand, snapped ? 1.0f : r.trigger, snapped ? 1.0f : r.grip,
                   snapped || r.primary || r.secondary || r.stick_click, r.active);
    }
    for (int32_t hand = 0; hand < 2; ++hand)
        if (app.context.vr_hands[hand].active)
            PlaceCarriedItems(hand, vr_rig.rotation * RotationOf(app.xr.Hand(hand == 1).grip) * kAimTilt);
    UpdateAimDots();
    app.scene.UpdateWorldTransforms();
}

void XrPlay::CalibrateVrEyeHeight(float roomHeight, double now) {
    VrRig& rig = vr_rig;
    // Limited to 0.1 s, so one long frame moves the smoothed height by at most a tenth of the
    // difference.
    const double dt = std::clamp(now - rig.calibration_last, 0.0, 0.1);
    rig.calibration_last = now;
    // A negative start means that calibration hasn't begun. Smoothing starts at the first measured
    // height, so it needn't climb from zero.
    if (vr_calibration_start < 0.0) {
        vr_calibration_start = now;
        rig.smoothed_height = roomHeight;
    }
    // A low pass with a time constant of about one second: at 90 frames a second each frame closes
    // 1/90 of the gap.
    rig.smoothed_height += (roomHeight - rig.smoothed_height) * float(std::min(dt, 1.0));
    // Waits for more than a second of samples and a height above half a metre, so a headset lying
    // near the floor doesn't set the offset.
    if (now - vr_calibration_start <= 1.0 || rig.smoothed_height <= 0.5f) return;
    const float game = app.player.eye_height;
    if (!vr_calibrated) {
        rig.offset = game - rig.smoothed_height;
        rig.calibrated_height = rig.logged_height = rig.smoothed_height;
        vr_calibrated = true;
        Log(LogLevel::Info, "VR: eyes at %.2f m in the room, %.2f m in the game%s", rig.smoothed_height, game, "");
        return;
    }
    if (rig.smoothed_height <= rig.calibrated_height + 0.02f) return;  // crouching keeps the offset
    // Past the first calibration the offset changes only upward. Starting at 1.2 with a game
    // height of 1.7 gives 0.5, and standing up to 1.6 brings it down to 0.1. The log waits for a
    // further 0.1 of growth, so it isn't filled while the player rises.
    rig.offset = game - rig.smoothed_height;
    rig.calibrated_height = rig.smoothed_height;
    if (rig.smoothed_height <= rig.logged_height + 0.1f) return;
    rig.logged_height = rig.smoothed_height;
    Log(LogLevel::Info, "VR: eyes at %.2f m in the room, %.2f m in the game%s", rig.smoothed_height, game,
        " (the player stood up)");
}

// A low pass whose cutoff rises with the turning speed (a One Euro filter): strong smoothing for a
// still hand, little lag for a fast one. The lower limit on dt keeps the speed's division finite.
void XrPlay::SmoothAimRotations(double now) {
    const float dt = float(std::clamp(now - vr_aim_last, 0.0001, 0.1));
    vr_aim_last = now;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const Xr::HandState& s = app.xr.Hand(hand == 1);
        VrAim& aim = vr_aim[hand];
        glm::quat raw;
        // With a visible item in the hand the aim follows the tilted grip, the rotation the item
        // is drawn with, so the ray and the item agree.
        if (HandCarriesVisibleItem(hand) && s.grip.valid) raw = RotationOf(s.grip) * kAimTilt;
        else if (s.aim.valid) raw = RotationOf(s.aim);
        else {
            // Losing tracking drops the history, so the aim starts at the new pose when it returns
            // and doesn't sweep over from the old one.
            aim.has = false;
            continue;
        }
        if (!aim.has) {
            aim = VrAim{true, raw, 0.0f, raw};
            continue;
        }
        // The absolute value treats q and -q as the same rotation. Without it a sign flip would
        // read as a turn of nearly 360 degrees.
        const float angle = 2.0f * std::acos(std::clamp(std::fabs(glm::dot(aim.previous, raw)), 0.0f, 1.0f));
        aim.previous = raw;
        // The speed has its own low pass at 1 Hz. At 90 frames a second the factor is about 0.065,
        // so a single noisy frame barely opens the cutoff.
        const float a1 = 1.0f / (1.0f + 1.0f / (kTwoPi * dt));
        aim.speed += (angle / dt - aim.speed) * a1;
        // At 90 frames a second a still hand has a cutoff of 1.2 and a factor of about 0.08. At 3
        // radians a second the cutoff is 7.2 and the factor about 0.33.
        const float cutoff = 1.2f + 2.0f * aim.speed;
        const float a = 1.0f / (1.0f + 1.0f / (kTwoPi * cutoff * dt));
        aim.smoothed = ShortSlerp(aim.smoothed, raw, a);
    }
}

namespace {

// `v` without its part along the unit vector `n`.
glm::vec3 Across(const glm::vec3& v, const glm::vec3& n) { return v - n * glm::dot(v, n); }

} // namespace

void XrPlay::PinHandToClimbGrip(int32_t hand, glm::mat4& transform, const glm::quat& grip) const {
    const VrClimbHand& hold = vr_climb.hands[hand];
    const float length = glm::length(hold.grab_normal);
    // A degenerate normal gives no surface to lie on: the hand stays where the controller is.
    if (!std::isfinite(length) || length < 1e-6f || !std::isfinite(hold.grab_point.x + hold.grab_point.y + hold.grab_point.z))
        return;
    const glm::vec3 n = hold.grab_normal / length;
    const glm::mat3 handFrame = HandFrameRotation(SideSign(hand));
    // `t` is the hand frame's y laid flat on the surface. When that points along the normal, world
    // up is tried next, then the grip's forward. On a floor, world up fails as well, so the grip's
    // forward decides.
    glm::vec3 t = Across(grip * (handFrame * glm::vec3(0.0f, 1.0f, 0.0f)), n);
    if (glm::length(t) < 0.001f) t = Across(glm::vec3(0.0f, 1.0f, 0.0f), n);
    if (glm::length(t) < 0.001f) t = Across(grip * glm::vec3(0.0f, 0.0f, -1.0f), n);
    if (glm::length(t) < 0.001f) t = glm::vec3(1.0f, 0.0f, 0.0f);
    t = glm::normalize(t);
    // The columns are right-handed, since (n x t) x t = -n. Multiplying by the transpose, which is
    // the inverse of a rotation, makes the hand frame's own axes land on these columns.
    const glm::mat3 pin(glm::cross(n, t), t, -n);
    const glm::mat3 rotation = pin * glm::transpose(handFrame);
    // From the grabbed point, 0.035 along the surface and 0.015 against the normal. The matrix is
    // then rebuilt whole, so any scale it held is gone.
    const glm::vec3 position = hold.grab_point + 0.035f * t - 0.015f * n;
    transform = glm::mat4(rotation);
    transform[3] = glm::vec4(position, 1.0f);
}

// The list can outlive its entities, so each is checked before use. Hidden items don't count,
// which hands the aim back to the controller's own aim pose.
bool XrPlay::HandCarriesVisibleItem(int32_t hand) const {
    for (const VrCarriedItem& item : vr_carried) {
        if (item.hand != hand || !app.scene.registry.valid(item.entity)) continue;
        if (const MeshRenderer* mesh = app.scene.registry.try_get<MeshRenderer>(item.entity); mesh && mesh->visible)
            return true;
    }
    return false;
}

namespace {

// A rotation whose -z is `forward` and whose y is `up`; false when they don't make a frame.
bool RotationFromForwardUp(const glm::vec3& forward, const glm::vec3& up, glm::quat& out) {
    const glm::vec3 z = -forward;
    // `up` needn't be exactly square to `forward`, as y is rebuilt from the other two axes. A zero
    // vector, or the two lying parallel, gives no x and fails.
    const glm::vec3 x = glm::cross(up, z);
    if (!(glm::length(x) > 0.0001f)) return false;
    const glm::vec3 y = glm::cross(z, glm::normalize(x));
    if (!(glm::length(y) > 0.0001f)) return false;
    out = glm::normalize(glm::quat_cast(glm::mat3(glm::normalize(x), glm::normalize(y), glm::normalize(z))));
    return std::isfinite(out.w) && std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
}

// The shortest turn that brings unit vector `from` onto unit vector `to`.
glm::quat ArcBetween(const glm::vec3& from, const glm::vec3& to) {
    const glm::vec3 axis = glm::cross(from, to);
    const float d = glm::dot(from, to);
    // Without a usable axis the vectors are the same or opposite. The opposite case is a half turn
    // about a perpendicular axis, crossed with x first, and with y when `from` lies along x
    // itself.
    if (glm::length(axis) < 1e-6f) {
        if (d > 0.0f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        glm::vec3 side = glm::cross(from, glm::vec3(1.0f, 0.0f, 0.0f));
        if (glm::length(side) < 1e-3f) side = glm::cross(from, glm::vec3(0.0f, 1.0f, 0.0f));
        return glm::angleAxis(glm::pi<float>(), glm::normalize(side));
    }
    return glm::normalize(glm::angleAxis(std::atan2(glm::length(axis), d), glm::normalize(axis)));
}

// A new snap's rotation in the target's space, turned by the palm and finger directions asked
// for (given in the world; a = -1 for the right hand).
glm::quat NewSnapRotation(const GameContext::VrSnapRequest& snap, const glm::quat& targetRotation,
                          const glm::quat& handRotation, int32_t hand) {
    // Kept relative to the target, so the hand turns with it afterwards. A result that isn't
    // finite falls back to no rotation.
    glm::quat stored = glm::normalize(glm::inverse(targetRotation) * handRotation);
    if (!std::isfinite(stored.w)) stored = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const float a = hand == 1 ? -1.0f : 1.0f;
    const glm::quat toTarget = glm::inverse(targetRotation);
    const glm::vec3 axis = glm::normalize(toTarget * snap.palm), hint = glm::normalize(toTarget * snap.fingers);
    bool usable = snap.fingers_given;
    // With both directions given, the palm is met exactly and the fingers as far as they lie
    // across it. If the fingers run along the palm's axis, the palm alone decides, by the shortest
    // turn from the hand's present rotation, which keeps its twist.
    if (snap.palm_given) {
        const glm::vec3 across = hint - axis * glm::dot(hint, axis);
        if (usable && glm::length(across) >= 0.001f) {
            // The fingers (the hand's -y) along the hint, the palm's x (times a) along the axis.
            const glm::vec3 x = axis * a, y = -glm::normalize(across);
            return glm::normalize(glm::quat_cast(glm::mat3(x, y, glm::cross(x, y))));
        }
        return glm::normalize(ArcBetween(stored * glm::vec3(a, 0.0f, 0.0f), axis) * stored);
    }
    if (usable) return glm::normalize(ArcBetween(stored * glm::vec3(0.0f, -1.0f, 0.0f), hint) * stored);
    return stored;
}

} // namespace

// Runs after the hand records, because it overrides the hand entity's matrix they set. The record
// itself stays with the controller.
void XrPlay::UpdateVrSnaps() {
    Registry& registry = app.scene.registry;
    for (int32_t hand = 0; hand < 2; ++hand) {
        GameContext::VrSnapRequest& snap = app.context.vr_snap[hand];
        const GameContext::VrHandState& record = app.context.vr_hands[hand];
        const entt::entity palm = vr_state.hands[hand];
        glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
        const bool qValid = RotationFromForwardUp(record.forward, record.up, q);
        const bool target = snap.entity != entt::null && registry.valid(snap.entity) &&
                            registry.all_of<WorldTransform>(snap.entity);
        if (!target) {
            // On the first frame after a release the hand entity goes back to the last recorded
            // pose, which also covers a hand that isn't tracked just then.
            if (was_snapped[hand] && qValid && registry.valid(palm))
                app.scene.SetWorldMatrix(palm, glm::translate(glm::mat4(1.0f), record.position) * glm::mat4_cast(q));
            was_snapped[hand] = false;
            // A request whose target has been destroyed is reset, since its entity would otherwise
            // go on closing the hand and hiding the aim dot.
            if (snap.entity != entt::null) snap = GameContext::VrSnapRequest{};
            continue;
        }
        if (!registry.valid(palm)) continue;
        was_snapped[hand] = true;
        const glm::mat4 w = app.scene.WorldMatrix(snap.entity);
        const glm::quat targetRotation = app.scene.WorldRotation(snap.entity);
        // `valid` marks a fresh request. Its rotation is worked out once and reused, so later
        // controller movement doesn't turn a snapped hand.
        if (snap.valid) {
            snap.rotation = NewSnapRotation(snap, targetRotation, qValid ? q : app.scene.WorldRotation(palm), hand);
            snap.valid = false;
        }
        // The point is in the target's local space and goes through its full matrix, so it follows
        // the target's scale too.
        const glm::vec3 at(w * glm::vec4(snap.point, 1.0f));
        app.scene.SetWorldMatrix(palm, glm::translate(glm::mat4(1.0f), at) * glm::mat4_cast(glm::normalize(targetRotation * snap.rotation)));
    }
}

void XrPlay::TakeItemsFromBodyHands() {
    // Set before the checks, so a body without a rig or with empty hands isn't searched again on
    // the next call.
    vr_carried_taken = true;
    if (!app.player_play.player_body.rigged) return;
    Registry& registry = app.scene.registry;
    int32_t taken[2] = {0, 0};
    for (int32_t side = 0; side < 2; ++side) {
        const entt::entity bone = app.player_play.player_body.arms[side][2];
        vr_body_hand_bones[side] = bone;
        if (bone == entt::null || !registry.valid(bone)) continue;
        // Collected first, because the loop below removes Parent components and the view here
        // walks those same components.
        std::vector<entt::entity> children;
        for (entt::entity e : registry.view<Parent>())
            if (registry.get<Parent>(e).parent == bone && registry.all_of<MeshRenderer>(e)) children.push_back(e);
        for (entt::entity e : children) {
            // Read while the item still hangs on the bone. The column lengths give its size in the
            // world: a scale of 100 under a bone of 0.01 is kept as 1, where the bare local scale
            // would make it huge.
            const glm::mat4 world = app.scene.WorldMatrix(e);
            VrCarriedItem item;
            item.hand = side;
            item.entity = e;
            // The local transform under the bone, stored before PlaceCarriedItems overwrites it.
            // An item must have a Transform here.
            item.before = registry.get<Transform>(e);
            item.world_scale = {glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                                glm::length(glm::vec3(world[2]))};
            vr_carried.push_back(item);
            registry.remove<Parent>(e);
            ForEachInSubtree(app.scene, e, [&](entt::entity part) {
                if (const MeshRenderer* r = registry.try_get<MeshRenderer>(part))
                    for (const MeshPart& p : r->parts)
                        if (p.material) vr_carried_materials.push_back(p.material);
            });
            ++taken[side];
        }
    }
    if (taken[0] + taken[1] > 0)
        Log(LogLevel::Info, "VR: %d item(s) from the body's left hand and %d from its right in the controllers", taken[0],
            taken[1]);
}

void XrPlay::PlaceCarriedItems(int32_t hand, const glm::quat& rotation) {
    if (!vr_carried_taken) TakeItemsFromBodyHands();
    const GameContext::VrHandState& record = app.context.vr_hands[hand];
    const glm::quat turn = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    for (const VrCarriedItem& item : vr_carried) {
        if (item.hand != hand || !app.scene.registry.valid(item.entity)) continue;
        Transform& t = app.scene.registry.get_or_emplace<Transform>(item.entity);
        // The quarter turn is applied first and brings the item's +x onto the forward (-z) of the
        // given rotation, so the item points along the aim.
        t.rotation = glm::normalize(rotation * turn);
        // Written straight as world values, which works because the item has lost its parent. It
        // sits slightly below and behind the grip.
        t.position = record.position - 0.0055f * record.up - 0.0075f * record.forward;
        t.scale = item.world_scale;
    }
}

bool XrPlay::AimDotShows(int32_t hand) const {
    const GameContext& c = app.context;
    const GameContext::VrHandState& record = c.vr_hands[hand];
    // A snapped hand is fixed to its target, so it shows no dot even when it holds something.
    if (!c.vr_head_valid || !record.active || c.vr_snap[hand].entity != entt::null) return false;
    const bool holding = record.holding || HandCarriesVisibleItem(hand);
    if (!(c.vr_default_hand == hand || holding || app.grapple.enabled != 0)) return false;
    // A hand on a climbing hold (or near one) shows no dot unless it holds something.
    const VrClimbHand& climb = vr_climb.hands[hand];
    const bool nearHold = c.player_options.climb && app.xr.Running() && climb.touching;
    if ((climb.holding || nearHold) && !holding) return false;
    return !app.paused && !c.script_menu_open && !app.player_play.PlayerBodyCameraOnly() && c.player_input;
}

void XrPlay::UpdateAimDots() {
    Registry& registry = app.scene.registry;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const entt::entity dot = vr_state.aim_dots[hand];
        if (dot == entt::null || !registry.valid(dot)) continue;
        MeshRenderer& renderer = registry.get<MeshRenderer>(dot);
        // Hidden first, so each early way out below leaves the dot hidden and not frozen at its
        // last place.
        renderer.visible = false;
        if (!AimDotShows(hand)) continue;
        const glm::vec3 origin = app.context.vr_aim_origin[hand];
        const glm::vec3 forward = glm::normalize(app.context.vr_aim_direction[hand]);
        // Normalising a zero direction gives NaN, and the sum lets one test catch a bad component
        // in either vector.
        if (!std::isfinite(origin.x + origin.y + origin.z + forward.x + forward.y + forward.z)) continue;
        // The ray starts 0.05 ahead of the origin, and that is added back to the hit distance.
        // With nothing hit within 150 the dot floats at 60.
        const std::optional<RayHit> hit = app.physics.RayCast(origin + 0.05f * forward, forward, 150.0f, entt::null);
        const float d = hit ? hit->distance + 0.05f : 60.0f;
        Transform& t = registry.get<Transform>(dot);
        t.position = origin + (d - 0.02f) * forward;
        // Grows with the distance from the camera, so the dot looks about the same size
        // everywhere: 0.02 at 5 away. Nearer than 0.3 it stops shrinking.
        t.scale = glm::vec3(0.004f * std::max(0.3f, glm::length(app.camera.position - (origin + d * forward))));
        renderer.visible = true;
    }
}

bool XrPlay::IsVrView() const { return app.xr.Running() || fake_vr; }

} // namespace kx
