#pragma once
// The physics world's vehicle records: wheeled vehicles (a ray-cast vehicle on the chassis body
// each, with an active flag), horses and flying vehicles; the step drives them all every substep
// and poses the wheels after the substeps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/components/Vehicles.h"

class btDiscreteDynamicsWorld;

namespace kx {
class PhysicsWorld;
class Scene;
struct Vehicle;
}

namespace kx::physics {

class DrivenVehicle;

struct WheeledVehicle {
    WheeledVehicle();
    ~WheeledVehicle();
    WheeledVehicle(WheeledVehicle&&) noexcept;
    WheeledVehicle& operator=(WheeledVehicle&&) noexcept;

    entt::entity entity{entt::null};
    std::unique_ptr<DrivenVehicle> constraint;   // stepped by the world while active
    std::vector<entt::entity> wheels;            // in the vehicle's wheel order
    std::vector<glm::vec3> wheel_scales;
    bool active = true;
    VehicleKind kind = VehicleKind::Car;
    float max_steer = 0.0f;                      // motorbikes: radians
    float steer_scale = 0.0f;                    // motorbikes: less steering at speed
    float clutch_timer = 1.0f;                   // seconds since the last manual shift
    // The chassis as it was made (captured at the first drive; inverse mass 0: not yet).
    float base_inverse_mass = 0.0f;
    glm::vec3 base_inverse_inertia{0.0f};
    float base_damping = 0.0f;
    float extra_mass = 0.0f;                     // last applied
};

struct HorseRecord {
    entt::entity entity{entt::null};
    float speed_command = 0.0f;
    float steer = 0.0f;
    float jump_timer = 0.0f;
    float jump_speed = 0.0f;
};

struct FlyingRecord {
    entt::entity entity{entt::null};
    float throttle = 0.0f;
    float fuel = -1.0f;   // -1: no limit
    bool on_ground = false;
    bool stalled = false;
};

struct Vehicles {
    Vehicles();
    ~Vehicles();
    Vehicles(const Vehicles&) = delete;
    Vehicles& operator=(const Vehicles&) = delete;

    // Parks (off) or brings back (on) the entity's wheeled vehicles.
    void SetActive(btDiscreteDynamicsWorld& world, entt::entity e, bool on);
    // Removes the entity's records (every record for the null entity); `world` may be null when
    // the simulation is already gone.
    void Remove(btDiscreteDynamicsWorld* world, entt::entity e);

    std::vector<WheeledVehicle> wheeled;
    std::vector<HorseRecord> horses;
    std::vector<FlyingRecord> flying;
};

// Every substep before the world moves: wheeled vehicles, then horses, then planes and rockets.
void DriveVehicles(PhysicsWorld& world, Scene& scene, float h);
// After the substeps: the wheels' poses relative to their vehicles.
void PlaceWheels(PhysicsWorld& world, Scene& scene);

// The driving rules, one value at a time.

// The mass factor for extra mass: never below a tenth of the base mass.
float MassFactor(float base_mass, float extra);
// The clutch after a manual shift: open for 0.15 s, closing over the next 0.15 s.
float ClutchFriction(float seconds_since_shift);
// The throttle fading out over the last 5 % below a top speed (km/h; 0: none) at `speed` m/s.
float TopSpeedThrottle(float forward, float top_kmh, float speed);
struct TrackInput {
    float forward = 0.0f;
    float left_ratio = 1.0f;
    float right_ratio = 1.0f;
};
// A tracked vehicle's throttle and track ratios; standing still with the steer alone it turns
// on the spot, the inner track backwards.
TrackInput TrackedInput(float throttle, float steer, float local_speed_z);
// A horse's fastest gait (8 m/s without gaits) and the speed its rider asks for.
float HorseTopSpeed(const Vehicle& v);
float HorseTarget(float throttle, float brake, float top);
// The upward speed of a jump of `request` metres (at most 2.5 m).
float JumpLaunchSpeed(float gravity_y, float request);
// Fuel after a substep at `throttle` (cut to 0 with an empty tank); negative fuel is no limit.
float BurnFuel(float fuel, float& throttle, float h);

// A driving input that isn't a number counts as none.
inline float Input(float value) { return std::isfinite(value) ? value : 0.0f; }

} // namespace kx::physics
