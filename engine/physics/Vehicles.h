#pragma once
// The physics world's vehicle records: wheeled vehicles (a ray-cast vehicle on the chassis body
// each, with an active flag), horses and flying vehicles.
//
// Building and driving them is not done yet: no record is ever made, so the housekeeping below
// has nothing to do; it is what the world calls when bodies go away or are parked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

class btActionInterface;
class btDiscreteDynamicsWorld;

namespace kx {
class Scene;
}

namespace kx::physics {

struct WheeledVehicle {
    entt::entity entity{entt::null};
    std::unique_ptr<btActionInterface> constraint;   // the vehicle, stepped by the world while active
    std::vector<entt::entity> wheels;
    std::vector<glm::vec3> wheel_scales;
    bool active = true;
    std::int32_t kind = 0;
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
    // Every substep before the world moves: wheeled vehicles, then horses, then planes and rockets.
    void Drive(Scene& scene, float h, float total_time);
    // After the substeps: the wheels' poses relative to their vehicles.
    void PlaceWheels(Scene& scene);

    std::vector<WheeledVehicle> wheeled;
    std::vector<HorseRecord> horses;
    std::vector<FlyingRecord> flying;
};

} // namespace kx::physics
