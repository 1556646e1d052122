#pragma once
// Vehicles, their wheels and the gaits of ridden animals.

#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"

namespace kx {

// Tag: a vehicle wheel (no PhysicsBody of its own).
struct Wheel {};

// What the ground system measured of a wheel and where it last touched deformable ground.
struct WheelTrack {
    float radius = 0.0f;               // metres; 0 until measured
    float width = 0.1f;                // metres
    glm::vec3 last_contact{0.0f};
    bool has_last = false;
};

// One gait of a ridden animal.
struct VehicleGait {
    std::string name;
    float speed = 0.1f;
    float speed_b = 0.1f;
};

// A head, tail or brake lamp found below a vehicle: the intensity of its light and the glow of its
// materials as found (the mesh parts in order, then each level of detail's; zero for a part
// without a material), which the lamp step scales by the lamp's level.
struct VehicleLamp {
    static constexpr std::uint8_t kHead = 0;
    static constexpr std::uint8_t kTail = 1;
    static constexpr std::uint8_t kBrake = 2;

    entt::entity entity{entt::null};
    std::uint8_t kind = kHead;
    float intensity = 0.0f;            // 0 without a light
    std::vector<glm::vec3> emissive;
};

enum class VehicleKind : std::int32_t { Car = 0, Motorbike = 1, Tracked = 2, Horse = 3, Plane = 4, Rocket = 5 };

struct Vehicle {
    VehicleKind kind = VehicleKind::Car;
    float thrust = 0.5f;
    float top_speed = 300.0f;      // km/h
    float takeoff_speed = 120.0f;  // km/h
    float turn_rate = 90.0f;
    float fuel = 0.0f;             // capacity; 0: none
    float torque = 500.0f;
    float max_rpm = 6000.0f;
    float gearing = 1.0f;
    float steer = 30.0f;           // the wheels' largest steering angle, degrees
    bool four_wd = false;
    float suspension = 0.3f;
    float stiffness = 1.5f;
    float damping = 0.5f;
    float grip = 1.0f;
    bool drivable = false;         // a player can drive it
    glm::vec3 eye{0.0f, 0.0f, 1.2f};  // as the level gave it (Blender axes)
    bool ai = false;               // the AI drives it
    float ai_speed = 0.0f;
    bool route_loop = true;
    bool lights_on = false;
    std::vector<glm::vec3> route;  // as the level gave it
    std::vector<VehicleGait> gaits;  // slowest first
    // Run-time state: the lamps and steering part found by name, the seat, and the driving inputs.
    std::vector<VehicleLamp> lamps;
    float lamp_state = -1.0f;          // -1: look for lamps; else the last code applied (braking x 2 + lights)
    bool steering_searched = false;
    entt::entity steering_part{entt::null};
    glm::quat steering_rest{1.0f, 0.0f, 0.0f, 0.0f};  // the steering part's local rotation when found
    float steering_ratio = 1.0f;       // 4 for a steering wheel, 1 for a handlebar
    float wheel_radius = 0.0f;         // where the hands hold a steering wheel (m); 0: not measured
    float wheel_tube = 0.0f;           // half its rim's thickness (m)
    entt::entity seat{entt::null};     // the descendant named "Seat...", once found
    float throttle_input = 0.0f;
    float steer_input = 0.0f;
    float brake_input = 0.0f;
    float handbrake_input = 0.0f;
    float pitch_input = 0.0f;
    float yaw_input = 0.0f;
    float refuel_request = -1.0f;
    float leap_request = 0.0f;
    std::int32_t gear_request = 1000;  // 1000: automatic
    std::int32_t body_id = -1;
    // Tuning of wheeled kinds (scripts and the network write them).
    float throttle_factor = 1.0f;      // 0..1, multiplies the throttle
    float steering_offset = 0.0f;      // added to the steer
    float steering_wobble = 0.0f;      // amplitude of a speed-dependent wobble
    float power = 1.0f;                // 0..5, multiplies the engine torque
    float top_speed_override = 0.0f;   // km/h; 0: none
    float steer_rate = 1.0f;           // 0..1, multiplies the steering
    float extra_mass = 0.0f;           // kg added to the chassis
    float drag = 0.0f;                 // 0..20, added to the chassis' linear damping
    float grip_tune = 1.0f;            // 0..3, tyre grip multiplier
};

} // namespace kx
