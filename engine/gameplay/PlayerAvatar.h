#pragma once
// The local player's movement controller on foot, and the locomotion clips of a body.
//
// Once a frame, early in the frame, TakeInput turns the built-in actions, the look input and the
// camera's orientation into the movement intent the physics step applies to the player's
// character (walking with sprint and crouch, swimming, flight, or the free fly camera that moves
// the camera itself); after the step, Update puts the camera at the eyes or behind the shoulder.
// The record holds no entity and no pointer: the application refreshes its settings from the
// player options before every TakeInput and hands in the input map, the camera and the physics
// world. FindPlayerClips resolves a body's clip set, PickLocomotionClip the clip and rate that
// fit a body's speed (the player's body here, remote players' bodies over the network).
//
// Main thread only. TakeInput, Update and EyePosition allocate nothing; Update casts one ray.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "net/LookClips.h"
#include "physics/PhysicsWorld.h"

namespace kx {

class InputMap;
struct Camera;

struct PlayerAvatar {
    static constexpr float kStandingEyeHeight = 1.65f;
    // The crouched eye height is the standing one times this (1 / 1.65).
    static constexpr float kCrouchEyeShare = 0.6060606f;

    float walk_speed = 4.5f;            // m/s
    float sprint_speed = 8.0f;
    float free_fly_speed = 12.0f;
    float eye_height = kStandingEyeHeight;   // above the character's position (its feet)
    float crouch_speed = 2.2f;
    float crouch_eye_height = 1.0f;
    bool free_fly = false;
    bool free_fly_allowed = true;
    float water_depth = -1.0f;          // surface minus the feet; -1: no water here
    glm::vec3 water_flow{0.0f};         // only x and z are ever non-zero
    float swim_depth = 1.2f;            // swimming starts deeper than this
    float float_depth = 1.45f;          // a swimmer floats at this depth
    float swim_speed = 3.0f;
    bool swimming = false;
    // Climbing out of the water over an edge: up beside it to `climb_rise`, then onto `climb_top`.
    bool climbing_out = false;
    bool climb_risen = false;
    glm::vec3 climb_rise{0.0f};
    glm::vec3 climb_top{0.0f};
    float climb_time = 0.0f;
    bool flight_allowed = false;
    bool in_flight = false;
    float flight_speed = 10.0f;
    float flight_boost = 2.5f;          // flight speed factor while sprinting
    bool airborne = false;              // neither on ground nor on the rope
    bool crouch_allowed = true;
    bool crouch_wanted = false;         // the crouch action asks for crouching this frame
    bool crouched = false;              // the character's shape is the crouching one
    float crouch_offset = 0.0f;         // how far the eyes are lowered now
    bool third_person = false;
    bool view_switch = true;            // the view action may switch views
    bool view_locked = false;           // the view is locked to first person
    float third_person_distance = 3.5f;
    float shoulder = 0.35f;             // along the camera's right vector
    bool facing_move = false;           // in third person the body turns where it moves

    // The frame's movement intent. The move vector (x strafe, y forward) and sprint come from
    // the input map unless `move` is given (a script's override, scaled to length 1 when longer;
    // a vector that isn't finite is no move), with `sprint` then in place of the sprint action.
    // Turns the camera by the look input; the free fly camera moves the camera itself.
    MoveIntent TakeInput(const InputMap& input, Camera& camera, float dt, std::optional<glm::vec2> move = {},
                         bool sprint = false);
    // Places the camera at the eyes, or behind and beside them in third person, stopped 0.2 m
    // short of what a ray meets (never nearer than 0.1 m). Nothing while the free fly camera is on.
    void Update(Camera& camera, const PhysicsWorld& physics) const;
    // The character's interpolated feet raised by the eye height less the crouch offset.
    glm::vec3 EyePosition(const PhysicsWorld& physics) const;

    // The camera's forward and right vectors, worked out once for each yaw, pitch and roll the
    // camera has (input and placement share them within a frame).
    void ViewAxes(const Camera& camera, glm::vec3& forward, glm::vec3& right) const;

    // The eye height the frame gives the avatar: the option's when above 0 ("auto" is 0), else
    // the one measured on the body when above 0, else the standing eye height.
    static float ChooseEyeHeight(float option, float measured) {
        if (option > 0.0f) return option;
        if (measured > 0.0f) return measured;
        return kStandingEyeHeight;
    }

private:
    struct CachedView {
        bool valid = false;
        float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
        glm::vec3 forward{0.0f}, right{0.0f};
    };
    mutable CachedView view_;
};

// A body's locomotion clips (an empty name: no such clip) and the ground speeds at which the
// walk, run and sprint clips play at rate 1; sprint_from is the speed from which the sprint
// clip plays (0: derived from the run and sprint speeds).
struct BodyClips {
    std::string idle, walk, run, sprint, crouch, crouch_walk, jump, fly;
    float walk_speed = 1.5f;
    float run_speed = 5.0f;
    float sprint_speed = 8.0f;
    float sprint_from = 0.0f;
};

struct LocomotionChoice {
    std::string clip;   // empty: none fits (the body keeps its pose)
    float rate = 1.0f;
};

// The same choice without a copy of the name: the clip is one of the BodyClips' own strings.
struct LocomotionPick {
    const std::string* clip = nullptr;
    float rate = 1.0f;
};

// Whether a clip of that name can play on the body.
using ClipExists = std::function<bool(const std::string& name)>;

// One slot's clip: the map's name when the body has it (else that name goes to `missing`),
// else "player_" + slot when the body has that, else none.
std::string ResolvePlayerClip(const BodyClipMap& map, const std::string& slot, const ClipExists& exists,
                              std::vector<std::string>* missing);
// The map's speed for the slot, else the default; at least 0.3.
float ClipSpeedOf(const BodyClipMap& map, const std::string& slot, float fallback);
// A body's clip set from a clip map, with the walk, run and sprint speeds of the body (a sprint
// speed of 0 or less means 1.6 times the run speed), and the fall-backs for missing clips.
BodyClips FindPlayerClips(const BodyClipMap& map, const ClipExists& exists, float walk_speed, float run_speed,
                          float sprint_speed, std::vector<std::string>* missing = nullptr);

// The clip and rate for a body moving at `speed` horizontally; `walk_speed` and `sprint_speed`
// are the mover's own (the avatar's for the local player).
LocomotionPick PickLocomotion(float speed, bool airborne, const BodyClips& clips, bool crouched, float walk_speed,
                              float sprint_speed);
LocomotionChoice PickLocomotionClip(float speed, bool airborne, const BodyClips& clips, bool crouched,
                                    float walk_speed, float sprint_speed);

} // namespace kx
