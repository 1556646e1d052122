/*
 * Turns a frame's input into a movement intent, places the camera from the resulting state, and
 * chooses which animation clip a body plays and how fast. TakeInput settles the mode switches,
 * eases the crouch and turns the camera, then tries free fly, swimming, flight and walking in that
 * order and returns at the first that applies. What it leaves in the avatar, such as crouch_offset
 * and third_person, is what Update later reads to place the camera, and both share the view
 * vectors cached by ViewAxes. The clip functions keep no state: FindPlayerClips fills the gaps and
 * holds the speeds above zero, and PickLocomotion relies on both.
 */
#include "gameplay/PlayerAvatar.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "input/InputMap.h"
#include "scene/Camera.h"

namespace kx {

namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kCrouchEyeSpeed = 4.0f;          // m/s the eyes move into and out of a crouch
constexpr float kPitchLimit = 89.0f;
constexpr float kSwimStops = 0.9f;               // swimming stops below this depth
constexpr float kDiveForward = 0.1f;             // forward input above this ...
constexpr float kDiveLook = -0.35f;              // ... looking further down than this dives
constexpr float kSwimSprint = 1.7f;
constexpr float kSwimUp = 2.0f;
constexpr float kFloatRate = 2.5f;
constexpr float kFloatMost = 1.5f;
constexpr float kSwimFlow = 0.9f;
constexpr float kWadeFrom = 0.25f;
constexpr float kWadeMost = 0.6f;
constexpr float kFreeFlySprint = 3.0f;
constexpr float kWallGap = 0.2f;                 // the third-person camera stops this short of a wall
constexpr float kNearestCamera = 0.1f;

bool Finite(const glm::vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// The camera's forward along the ground, (0, 0, -1) when it looks straight up or down.
glm::vec3 GroundForward(const glm::vec3& forward) {
    const glm::vec3 h(forward.x, 0.0f, forward.z);
    const float l2 = glm::dot(h, h);
    return l2 > 1e-6f ? h / std::sqrt(l2) : glm::vec3(0.0f, 0.0f, -1.0f);
}

// Caps diagonal input without touching smaller values: a length of 1.41 becomes 1, while a
// half-pushed stick keeps its 0.5.
glm::vec3 AtMostUnit(const glm::vec3& v) {
    const float l = glm::length(v);
    return l > 1.0f ? v / l : v;
}

} // namespace

// Without roll the right vector is worked out from the forward as Camera::Right does (one sine
// and cosine pair for both).
void PlayerAvatar::ViewAxes(const Camera& camera, glm::vec3& forward, glm::vec3& right) const {
    // The cache is mutable, so the const Update can refresh it as well as TakeInput.
    CachedView& v = view_;
    if (camera.fixed_view || !v.valid || v.yaw != camera.yaw || v.pitch != camera.pitch || v.roll != camera.roll) {
        v.forward = camera.Forward();
        if (camera.fixed_view || camera.roll != 0.0f) {
            v.right = camera.Right();
        } else {
            // This is the forward vector's ground part turned a quarter: forward (0, 0, -1) gives
            // right (1, 0, 0). Looking straight up or down leaves no ground part, hence the fixed
            // vector below.
            const glm::vec3 flat(-v.forward.z, 0.0f, v.forward.x);
            const float l2 = glm::dot(flat, flat);
            v.right = l2 >= 1e-12f ? flat / std::sqrt(l2) : glm::vec3(1.0f, 0.0f, 0.0f);
        }
        // A fixed view isn't told apart by yaw, pitch and roll, so its vectors are fetched anew on
        // each call and not kept as valid.
        v.valid = !camera.fixed_view;
        v.yaw = camera.yaw;
        v.pitch = camera.pitch;
        v.roll = camera.roll;
    }
    forward = v.forward;
    right = v.right;
}

MoveIntent PlayerAvatar::TakeInput(const InputMap& input, Camera& camera, float dt, std::optional<glm::vec2> move,
                                   bool sprint) {
    MoveIntent intent;   // at rest, no jump, no free move, jump speed 5.5, no move-to point

    // The flight and free fly switches: while flight is allowed the fly action (or a jump in the
    // air) switches flight and never the free fly camera. A swimmer is off the ground but not in
    // the air: its jump swims up.
    const bool in_water = swimming || water_depth > swim_depth;
    if (!flight_allowed) {
        // Withdrawing the permission in mid-air ends the flight at once.
        in_flight = false;
        if (free_fly_allowed && input.Pressed(kActionFly)) free_fly = !free_fly;
    } else if (input.Pressed(kActionFly) || (input.Pressed(kActionJump) && airborne && !in_water && !in_flight)) {
        in_flight = !in_flight;
        free_fly = false;
    }

    // This is a request. The eyes below follow `crouched`, the shape the character really has, so
    // they stay low for as long as it does.
    crouch_wanted = crouch_allowed && !free_fly && !in_flight && input.Down(kActionCrouch);
    const float crouch_target = crouched ? eye_height - crouch_eye_height : 0.0f;
    const float step = kCrouchEyeSpeed * dt;
    // Moves towards the target by at most one step. With the default heights the target is 1.65 -
    // 1.0 = 0.65, reached in about 0.16 s at 4 m/s. dt must not be negative, or the clamp's bounds
    // would swap.
    crouch_offset = std::clamp(crouch_target, crouch_offset - step, crouch_offset + step);

    if (view_switch && !view_locked && input.Pressed(kActionView)) third_person = !third_person;
    // Comes after the switch so that the lock also ends a third-person view chosen earlier.
    if (view_locked) third_person = false;

    // Look before moving, so the movement follows the new orientation.
    const glm::vec2 look = input.Look(dt);
    // Yaw and pitch accumulate, so a single NaN let in here would stay in the camera for good.
    if (Finite(look)) {
        camera.yaw += look.x;
        camera.pitch = std::clamp(camera.pitch - look.y, -kPitchLimit, kPitchLimit);
    }

    glm::vec2 m(0.0f);
    bool s = sprint;
    if (move) {
        if (Finite(*move)) {
            m = *move;
            const float l = glm::length(m);
            if (l > 1.0f) m /= l;
        }
    } else {
        m = input.MoveValue();
        s = input.Down(kActionSprint);
    }

    glm::vec3 forward, right;
    ViewAxes(camera, forward, right);
    if (free_fly) {
        glm::vec3 v = m.x * right + m.y * forward;
        if (input.Down(kActionFlyUp)) v += kUp;
        if (input.Down(kActionFlyDown)) v -= kUp;
        // The intent goes back at rest, so the character isn't steered while the camera flies.
        // `swimming` also keeps its last value.
        camera.position += free_fly_speed * v * (s ? kFreeFlySprint : 1.0f) * dt;
        return intent;
    }

    // Two depths keep a swimmer from flickering at the edge: with the defaults swimming starts
    // above 1.2 and ends below 0.9, and in between the state stays as it was.
    if (in_flight || water_depth < kSwimStops) swimming = false;
    else if (water_depth > swim_depth) swimming = true;

    const glm::vec3 h = GroundForward(forward);
    if (swimming) {
        // Diving follows the full view direction; otherwise swimming forward stays level however
        // the camera is tilted. A forward.y of -0.35 is about 20 degrees below the horizon.
        const bool diving = m.y > kDiveForward && forward.y < kDiveLook;
        glm::vec3 v = swim_speed * (s ? kSwimSprint : 1.0f) * AtMostUnit(m.y * (diving ? forward : h) + m.x * right);
        // Jump wins over the downward actions, and both override floating. Left alone, the swimmer
        // drifts to float_depth: at depth 1.85 with the default 1.45 it rises at 0.4 * 2.5 = 1
        // m/s, capped at 1.5.
        if (input.Down(kActionJump)) v.y = std::max(v.y, kSwimUp);
        else if (input.Down(kActionCrouch) || input.Down(kActionFlyDown)) v.y = std::min(v.y, -kSwimUp);
        else if (!diving) v.y = std::clamp((water_depth - float_depth) * kFloatRate, -kFloatMost, kFloatMost);
        intent.desired_velocity = glm::vec3(v.x + kSwimFlow * water_flow.x, v.y, v.z + kSwimFlow * water_flow.z);
        intent.free_move = true;
        return intent;
    }

    if (in_flight) {
        glm::vec3 d = m.x * right + m.y * forward;
        if (input.Down(kActionJump)) d.y += 1.0f;
        if (input.Down(kActionCrouch) || input.Down(kActionFlyDown)) d.y -= 1.0f;
        // The cap comes after the up and down actions are added, so climbing while moving forward
        // is no faster than either alone.
        intent.desired_velocity = AtMostUnit(d) * flight_speed * (s ? flight_boost : 1.0f);
        intent.free_move = true;
        return intent;
    }

    const glm::vec3 r(-h.z, 0.0f, h.x);
    // Crouching is tested first, so sprint has no effect while crouched.
    const float speed = crouched ? crouch_speed : s ? sprint_speed : walk_speed;
    intent.desired_velocity = (h * m.y + r * m.x) * speed;
    if (water_depth > kWadeFrom) {
        // The current's pull grows with depth: at 0.55 it adds 0.3 of the flow, and from 0.85 on
        // it stays at 0.6.
        const float k = std::clamp(water_depth - kWadeFrom, 0.0f, kWadeMost);
        intent.desired_velocity += k * glm::vec3(water_flow.x, 0.0f, water_flow.z);
    }
    intent.jump = input.Pressed(kActionJump) && !crouched;
    return intent;
}

glm::vec3 PlayerAvatar::EyePosition(const PhysicsWorld& physics) const {
    return physics.PlayerPosition() + glm::vec3(0.0f, eye_height - crouch_offset, 0.0f);
}

void PlayerAvatar::Update(Camera& camera, const PhysicsWorld& physics) const {
    if (free_fly) return;
    const glm::vec3 eye = EyePosition(physics);
    if (!third_person) {
        camera.position = eye;
        return;
    }
    glm::vec3 forward, right;
    ViewAxes(camera, forward, right);
    const glm::vec3 o = shoulder * right - third_person_distance * forward;
    float length = glm::length(o);
    // Without an offset there is no direction to cast along, so the camera stays at the eyes.
    if (!(length > 1e-6f)) {
        camera.position = eye;
        return;
    }
    const glm::vec3 d = o / length;
    // The ray reaches 0.2 past the camera's place so that a wall just behind it counts too. With
    // the default offset of about 3.52, a hit at 3.6 pulls the camera in to 3.4.
    if (const std::optional<RayHit> hit = physics.RayCast(eye, d, length + kWallGap, entt::null))
        length = std::max(kNearestCamera, hit->distance - kWallGap);
    camera.position = eye + length * d;
}

// ---- the locomotion clips of a body

std::string ResolvePlayerClip(const BodyClipMap& map, const std::string& slot, const ClipExists& exists,
                              std::vector<std::string>* missing) {
    if (auto it = map.clips.find(slot); it != map.clips.end() && !it->second.empty()) {
        if (exists(it->second)) return it->second;
        // The mapped name is reported even when the fallback below is then found. An empty mapping
        // counts as none and isn't reported.
        if (missing) missing->push_back(it->second);
    }
    std::string fallback = "player_" + slot;
    if (exists(fallback)) return fallback;
    return {};
}

float ClipSpeedOf(const BodyClipMap& map, const std::string& slot, float fallback) {
    const auto it = map.speeds.find(slot);
    const float speed = it != map.speeds.end() ? it->second : fallback;
    // The floor matters because PickLocomotion divides by these speeds.
    return std::isfinite(speed) ? std::max(0.3f, speed) : 0.3f;
}

BodyClips FindPlayerClips(const BodyClipMap& map, const ClipExists& exists, float walk_speed, float run_speed,
                          float sprint_speed, std::vector<std::string>* missing) {
    BodyClips c;
    // Slots and names pair up by position, so a new clip has to be added to both lists at the same
    // place and to the loop's count.
    std::string* const slots[] = {&c.idle, &c.walk, &c.run, &c.sprint, &c.crouch, &c.crouch_walk, &c.jump, &c.fly};
    const char* const names[] = {"idle", "walk", "run", "sprint", "crouch", "crouch_walk", "jump", "fly"};
    for (size_t i = 0; i < 8; ++i) *slots[i] = ResolvePlayerClip(map, names[i], exists, missing);

    c.walk_speed = ClipSpeedOf(map, "walk", walk_speed);
    c.run_speed = ClipSpeedOf(map, "run", run_speed);
    c.sprint_speed = ClipSpeedOf(map, "sprint", sprint_speed > 0.0f ? sprint_speed : 1.6f * c.run_speed);
    c.sprint_from = std::isfinite(map.sprint_from) ? std::max(0.0f, map.sprint_from) : 0.0f;

    // A missing walk or run takes the other's clip and speed (when there is one to take; with
    // neither, both fall back on the idle clip and keep their speeds).
    if (c.walk.empty() && !c.run.empty()) {
        // After this pair of steps walk and run are either both set or both empty, which the idle
        // fall-backs below build on.
        c.walk = c.run;
        c.walk_speed = c.run_speed;
    }
    if (c.run.empty() && !c.walk.empty()) {
        c.run = c.walk;
        c.run_speed = c.walk_speed;
    }
    if (c.idle.empty()) c.idle = c.walk;
    if (c.walk.empty()) c.run = c.walk = c.idle;
    // The crouched branch of PickLocomotion is entered when there is a crouch walk, so the
    // standing crouch needs some clip just then.
    if (c.crouch.empty() && !c.crouch_walk.empty()) c.crouch = c.idle;
    return c;
}

namespace {

// How far a rate lies outside its range: above the top, top / rate below it; 1 inside.
float Misfit(float rate, float lowest, float highest) {
    if (rate > highest) return rate / highest;
    if (rate < lowest) return lowest / rate;
    return 1.0f;
}

} // namespace

LocomotionPick PickLocomotion(float speed, bool airborne, const BodyClips& clips, bool crouched, float walk_speed,
                              float sprint_speed) {
    if (!std::isfinite(speed)) speed = 0.0f;
    // The pick points into `clips`, so the caller must keep that object alive while using it.
    // Without a jump clip it points to an empty name.
    if (airborne) return {&clips.jump, clips.jump.empty() ? 0.4f : 1.0f};
    if (crouched && !clips.crouch_walk.empty()) {
        if (speed < 0.3f) return {&clips.crouch, 1.0f};
        return {&clips.crouch_walk, std::clamp(speed / clips.walk_speed, 0.6f, 1.7f)};
    }
    if (speed < 0.4f) return {&clips.idle, 1.0f};
    // By default the switch is the geometric mean of the two clip speeds: 5 and 8 give about 6.3.
    const float sprint_threshold =
        clips.sprint_from > 0.0f ? clips.sprint_from : std::sqrt(clips.run_speed * clips.sprint_speed);
    if (!clips.sprint.empty() && speed >= sprint_threshold)
        return {&clips.sprint, std::clamp(speed / clips.sprint_speed, 0.8f, 1.9f)};

    const float rw = speed / clips.walk_speed;
    const float rr = speed / clips.run_speed;
    // Halfway between the mover's own speeds: 4.5 and 8 give 6.25. If sprinting is hardly faster
    // than walking, 1.25 times the walk speed stands in.
    const float run_threshold =
        sprint_speed > walk_speed + 0.1f ? 0.5f * (walk_speed + sprint_speed) : walk_speed * 1.25f;
    const LocomotionPick run{&clips.run, std::clamp(rr, 0.8f, 1.9f)};
    if (speed >= run_threshold) return run;
    const float fw = Misfit(rw, 0.6f, 1.7f);
    // Runs early when the walk clip would have to be stretched too far and the run clip fits
    // better. At 4.5 with a walk clip of 1.5 and a run clip of 5, the walk misfit is 3 / 1.7 =
    // 1.76 and the run's is 1.
    if (fw > 1.15f && fw > Misfit(rr, 0.8f, 1.9f)) return run;
    return {&clips.walk, std::clamp(rw, 0.6f, 1.7f)};
}

LocomotionChoice PickLocomotionClip(float speed, bool airborne, const BodyClips& clips, bool crouched,
                                    float walk_speed, float sprint_speed) {
    const LocomotionPick pick = PickLocomotion(speed, airborne, clips, crouched, walk_speed, sprint_speed);
    // Copies the name, so this result may outlive the BodyClips it came from.
    return {*pick.clip, pick.rate};
}

} // namespace kx
