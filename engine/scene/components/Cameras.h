#pragma once
// The camera rig's virtual cameras and the level's records of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct Camera;

enum class CameraBody : std::int32_t { Fixed = 0, Orbit = 1, Framing = 2, Dolly = 3, FirstPerson = 4, Group = 5 };

enum class CameraAim : std::int32_t { Keep = 0, LookAt = 1, Composer = 2, Pov = 3 };

// A camera's dolly path and group hold at most this many points and members (the rest are left
// out, with a warning), so the dolly's search and the group's framing stay bounded.
inline constexpr std::size_t kMaxCameraList = 4096;

// One camera of the camera rig (gameplay/CameraRig.h): set by a script or the level, then its
// run-time state, which the rig keeps. Angles are degrees; yaw 0 looks along +X, -90 along -Z,
// positive pitch looks up.
struct VirtualCamera {
    std::int32_t id = 0;                 // given by CameraRig::Add, from 1
    std::string name;
    std::int32_t priority = 10;          // higher wins
    bool enabled = true;
    std::string state;                   // the camera state it may be live in; empty: any
    CameraBody body = CameraBody::Orbit;
    CameraAim aim = CameraAim::Composer;
    entt::entity follow{entt::null};     // drives the body
    entt::entity look_at{entt::null};    // the aim's target; the follow target when null
    std::vector<entt::entity> group;     // framed by a group body
    glm::vec3 position{0.0f, 0.0f, 0.0f};   // of a fixed body
    glm::vec3 angles{0.0f, 0.0f, 0.0f};     // pitch, yaw, roll: a fixed, dolly or group body's
    float fov = 0.0f;                    // vertical; 0 keeps the main camera's
    float distance = 3.5f;               // orbit, at least 0.3
    float shoulder = 0.4f;               // orbit's sideways offset
    float pivot_height = 1.55f;          // orbit's pivot above the target; scales aim and group heights
    float collision_radius = 0.25f;
    bool collide = true;
    float min_pitch = -70.0f;            // orbit and pov
    float max_pitch = 70.0f;
    glm::vec3 offset{0.0f, 2.0f, -6.0f};    // framing and first person; the third component negated
    bool offset_local = true;            // the framing offset turns with the target
    glm::vec2 screen{0.5f, 0.5f};        // where the target sits (0..1, y down)
    glm::vec2 dead_zone{0.1f, 0.1f};
    glm::vec2 soft_zone{0.6f, 0.6f};
    float damping = 0.5f;                // seconds
    std::vector<glm::vec3> path;         // dolly points
    bool loop = false;
    bool auto_dolly = true;              // the dolly follows the path point nearest the target
    float path_position = 0.0f;          // 0..1
    float path_speed = 0.0f;             // path units a second without auto dolly
    float padding = 1.25f;               // group framing margin, at least 0.5
    float look_ahead = 0.0f;             // seconds
    float look_ahead_smoothing = 0.4f;
    float speed_fov = 0.0f;              // extra field of view at speed
    float speed_fov_from = 4.0f;
    float speed_fov_to = 16.0f;
    float noise = 0.0f;                  // shake amplitude, degrees
    float noise_frequency = 0.6f;
    bool confine = false;                // clamp the position into the box
    glm::vec3 confine_min{0.0f, 0.0f, 0.0f};
    glm::vec3 confine_max{0.0f, 0.0f, 0.0f};
    // Run time: the last evaluated pose (valid while warm), the follow target then and its
    // smoothed velocity, the orbit's distance (-1 reset) and the insertion number.
    glm::vec3 cur_position{0.0f, 0.0f, 0.0f};
    float cur_pitch = 0.0f;
    float cur_yaw = 0.0f;
    float cur_roll = 0.0f;
    float cur_fov = 60.0f;
    bool warm = false;
    glm::vec3 last_target{0.0f, 0.0f, 0.0f};
    glm::vec3 target_velocity{0.0f, 0.0f, 0.0f};
    float cur_distance = -1.0f;
    std::int32_t sequence = 0;           // given by CameraRig::Add

    // This frame's pose into the run-time fields (gameplay/VirtualCamera.cpp): the targets from
    // the scene, the orbit's ray through the physics world (none: no ray), the main camera's
    // pose and field of view as the start, the view's aspect ratio, and the player's yaw and
    // pitch for orbits and points of view. Allocates nothing; an orbit casts one ray.
    void Evaluate(const Scene& scene, const PhysicsWorld* physics, const Camera& main, float dt, float aspect,
                  float player_yaw, float player_pitch);
    // Cold again: the next evaluation starts from the settings, not from the last pose.
    void MakeCold() {
        warm = false;
        cur_distance = -1.0f;
    }
};

struct VirtualCameraSource {
    VirtualCamera camera;
    std::string follow_name;  // empty follows the player
    std::string look_at_name;
    std::vector<std::string> group_names;
    std::int32_t rig_id = 0;  // 0 until added to the camera rig
};

} // namespace kx
