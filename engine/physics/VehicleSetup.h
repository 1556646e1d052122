#pragma once
// What a wheeled vehicle is built from: its wheels as found on the entity's children, and the
// settings of its wheels, engine, transmission, differentials, anti-roll bars and tracks worked
// out from the vehicle component. No Bullet here: the ray-cast vehicle is made from this plan.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/components/Vehicles.h"

namespace kx::physics {

// One wheel child as gathered: centre in the vehicle's frame (forward -Z, up +Y, right +X).
struct WheelFound {
    entt::entity entity{entt::null};
    glm::vec3 centre{0.0f};
    glm::vec3 scale{1.0f};
    float radius = 0.35f;
    float width = 0.25f;
};

struct WheelSetup {
    glm::vec3 position{0.0f};             // top of the suspension, vehicle frame
    glm::vec3 direction{0.0f, -1.0f, 0.0f};   // suspension direction (down the travel)
    glm::vec3 steering_axis{0.0f, 1.0f, 0.0f};
    float max_length = 0.3f;              // suspension travel; the shortest length is 0
    float frequency = 1.5f;               // spring, Hz
    float damping = 0.5f;                 // damping ratio
    float radius = 0.35f;
    float width = 0.25f;
    float max_steer = 0.0f;               // radians
    float brake_torque = 1500.0f;         // N m
    float handbrake_torque = 4000.0f;
    float longitudinal_friction = 1.0f;   // tracked wheels' own friction factors
    float lateral_friction = 1.0f;
    float inertia = 0.9f;                 // kg m^2 about the axle: a 20 kg disc of the wheel's radius
    float angular_damping = 0.2f;         // of the wheel's spin, per second
};

// A tyre's friction coefficient against its slip: rising from 0 to `peak` at `peak_slip`, falling
// to `slide` at `slide_slip` and staying there. Longitudinal slip is the slip ratio, lateral the
// slip angle in degrees.
struct SlipCurve {
    float peak_slip = 0.06f;
    float peak = 1.2f;
    float slide_slip = 0.2f;
    float slide = 1.0f;
};
inline constexpr SlipCurve kLongitudinalSlip{0.06f, 1.2f, 0.2f, 1.0f};
inline constexpr SlipCurve kLateralSlip{3.0f, 1.2f, 20.0f, 1.0f};

// The friction a tyre holds at `slip` (either sign). The rising part of the curve is the tyre's
// elastic give, which solving the contact as one impulse already takes up: a tyre that slips less
// than the peak holds up to the peak.
float TyreFriction(const SlipCurve& curve, float slip);

struct Differential {
    std::int32_t left = -1, right = -1;   // wheel indices; -1: none
    float ratio = 3.42f;
    float left_right_split = 0.5f;
    float limited_slip = 1.4f;
    float engine_share = 1.0f;
};

struct AntiRollBar {
    std::int32_t left = -1, right = -1;
    float stiffness = 1000.0f;
};

struct Track {
    std::vector<std::int32_t> wheels;
    std::int32_t driven = -1;
    float ratio = 12.0f;
    float brake_torque = 15000.0f;
    float inertia = 10.0f;                // the track with its wheels, kg m^2 at the driven wheel
    float angular_damping = 0.5f;
};

struct EngineSetup {
    float max_torque = 500.0f;
    float min_rpm = 1000.0f;
    float max_rpm = 6000.0f;
    float inertia = 0.5f;                 // kg m^2 of the crankshaft and flywheel
    float angular_damping = 0.2f;         // per second
};

struct TransmissionSetup {
    std::vector<float> forward{2.66f, 1.78f, 1.3f, 1.0f, 0.74f};
    std::vector<float> reverse{-2.9f};
    float shift_up = 4000.0f;
    float shift_down = 2000.0f;
    float switch_time = 0.2f;
    float clutch_release = 0.15f;
    float switch_latency = 0.3f;
    float clutch_strength = 10.0f;        // N m of coupling per rad/s of slip between engine and gearbox
};

// How a motorbike holds its lean: a spring toward the lean that balances its turn, a damper on
// its roll rate, and the target smoothed from one substep to the next.
struct LeanSetup {
    float max_angle = 0.7853982f;   // 45 degrees
    float spring = 5000.0f;         // N m per radian
    float damping = 1000.0f;        // N m per rad/s
    float smoothing = 0.8f;         // of the last target kept each substep
};

// The whole plan; `built` is false when the vehicle is not made (the warning says why).
struct VehiclePlan {
    bool built = false;
    std::string warning;                  // logged at "warn " (also for a motorbike built on two)
    VehicleKind kind = VehicleKind::Car;
    float max_tilt = 0.5235988f;          // most pitch or roll of the chassis, radians
    float grip = 1.0f;                    // the tyre grip factor g
    std::vector<WheelFound> wheels;       // in the wheel order of the vehicle
    std::vector<WheelSetup> settings;     // one per wheel, same order
    std::vector<bool> rear;               // cars: the rear wheels (their tyres hold more sideways)
    std::vector<Differential> differentials;
    std::vector<AntiRollBar> bars;
    Track tracks[2];
    EngineSetup engine;
    TransmissionSetup transmission;
    LeanSetup lean;
    float bike_max_steer = 0.0f;
    float bike_steer_scale = 0.0f;
};

// Front to back (smaller Z first when two differ by more than 0.2 m), then left to right.
void SortWheels(std::vector<WheelFound>& wheels);

// The plan of a car, motorbike or tracked vehicle from its component and its gathered wheels.
// `name` goes into the warnings.
VehiclePlan PlanVehicle(const Vehicle& vehicle, std::vector<WheelFound> wheels, const std::string& name);

// A tyre's impulse limits for a suspension impulse S and the friction values Fl (along) and Ft
// (sideways): a car's (its rear wheels hold 1.2 times sideways, and a slide lets them go) or a
// motorbike's. `grip` is the vehicle's grip g, `grip_factor` the tuned factor.
struct TyreLimit {
    float longitudinal = 0.0f;
    float lateral = 0.0f;
};
TyreLimit TyreLimits(VehicleKind kind, bool rear, float grip, float grip_factor, float slide, float S, float Fl,
                     float Ft);

// One tyre's impulse along the ground, the wheel's brake acting inside it. The wheel spins at
// `spin` (rad/s, rolling forward positive) on `radius` with `inertia`; the ground passes under it
// at `ahead` (m/s) and an impulse along it changes that by `ahead_inverse` per N s. The tyre may
// give an impulse in [tyre_low, tyre_high] (N s) and the brake an angular impulse in
// [brake_low, brake_high] (N m s): what is left of their limits when this is solved again. A
// wheel the brake can hold stays held (its spin 0) and its tyre grips up to its limit whatever
// the speed; a wheel it can't hold turns against the most the brake gives.
struct TyreImpulse {
    float impulse = 0.0f;   // on the chassis, along the wheel's forward
    float spin = 0.0f;      // the wheel's spin afterwards
    float brake = 0.0f;     // the brake's angular impulse on the wheel
};
TyreImpulse SolveTyre(float spin, float radius, float inertia, float ahead, float ahead_inverse, float tyre_low,
                      float tyre_high, float brake_low, float brake_high);

// Jolt-style torque curve of the engine: 0.8 at rest, 1 at two thirds of the top, 0.8 at the top.
float TorqueCurve(float rpm_fraction);

} // namespace kx::physics
