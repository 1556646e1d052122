#pragma once
// A wheeled vehicle over Bullet's ray-cast vehicle. Bullet casts the wheels' rays and pushes the
// chassis up on its springs; the rest is ours: the engine with its inertia, the gearbox and the
// clutch that couples them, the differentials, the wheels' and tracks' own spin, the brakes, the
// tyres' slip curves within their grip limits, the anti-roll bars, the motorbike's lean and the
// chassis' tilt limit, all worked out in the friction pass of every substep.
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
    float rpm = 1000.0f;          // the engine's own speed (it has inertia; the clutch drags it)
    std::int32_t gear = 0;        // 0 neutral, negative reverse
    bool manual = false;
    float clutch = 1.0f;          // friction 0..1
    float switch_left = 0.0f;     // seconds of the gear switch still to run (clutch open)
    float release_left = 0.0f;    // seconds of the clutch release still to run
    float since_shift = 1e9f;
    float max_torque = 500.0f;    // the step sets it from the power
};

// Casts the wheels' rays against everything but the chassis and sensors. Bullet keeps only a
// stand-in fixed body as each wheel's ground, so the caster remembers what each ray really hit, in
// the order of the wheels (null for a miss).
class WheelRayCaster final : public btVehicleRaycaster {
public:
    WheelRayCaster(btDynamicsWorld& world, const btCollisionObject* chassis) : world_(world), chassis_(chassis) {}
    void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override;
    std::vector<btRigidBody*> hits;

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
    // The steer angle (radians, left positive, as a horse's) of the wheel that turns most.
    float SteerAngle() const;
    int WheelsOnGround() const;
    // How fast the wheel turns about its axle, rad/s, positive rolling forward.
    float WheelSpin(int wheel) const;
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
    // A tyre on the ground: its wheel, its contact's arms from the chassis' and the ground's
    // centres, the inverse masses ahead and sideways, its limits, and the impulses so far.
    struct Tyre {
        int wheel;
        btVector3 r, rg;
        float ahead_inverse, side_inverse;
        float long_limit, lat_limit;
        float along = 0.0f, across = 0.0f;
    };
    // What the clutch drives: a wheel's or a track's spin, its inertia, and the engine's rad/s
    // per rad/s of it (gear, differential and torque share together).
    // `load` is the inertia of the chassis the wheel pushes while its tyre grips: the clutch
    // drives that too, and sliding tyres (0) leave the wheel on its own.
    struct Output {
        float* spin;
        float inertia;
        float load;
        float factor;
    };
    // A wheel's spinning part: the wheel itself, or the track it runs in.
    struct Spinner {
        float* spin;
        float inertia;
        float radius;   // where its speed meets the ground
        float* load;
    };
    void Steer();
    void UpdateGearbox(float h);
    float GearRatio() const;
    void GatherOutputs(float ratio, std::vector<Output>& outputs);
    // The engine runs on its torque and the clutch couples it to the outputs.
    void RunEngine(float h);
    Spinner SpinnerOf(int wheel);
    // Brake and rolling-resistance impulse each wheel or track can still give this substep.
    void BrakeCapacity(float h, const std::vector<float>& suspension, std::vector<float>& capacity) const;
    void ApplyBrakes(std::vector<float>& capacity);
    void ApplyAntiRoll(float h);
    void HoldUpright(float h);
    void Lean(float h);
    // The friction pass's steps, in order.
    void ReadWheelFrames(float h, std::vector<WheelFrame>& frames, std::vector<float>& suspension);
    void DampSpin(float h);
    void GatherTyres(const std::vector<WheelFrame>& frames, const btVector3& fall, std::vector<Tyre>& tyres);
    void SolveTyres(const std::vector<WheelFrame>& frames, const btVector3& fall, const std::vector<float>& brakes,
                    std::vector<float>& braked, std::vector<Tyre>& tyres);
    void CarryGrippingLoads(const std::vector<Tyre>& tyres);
    // The tyre's impulse limits (longitudinal, lateral).
    void TyreLimits(int wheel, float S, float Fl, float Ft, float& longitudinal, float& lateral) const;

    VehiclePlan plan_;
    btVehicleTuning tuning_;
    std::unique_ptr<WheelRayCaster> caster_;
    std::vector<float> spin_;        // each wheel's angular speed about its axle, rad/s
    float track_spin_[2] = {0.0f, 0.0f};
    std::vector<float> load_;        // each wheel's (or track's) gripping load, as the last substep found it
    std::vector<int> track_of_;      // tracked: each wheel's track
    std::vector<float> angle_;       // each wheel's turn about its axle, for its pose
    btQuaternion rest_rotation_;     // the vehicle's frame in the chassis body's
    float lean_target_ = 0.0f;       // motorbike: the smoothed lean it steers toward, radians
};

} // namespace kx::physics
