#pragma once
// A wheeled vehicle over Bullet's ray-cast vehicle. Bullet casts the wheels' rays and pushes the
// chassis up on its springs; the rest is ours: the engine, the gearbox and clutch, the
// differentials, the tracks, the anti-roll bars, the tyres' grip limits, the motorbike's lean and
// the chassis' tilt limit, all worked out in the friction pass of every substep.
#include <memory>
#include <vector>

#include <BulletDynamics/Vehicle/btRaycastVehicle.h>

#include "physics/VehicleSetup.h"

namespace kx::physics {

// The driver's input as the step hands it to the controller.
struct DriverInput {
    float forward = 0.0f;     // -1..1
    float right = 0.0f;       // -1..1, right positive
    float brake = 0.0f;       // 0..1
    float handbrake = 0.0f;   // 0..1
    float left_ratio = 1.0f;  // tracked: the tracks' speed ratios
    float right_ratio = 1.0f;
};

// The engine and transmission state.
struct Drivetrain {
    float rpm = 1000.0f;
    std::int32_t gear = 0;        // 0 neutral, negative reverse
    bool manual = false;
    float clutch = 1.0f;          // friction 0..1
    float switch_left = 0.0f;     // seconds of the gear switch still to run (clutch open)
    float release_left = 0.0f;    // seconds of the clutch release still to run
    float since_shift = 1e9f;
    float max_torque = 500.0f;    // the step sets it from the power
};

// Casts the wheels' rays against everything but the chassis and sensors.
class WheelRayCaster final : public btVehicleRaycaster {
public:
    WheelRayCaster(btDynamicsWorld& world, const btCollisionObject* chassis) : world_(world), chassis_(chassis) {}
    void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override;

private:
    btDynamicsWorld& world_;
    const btCollisionObject* chassis_;
};

class DrivenVehicle final : public btRaycastVehicle {
public:
    // `plan` holds the wheels in the vehicle's frame; `to_body` takes that frame into the chassis
    // body's own (Bullet's centre-of-mass frame).
    DrivenVehicle(const VehiclePlan& plan, btRigidBody& chassis, std::unique_ptr<WheelRayCaster> caster,
                  const btTransform& to_body);

    void updateAction(btCollisionWorld* world, btScalar step) override;
    void updateFriction(btScalar step) override;

    const VehiclePlan& Plan() const { return plan_; }
    // The steer angle (radians, right positive) of the wheel that turns most.
    float SteerAngle() const;
    int WheelsOnGround() const;
    // The wheel's centre and rotation in the chassis body's frame (for posing the wheel entity).
    btTransform WheelInBody(int wheel) const;

    DriverInput input;
    Drivetrain drivetrain;
    // Written by the step before each substep, read by the tyres.
    std::shared_ptr<float> slide = std::make_shared<float>(0.0f);
    std::shared_ptr<float> grip_factor = std::make_shared<float>(1.0f);

private:
    struct WheelFrame {
        btVector3 forward, axle, normal, contact;
        float suspension_impulse = 0.0f;
        float ground_friction = 1.0f;
        btRigidBody* ground = nullptr;
    };
    void Steer();
    void UpdateGearbox(float h);
    // Engine force along each wheel's forward (N), from the drivetrain.
    void DriveForces(float h, std::vector<float>& force);
    void ApplyAntiRoll(float h);
    void HoldUpright(float h);
    void Lean(float h);
    // The tyre's impulse limits (longitudinal, lateral).
    void TyreLimits(int wheel, float S, float Fl, float Ft, float& longitudinal, float& lateral) const;

    VehiclePlan plan_;
    btVehicleTuning tuning_;
    std::unique_ptr<WheelRayCaster> caster_;
    std::vector<float> spin_;
    btQuaternion rest_rotation_;   // the vehicle's frame in the chassis body's      // each wheel's angular speed about its axle, rad/s
};

} // namespace kx::physics
