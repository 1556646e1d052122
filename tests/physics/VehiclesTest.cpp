// Vehicles: how they are planned from their wheels and settings, the driving rules of the step,
// and cars, horses and rockets driven in a real world.
#include <cmath>

#include "PhysicsScene.h"
#include "physics/DrivenVehicle.h"
#include "physics/VehicleSetup.h"
#include "physics/Vehicles.h"
#include "scene/components/Vehicles.h"

namespace physics_test {
namespace {

using kx::physics::PlanVehicle;
using kx::physics::VehiclePlan;
using kx::physics::WheelFound;

constexpr float kDegrees = 0.017453292f;

std::vector<WheelFound> Wheels(std::initializer_list<glm::vec2> xz) {
    std::vector<WheelFound> wheels;
    std::uint32_t id = 1;
    for (glm::vec2 p : xz) {
        WheelFound w;
        w.entity = static_cast<entt::entity>(id++);
        w.centre = glm::vec3(p.x, 0.0f, p.y);
        wheels.push_back(w);
    }
    return wheels;
}

kx::Vehicle Kind(kx::VehicleKind kind) {
    kx::Vehicle v;
    v.kind = kind;
    return v;
}

TEST(VehiclePlan, ThreeWheelCarSteersOneFrontWheelAndDrivesTheRearAxle) {
    const VehiclePlan plan = PlanVehicle(Kind(kx::VehicleKind::Car), Wheels({{0, -1}, {-0.8f, 1}, {0.8f, 1}}), "Trike");
    ASSERT_TRUE(plan.built);
    ASSERT_EQ(plan.settings.size(), 3u);
    EXPECT_NEAR(plan.settings[0].max_steer, 30.0f * kDegrees, 1e-5f);
    EXPECT_EQ(plan.settings[0].handbrake_torque, 0.0f);
    EXPECT_FLOAT_EQ(plan.settings[0].inertia, 0.5f * 20.0f * 0.35f * 0.35f);   // a 20 kg disc
    for (int i : {1, 2}) {
        EXPECT_EQ(plan.settings[i].max_steer, 0.0f);
        EXPECT_EQ(plan.settings[i].handbrake_torque, 4000.0f);
    }
    ASSERT_EQ(plan.differentials.size(), 1u);
    EXPECT_EQ(plan.differentials[0].left, 1);
    EXPECT_EQ(plan.differentials[0].right, 2);
    EXPECT_EQ(plan.differentials[0].engine_share, 1.0f);
    ASSERT_EQ(plan.bars.size(), 1u);
    EXPECT_EQ(plan.bars[0].left, 1);
    EXPECT_EQ(plan.bars[0].right, 2);

    kx::Vehicle four = Kind(kx::VehicleKind::Car);
    four.four_wd = true;
    const VehiclePlan front_heavy = PlanVehicle(four, Wheels({{-0.8f, -1}, {0.8f, -1}, {0, 1}}), "Trike");
    ASSERT_EQ(front_heavy.differentials.size(), 1u);
    EXPECT_EQ(front_heavy.differentials[0].left, 0);
    EXPECT_EQ(front_heavy.differentials[0].engine_share, 0.5f);
}

TEST(VehiclePlan, SettingsAreClampedAsTheyAreRead) {
    struct Case {
        float steer, max_rpm, gearing;
        kx::VehicleKind kind;
        float steer_degrees, top, up, down, first, reverse, clutch;
    };
    const Case cases[] = {
        {100.0f, 1500.0f, 1.0f, kx::VehicleKind::Car, 80.0f, 2000.0f, 1700.0f, 800.0f, 2.66f, -2.9f, 10.0f},
        {-5.0f, 6000.0f, 2.0f, kx::VehicleKind::Car, 0.0f, 6000.0f, 5100.0f, 2400.0f, 1.33f, -2.9f, 10.0f},
        {30.0f, 6000.0f, 2.0f, kx::VehicleKind::Motorbike, 30.0f, 6000.0f, 5100.0f, 2400.0f, 2.27f, -4.0f, 2.0f},   // a motorbike ignores gearing
    };
    for (const Case& c : cases) {
        kx::Vehicle v = Kind(c.kind);
        v.steer = c.steer;
        v.max_rpm = c.max_rpm;
        v.gearing = c.gearing;
        const VehiclePlan plan = PlanVehicle(v, Wheels({{-0.8f, -1}, {0.8f, -1}, {-0.8f, 1}, {0.8f, 1}}), "Car");
        SCOPED_TRACE(c.steer);
        ASSERT_TRUE(plan.built);
        EXPECT_NEAR(plan.settings[0].max_steer, c.steer_degrees * kDegrees, 1e-5f);
        EXPECT_EQ(plan.engine.max_rpm, c.top);
        EXPECT_FLOAT_EQ(plan.transmission.shift_up, c.up);
        EXPECT_FLOAT_EQ(plan.transmission.shift_down, c.down);
        EXPECT_FLOAT_EQ(plan.transmission.forward[0], c.first);
        EXPECT_FLOAT_EQ(plan.transmission.reverse[0], c.reverse);
        EXPECT_EQ(plan.transmission.clutch_strength, c.clutch);
    }
}

TEST(VehiclePlan, WheelsSortFrontToBackThenLeftToRight) {
    // Within 0.2 m of Z two wheels share an axle and go left first; farther apart, front first.
    const VehiclePlan near = PlanVehicle(Kind(kx::VehicleKind::Car), Wheels({{0.8f, -1.0f}, {-0.8f, -0.9f}, {0, 1}}), "Car");
    EXPECT_LT(near.wheels[0].centre.x, 0.0f);
    const VehiclePlan apart = PlanVehicle(Kind(kx::VehicleKind::Car), Wheels({{-0.8f, -0.7f}, {0.8f, -1.0f}, {0, 1}}), "Car");
    EXPECT_GT(apart.wheels[0].centre.x, 0.0f);
}

TEST(VehiclePlan, BadWheelSetsWarnByName) {
    struct Case {
        kx::VehicleKind kind;
        std::vector<WheelFound> wheels;
        bool built;
        std::string warning;
        std::size_t wheels_kept;
    };
    const Case cases[] = {
        {kx::VehicleKind::Car, Wheels({{0, 0}}), false, "Vehicle 'V' has 1 wheels (tick Wheel on its wheel children)", 0},
        {kx::VehicleKind::Motorbike, Wheels({{0, -1}, {0, 0}, {0, 1}}), true, "Motorbike 'V' has 3 wheels: it rides on the front and back ones", 2},
        {kx::VehicleKind::Tracked, Wheels({{-1, -1}, {-1, 1}}), false, "Tracked vehicle 'V' has no wheels on one side", 0},
        {kx::VehicleKind::Tracked, Wheels({{-1, -1}, {-1, 1}, {1, 0}}), true, "", 3},
    };
    for (const Case& c : cases) {
        const VehiclePlan plan = PlanVehicle(Kind(c.kind), c.wheels, "V");
        SCOPED_TRACE(c.warning);
        EXPECT_EQ(plan.built, c.built);
        EXPECT_EQ(plan.warning, c.warning);
        if (c.built) {
            EXPECT_EQ(plan.settings.size(), c.wheels_kept);
        }
    }
    // The bike keeps its front and back wheels, the front one on a fork raked 30 degrees.
    const VehiclePlan bike = PlanVehicle(Kind(kx::VehicleKind::Motorbike), Wheels({{0, -1}, {0, 0}, {0, 1}}), "V");
    EXPECT_EQ(bike.wheels[0].centre.z, -1.0f);
    EXPECT_EQ(bike.wheels[1].centre.z, 1.0f);
    EXPECT_NEAR(bike.settings[0].direction.z, -std::sin(30.0f * kDegrees), 1e-5f);
    EXPECT_NEAR(bike.bike_steer_scale, 2.0f * 7.5f, 1e-4f);
}

TEST(VehicleRules, TyresHoldByTheirFormulas) {
    using kx::physics::TyreLimits;
    struct Case {
        kx::VehicleKind kind;
        bool rear;
        float grip, factor, slide;
        float longitudinal, lateral;
    };
    // S = 100, Fl = 1, Ft = 0.5.
    const Case cases[] = {
        {kx::VehicleKind::Car, false, 1.0f, 1.0f, 0.0f, 1000.0f, 50.0f},
        {kx::VehicleKind::Car, true, 1.0f, 1.0f, 0.0f, 1000.0f, 60.0f},
        {kx::VehicleKind::Car, true, 1.0f, 1.0f, 1.0f, 80.0f, 18.0f},     // a full slide: 0.8 of the base grip along, 30 % sideways
        {kx::VehicleKind::Car, true, 1.0f, 1.0f, 5.0f, 80.0f, 18.0f},     // more than full counts as full
        {kx::VehicleKind::Car, false, 2.0f, 0.5f, 0.5f, 540.0f, 32.5f},   // g times the factor
        {kx::VehicleKind::Motorbike, true, 1.0f, 1.0f, 1.0f, 100.0f, 50.0f},    // a motorbike's tyres don't slide
    };
    for (const Case& c : cases) {
        const kx::physics::TyreLimit t = TyreLimits(c.kind, c.rear, c.grip, c.factor, c.slide, 100.0f, 1.0f, 0.5f);
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " rear " << c.rear << " slide " << c.slide);
        EXPECT_NEAR(t.longitudinal, c.longitudinal, 1e-3f);
        EXPECT_NEAR(t.lateral, c.lateral, 1e-3f);
    }
}

TEST(VehicleRules, SlipCurvesHoldUpToTheirPeakThenSlide) {
    using kx::physics::TyreFriction;
    struct Case {
        const kx::physics::SlipCurve& curve;
        float slip, friction;
    };
    const Case cases[] = {
        {kx::physics::kLongitudinalSlip, 0.0f, 1.2f},    // a rolling tyre holds up to its peak
        {kx::physics::kLongitudinalSlip, 0.06f, 1.2f},
        {kx::physics::kLongitudinalSlip, -0.13f, 1.1f},  // spinning or locking alike
        {kx::physics::kLongitudinalSlip, 3.0f, 1.0f},    // sliding
        {kx::physics::kLateralSlip, 11.5f, 1.1f},        // degrees
        {kx::physics::kLateralSlip, 90.0f, 1.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(TyreFriction(c.curve, c.slip), c.friction, 1e-4f) << c.slip;
}

TEST(VehicleRules, ABrakeHoldsItsWheelInsideTheTyresSolveAsFarAsItCan) {
    // A wheel of 0.35 m and 0.9 kg m^2 under a chassis that 1 N s moves by 1 mm/s, its tyre good
    // for 500 N s this substep.
    using kx::physics::SolveTyre;
    const float r = 0.35f, inertia = 0.9f, a = 0.001f, rolling = 20.0f / r;
    struct Case {
        const char* name;
        float spin, ahead, brake;
        float brake_used;
        bool held;            // the wheel stands: the tyre's impulse is `impulse`
        float impulse;
    };
    const Case cases[] = {
        // Held still: the tyre stops the 3 cm/s the car would creep, the brake holds the wheel.
        {"parked on a slope", 0.0f, 0.03f, 100.0f, -30.0f * r, true, -30.0f},
        // Locked at speed: the tyre slides at its whole limit, not at a slip curve's low start.
        {"locked at 20 m/s", 0.0f, 20.0f, 1000.0f, -500.0f * r, true, -500.0f},
        // The brake can't hold it: it gives all it has and the wheel turns with the ground.
        {"a weak brake", rolling, 20.0f, 10.0f, -10.0f, false, 0.0f},
        // No brake at all: a free wheel rolls on with the ground.
        {"rolling free", rolling, 20.0f, 0.0f, 0.0f, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kx::physics::TyreImpulse t = SolveTyre(c.spin, r, inertia, c.ahead, a, -500.0f, 500.0f, -c.brake, c.brake);
        EXPECT_NEAR(t.brake, c.brake_used, 1e-3f);
        if (c.held) {
            EXPECT_NEAR(t.impulse, c.impulse, 1e-3f);
            EXPECT_EQ(t.spin, 0.0f);
        } else {
            // Rim and ground meet: the rim runs at the chassis' new speed.
            EXPECT_NEAR(t.spin * r, c.ahead + t.impulse * a, 1e-3f);
            EXPECT_NEAR(t.impulse, c.brake_used / r * (r * r / inertia) / (a + r * r / inertia), 1e-2f);
        }
    }
}

TEST(VehicleRules, DrivingValuesFollowTheirLimits) {
    using namespace kx::physics;
    EXPECT_FLOAT_EQ(TopSpeedThrottle(1.0f, 100.0f, 27.8f), 0.0f);
    EXPECT_NEAR(TopSpeedThrottle(1.0f, 100.0f, 27.1f), 0.5f, 0.02f);
    EXPECT_FLOAT_EQ(TopSpeedThrottle(1.0f, 0.0f, 90.0f), 1.0f);
    EXPECT_FLOAT_EQ(1000.0f / MassFactor(1000.0f, -10000.0f), 100.0f);
    EXPECT_FLOAT_EQ(1000.0f / MassFactor(1000.0f, 500.0f), 1500.0f);
    EXPECT_FLOAT_EQ(ClutchFriction(0.1f), 0.0f);
    EXPECT_NEAR(ClutchFriction(0.225f), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(ClutchFriction(0.3f), 1.0f);

    const TrackInput spot = TrackedInput(0.0f, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(spot.forward, 0.6f);
    EXPECT_FLOAT_EQ(spot.right_ratio, -1.0f);
    EXPECT_FLOAT_EQ(spot.left_ratio, 1.0f);
    const TrackInput curve = TrackedInput(1.0f, -0.5f, 5.0f);
    EXPECT_FLOAT_EQ(curve.left_ratio, 0.65f);
    EXPECT_FLOAT_EQ(curve.right_ratio, 1.0f);

    kx::Vehicle horse = Kind(kx::VehicleKind::Horse);
    EXPECT_EQ(HorseTopSpeed(horse), 8.0f);
    horse.gaits = {{"walk", 2.0f, 2.0f}, {"trot", 5.0f, 5.0f}, {"gallop", 11.0f, 11.0f}};
    EXPECT_EQ(HorseTopSpeed(horse), 11.0f);
    EXPECT_FLOAT_EQ(HorseTarget(1.0f, 0.0f, 11.0f), 11.0f);
    EXPECT_FLOAT_EQ(HorseTarget(-1.0f, 0.0f, 11.0f), -1.2f);
    EXPECT_FLOAT_EQ(HorseTarget(1.0f, 0.5f, 11.0f), 5.5f);
    // A 4 m request jumps as high as 2.5 m: v^2 / 2g.
    const float launch = JumpLaunchSpeed(-9.81f, 4.0f);
    EXPECT_NEAR(launch * launch / (2.0f * 9.81f), 2.5f, 1e-4f);
}

// A world with a floor and vehicles built on it.
class VehicleWorld : public PhysicsScene {
public:
    // A floor wide enough to drive on, its top at y = 0.
    entt::entity Floor() {
        return Box("Floor", glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(500.0f, 0.5f, 500.0f), BodyMotion::Static);
    }
    // A 1,000 kg box chassis 2 m by 4 m with four wheel children of no mesh (0.35 m by 0.25 m).
    entt::entity Car(const std::string& name, glm::vec3 at, int wheels = 4, kx::VehicleKind kind = kx::VehicleKind::Car) {
        const entt::entity car = Box(name, at, glm::vec3(0.9f, 0.3f, 2.0f), BodyMotion::Dynamic, BodyShape::Box, 1000.0f);
        kx::Vehicle v;
        v.kind = kind;
        scene.registry.emplace<kx::Vehicle>(car, v);
        const glm::vec3 places[] = {{-0.9f, -0.4f, -1.4f}, {0.9f, -0.4f, -1.4f}, {-0.9f, -0.4f, 1.4f}, {0.9f, -0.4f, 1.4f}};
        for (int i = 0; i < wheels; ++i) {
            kx::Transform t;
            t.position = places[i];
            const entt::entity w = scene.CreateEntity(name + "Wheel" + std::to_string(i), t);
            scene.registry.emplace<kx::Wheel>(w);
            scene.registry.emplace<kx::Parent>(w, kx::Parent{car});
        }
        return car;
    }
    // A floor of its own friction, its top at y = 0, centred at x.
    entt::entity Ground(float x, float friction) {
        const entt::entity e = Box("Ground", glm::vec3(x, -0.5f, 0.0f), glm::vec3(20.0f, 0.5f, 200.0f), BodyMotion::Static);
        scene.registry.get<kx::PhysicsBody>(e).friction = friction;
        return e;
    }
    // A car on ice (friction 0.05) and one on dry ground (1.0), built and settled on their wheels.
    std::pair<entt::entity, entt::entity> IceAndDry() {
        const entt::entity ice = Car("OnIce", glm::vec3(-50.0f, 1.2f, 0.0f));
        const entt::entity dry = Car("OnDry", glm::vec3(50.0f, 1.2f, 0.0f));
        Ground(-50.0f, 0.05f);
        Ground(50.0f, 1.0f);
        Build();
        Run(30);
        return {ice, dry};
    }
    kx::Vehicle& Of(entt::entity e) { return scene.registry.get<kx::Vehicle>(e); }
    // The wheel's rim speed, m/s (its spin times the default 0.35 m radius).
    float Rim(entt::entity car, int wheel) { return Record(car)->constraint->WheelSpin(wheel) * 0.35f; }
    float Speed(entt::entity car) { return physics.GetVehicleState(car).speed; }
    kx::physics::WheeledVehicle* Record(entt::entity e) {
        for (auto& r : Impl().vehicles.wheeled)
            if (r.entity == e) return &r;
        return nullptr;
    }
};

TEST_F(VehicleWorld, CarStandsOnItsWheelsAndDrivesForward) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    const entt::entity cart = Car("Cart", glm::vec3(6.0f, 1.2f, 0.0f), 1);
    ::testing::internal::CaptureStderr();
    Build();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Physics: 3 bodies, 1 vehicles"), 1u) << log;
    EXPECT_EQ(Count(log, "Vehicle 'Cart' has 1 wheels (tick Wheel on its wheel children)"), 1u) << log;
    Run(180);
    kx::VehicleState s = physics.GetVehicleState(car);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.wheels, 4);
    EXPECT_EQ(s.wheels_on_ground, 4);
    EXPECT_NEAR(s.speed, 0.0f, 0.05f);
    // The chassis rides on its springs: its underside stays well clear of the floor.
    EXPECT_GT(Position(car).y - 0.3f, 0.2f);
    EXPECT_LT(Position(cart).y, 0.5f);   // the one-wheeled cart is a plain box on the floor
    EXPECT_FALSE(physics.GetVehicleState(cart).found);
    // The wheel children are posed under the chassis, below its centre.
    const glm::vec3 wheel = scene.registry.get<kx::Transform>(scene.FindEntity("CarWheel0")).position;
    EXPECT_NEAR(wheel.y, -0.45f, 0.1f);   // a little below where it was made: the springs carry the load
    EXPECT_NEAR(wheel.x, -0.9f, 0.01f);

    Of(car).throttle_input = 1.0f;
    Run(120);
    s = physics.GetVehicleState(car);
    EXPECT_GT(s.speed, 3.0f);
    EXPECT_GT(s.rpm, 1000.0f);
    EXPECT_GE(s.gear, 1);
    EXPECT_EQ(s.gears, 5);
    EXPECT_LT(Position(car).z, -2.0f);   // forward is -Z
    EXPECT_NEAR(Position(car).x, 0.0f, 0.5f);

    // Steering right turns it toward +X; braking stops it.
    Of(car).steer_input = 1.0f;
    Run(90);
    EXPECT_GT(Position(car).x, 1.0f);
    EXPECT_LT(physics.GetVehicleState(car).steer_angle, 0.0f);   // left positive, as a horse's
    Of(car).throttle_input = 0.0f;
    Of(car).steer_input = 0.0f;
    Of(car).brake_input = 1.0f;
    Run(240);
    EXPECT_NEAR(physics.GetVehicleState(car).speed, 0.0f, 0.2f);
}

// A turning car's wheel children, at the chassis' size 1 and 1.5: each child's frame under the
// chassis (its position, turn and steer) is the wheel's world frame brought into the chassis'
// scaled frame, and it keeps its own scale of 1.
class WheelChildren : public VehicleWorld, public ::testing::WithParamInterface<float> {};

TEST_P(WheelChildren, FollowTheWheelsInTheChassisFrame) {
    const float size = GetParam();
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f * size, 0.0f));
    scene.registry.get<kx::Transform>(car).scale = glm::vec3(size);
    Build();
    Of(car).throttle_input = 0.6f;
    Of(car).steer_input = 0.7f;
    Run(90);
    const kx::physics::WheeledVehicle& r = *Record(car);
    const btRigidBody& chassis = *r.constraint->getRigidBody();
    const kx::physics::Frame pose = Impl().PoseOf(chassis, *Impl().Slot(*Impl().FindBody(car))->shape);
    const glm::mat4 to_chassis = glm::inverse(glm::translate(glm::mat4(1.0f), pose.position) *
                                              glm::mat4_cast(pose.rotation) * glm::scale(glm::mat4(1.0f), glm::vec3(size)));
    ASSERT_EQ(r.wheels.size(), 4u);
    for (std::size_t i = 0; i < r.wheels.size(); ++i) {
        SCOPED_TRACE(i);
        const kx::physics::Frame placed =
            kx::physics::Glm(chassis.getWorldTransform() * r.constraint->WheelInBody(static_cast<int>(i)));
        const glm::mat4 local = to_chassis * glm::translate(glm::mat4(1.0f), placed.position);
        const kx::Transform& got = scene.registry.get<kx::Transform>(r.wheels[i]);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.position[k], local[3][k], 1e-4f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.scale[k], 1.0f, 1e-4f);   // its own, under the chassis' size
        const glm::quat turn = glm::conjugate(pose.rotation) * placed.rotation;
        EXPECT_GT(std::fabs(glm::dot(got.rotation, turn)), 1.0f - 1e-5f);
    }
    // The front wheels are steered: their turn under the chassis is not the rear wheels'.
    const glm::quat front = scene.registry.get<kx::Transform>(r.wheels[0]).rotation;
    const glm::quat rear = scene.registry.get<kx::Transform>(r.wheels[2]).rotation;
    EXPECT_LT(std::fabs(glm::dot(front, rear)), 0.999f);
}

INSTANTIATE_TEST_SUITE_P(ChassisSizes, WheelChildren, ::testing::Values(1.0f, 1.5f));

TEST_F(VehicleWorld, MotorbikeLeansIntoItsTurnsAndTankTurnsOnTheSpot) {
    Floor();
    const entt::entity bike = Box("Bike", glm::vec3(0, 1.0f, 0), glm::vec3(0.2f, 0.25f, 1.0f), BodyMotion::Dynamic,
                                  BodyShape::Box, 200.0f);
    kx::Vehicle rider = Kind(kx::VehicleKind::Motorbike);
    rider.torque = 150.0f;   // a motorbike's engine: a car's would spin the back wheel up
    scene.registry.emplace<kx::Vehicle>(bike, rider);
    for (float z : {-0.8f, 0.8f}) {
        kx::Transform t;
        t.position = glm::vec3(0, -0.35f, z);
        const entt::entity w = scene.CreateEntity("BikeWheel", t);
        scene.registry.emplace<kx::Wheel>(w);
        scene.registry.emplace<kx::Parent>(w, kx::Parent{bike});
    }
    const entt::entity tank = Car("Tank", glm::vec3(10.0f, 1.2f, 0.0f), 4, kx::VehicleKind::Tracked);
    Build();
    auto up_right = [&] { return kx::physics::Glm(Body(bike)->getWorldTransform().getBasis() * btVector3(0, 1, 0)).x; };
    auto heading = [&] { return kx::physics::Glm(Body(tank)->getWorldTransform().getBasis() * btVector3(0, 0, -1)); };

    Run(60);
    Of(bike).throttle_input = 0.5f;
    Of(tank).steer_input = 1.0f;
    Run(120);
    EXPECT_LT(std::fabs(up_right()), 0.05f);   // upright on two wheels
    EXPECT_GT(physics.GetVehicleState(bike).speed, 3.0f);
    EXPECT_EQ(physics.GetVehicleState(bike).wheels_on_ground, 2);
    // The tank turned round where it stood.
    EXPECT_LT(heading().z, 0.9f);
    EXPECT_LT(glm::length(glm::vec2(Position(tank).x - 10.0f, Position(tank).z)), 3.0f);

    Of(bike).steer_input = 0.3f;
    const float x = Position(bike).x;
    Run(120);
    EXPECT_GT(up_right(), 0.1f);   // leaning right, into the turn
    EXPECT_LT(up_right(), 0.72f);  // no farther than 45 degrees
    EXPECT_GT(Position(bike).x, x + 1.0f);
    // At 15 m/s the same input steers a tenth as far: atan(k / v^2) over the lock, k = 1.6 m x 7.5.
    SetVelocity(bike, 15.0f * kx::physics::Glm(Body(bike)->getWorldTransform().getBasis() * btVector3(0, 0, -1)));
    Run(1);
    EXPECT_NEAR(Record(bike)->constraint->input.right, 0.3f * std::atan(12.0f / 225.0f) / (30.0f * kDegrees), 0.01f);
}

TEST_F(VehicleWorld, PlaneNeedsItsSpeedToLiftItsNose) {
    Floor();
    const entt::entity plane = Box("Plane", glm::vec3(0, 0.4f, 0), glm::vec3(1.0f, 0.3f, 2.0f), BodyMotion::Dynamic,
                                   BodyShape::Box, 800.0f);
    kx::Vehicle v = Kind(kx::VehicleKind::Plane);
    v.thrust = 1.0f;
    v.takeoff_speed = 120.0f;
    scene.registry.emplace<kx::Vehicle>(plane, v);
    Build();
    Run(30);
    Of(plane).pitch_input = 1.0f;
    Of(plane).throttle_input = 1.0f;
    auto nose_up = [&] { return kx::physics::Glm(Body(plane)->getWorldTransform().getBasis() * btVector3(0, 0, -1)).y; };
    // Rolling below 60 % of its takeoff speed it stays level on the runway.
    Run(30);
    ASSERT_LT(physics.GetVehicleState(plane).speed, 0.6f * 120.0f / 3.6f);
    EXPECT_LT(std::fabs(nose_up()), 0.02f);
    EXPECT_FALSE(physics.GetVehicleState(plane).airborne);
    EXPECT_FALSE(physics.GetVehicleState(plane).stalled);
    // Faster, it rotates and climbs away.
    Run(300);
    EXPECT_TRUE(physics.GetVehicleState(plane).airborne);
    EXPECT_GT(Position(plane).y, 3.0f);
    // Thrown up slow, it stalls.
    physics.Teleport(plane, glm::vec3(0, 80, 0), glm::quat(1, 0, 0, 0));
    SetVelocity(plane, glm::vec3(0, 0, -5));
    Of(plane).throttle_input = 0.0f;
    Run(2);
    EXPECT_TRUE(physics.GetVehicleState(plane).stalled);
    Run(30);
    EXPECT_LT(nose_up(), -0.2f);   // a stalling plane drops its nose
}

TEST_F(VehicleWorld, APlaneOnTheGroundRollsStraightAndBrakes) {
    Ground(0.0f, 0.0f);   // no friction of the body's own: what slows it is the plane's rolling rules
    std::vector<entt::entity> planes;
    for (float brake : {0.0f, 1.0f}) {
        const entt::entity plane = Box("Plane", glm::vec3(brake * 10.0f - 5.0f, 0.3f, 0.0f), glm::vec3(1.0f, 0.3f, 2.0f),
                                       BodyMotion::Dynamic, BodyShape::Box, 800.0f);
        kx::Vehicle v = Kind(kx::VehicleKind::Plane);
        v.brake_input = brake;
        scene.registry.emplace<kx::Vehicle>(plane, v);
        planes.push_back(plane);
    }
    Build();
    for (entt::entity plane : planes) SetVelocity(plane, glm::vec3(3.0f, 0.0f, -10.0f));
    Run(30);
    for (entt::entity plane : planes) {
        EXPECT_FALSE(physics.GetVehicleState(plane).airborne);
        EXPECT_NEAR(Body(plane)->getLinearVelocity().x(), 0.0f, 0.05f);   // a sixth of the drift goes each substep
    }
    // Rolling resistance alone (with the body's damping and the air) takes little; the brakes
    // take 6 m/s^2 more.
    const float rolling = physics.GetVehicleState(planes[0]).speed, braked = physics.GetVehicleState(planes[1]).speed;
    EXPECT_GT(rolling, 9.5f);
    EXPECT_LT(rolling, 9.9f);
    EXPECT_NEAR(rolling - braked, 6.0f * 0.5f, 0.1f);
}

TEST_F(VehicleWorld, TuningActsOnTheChassisAndEngine) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    Build();
    Of(car).power = 7.0f;
    Of(car).extra_mass = -10000.0f;
    Of(car).drag = 3.0f;
    Run(1);
    kx::physics::WheeledVehicle* r = Record(car);
    ASSERT_NE(r, nullptr);
    EXPECT_FLOAT_EQ(r->constraint->drivetrain.max_torque, 5.0f * 500.0f);
    EXPECT_NEAR(1.0f / Body(car)->getInvMass(), 100.0f, 0.01f);
    EXPECT_FLOAT_EQ(Impl().Slot(*Impl().FindBody(car))->linear_damping, 0.05f + 3.0f);

    // Inputs that aren't numbers count as none.
    Of(car).throttle_input = std::nanf("");
    Of(car).steer_input = std::numeric_limits<float>::infinity();
    Of(car).power = std::nanf("");
    Run(1);
    EXPECT_EQ(r->constraint->input.forward, 0.0f);
    EXPECT_EQ(r->constraint->input.right, 0.0f);
    EXPECT_EQ(r->constraint->drivetrain.max_torque, 0.0f);
}

TEST_F(VehicleWorld, SteeringAndThrottleReachTheControllerAsTuned) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    Build();
    Run(180);   // settled on its springs
    struct Case {
        float steer, offset, rate, wobble, throttle, factor;
        float right, forward;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 1.0f, 5.0f, 0.0f, 1.0f, 0.0f, 0.0f},     // standing still (first) the wobble is quiet
        {0.5f, 0.25f, 1.0f, 0.0f, 1.0f, 1.0f, 0.75f, 1.0f},
        {0.9f, 0.5f, 1.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.5f},     // steer and offset together stop at full lock
        {1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.5f, 0.5f},
        {-1.0f, 0.0f, 2.0f, 0.0f, -2.0f, 2.0f, -1.0f, -1.0f},  // rate and factor at most 1, throttle at most full
    };
    kx::physics::WheeledVehicle* r = Record(car);
    ASSERT_NE(r, nullptr);
    for (const Case& c : cases) {
        kx::Vehicle& v = Of(car);
        v.steer_input = c.steer;
        v.steering_offset = c.offset;
        v.steer_rate = c.rate;
        v.steering_wobble = c.wobble;
        v.throttle_input = c.throttle;
        v.throttle_factor = c.factor;
        Run(1);
        SCOPED_TRACE(testing::Message() << c.steer << " " << c.offset << " " << c.rate << " " << c.factor);
        EXPECT_NEAR(r->constraint->input.right, c.right, 2e-3f);
        EXPECT_FLOAT_EQ(r->constraint->input.forward, c.forward);
    }
}

TEST_F(VehicleWorld, WheelsTakeTheirSizeAndCentreFromTheirMeshesInTheVehiclesFrame) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    scene.registry.get<kx::Transform>(car).rotation = glm::angleAxis(1.5707963f, glm::vec3(0, 1, 0));
    // A wheel mesh 0.2 m wide and 0.6 m round along Z (0.4 m along Y), off its origin by 0.1 m in X.
    const std::shared_ptr<kx::Mesh> mesh = kx::MakeBoxMesh(glm::vec3(0.1f, 0.2f, 0.3f), 1.0f);
    mesh->bounds_min += glm::vec3(0.1f, 0.0f, 0.0f);
    mesh->bounds_max += glm::vec3(0.1f, 0.0f, 0.0f);
    for (int i = 0; i < 4; ++i) {
        const entt::entity w = scene.FindEntity("CarWheel" + std::to_string(i));
        scene.registry.get<kx::Transform>(w).scale = glm::vec3(1.5f, 1.0f, 1.0f);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{mesh, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(w, r);
    }
    Build();
    kx::physics::WheeledVehicle* r = Record(car);
    ASSERT_NE(r, nullptr);
    const VehiclePlan& plan = r->constraint->Plan();
    ASSERT_EQ(plan.wheels.size(), 4u);
    EXPECT_NEAR(plan.settings[0].radius, 0.3f, 1e-4f);
    EXPECT_NEAR(plan.settings[0].width, 0.3f, 1e-4f);   // scaled 1.5 across
    // The first wheel is the front left one (-0.9, -0.4, -1.4), its mesh centre 0.15 m to its right.
    EXPECT_NEAR(plan.wheels[0].centre.x, -0.75f, 1e-4f);
    EXPECT_NEAR(plan.wheels[0].centre.y, -0.4f, 1e-4f);
    EXPECT_NEAR(plan.wheels[0].centre.z, -1.4f, 1e-4f);
    EXPECT_NEAR(plan.wheels[0].scale.x, 1.5f, 1e-4f);
}

TEST_F(VehicleWorld, ManualShiftOpensTheClutch) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    Build();
    Of(car).gear_request = 2;
    Of(car).throttle_input = 1.0f;
    kx::physics::DrivenVehicle& d = *Record(car)->constraint;
    Run(8);   // 0.133 s
    EXPECT_TRUE(physics.GetVehicleState(car).manual);
    EXPECT_EQ(physics.GetVehicleState(car).gear, 2);
    EXPECT_EQ(d.drivetrain.clutch, 0.0f);
    Run(10);   // 0.3 s
    EXPECT_NEAR(d.drivetrain.clutch, 1.0f, 1e-4f);
    // Braked in gear off the throttle, the car stops and the engine idles on without stalling.
    Of(car).throttle_input = 0.0f;
    Of(car).brake_input = 1.0f;
    Run(180);
    EXPECT_NEAR(physics.GetVehicleState(car).speed, 0.0f, 0.05f);
    EXPECT_NEAR(physics.GetVehicleState(car).rpm, 1000.0f, 1.0f);
    EXPECT_EQ(physics.GetVehicleState(car).gear, 2);
    Of(car).gear_request = 1000;
    Run(1);
    EXPECT_FALSE(physics.GetVehicleState(car).manual);
}

// Wheels 0 and 1 are the front, 2 and 3 the driven rear.
TEST_F(VehicleWorld, FullThrottleSpinsTheDrivenWheelsOnIceOnly) {
    const auto [ice, dry] = IceAndDry();
    Of(ice).throttle_input = Of(dry).throttle_input = 1.0f;
    Run(60);
    EXPECT_GT(Rim(ice, 2), Speed(ice) + 3.0f);
    EXPECT_GT(Rim(ice, 3), Speed(ice) + 3.0f);
    EXPECT_NEAR(Rim(ice, 0), Speed(ice), 0.3f);   // the undriven wheels roll with the ground
    EXPECT_NEAR(Rim(dry, 2), Speed(dry), 0.05f * Speed(dry) + 0.2f);
    EXPECT_GT(Speed(dry), 2.0f * Speed(ice));
}

TEST_F(VehicleWorld, HardBrakingLocksTheWheelsOnlyWhereTheTyresCantHoldThem) {
    const auto [ice, dry] = IceAndDry();
    for (entt::entity car : {ice, dry}) SetVelocity(car, glm::vec3(0.0f, 0.0f, -12.0f));
    Run(30);   // coasting: the wheels spin up to the ground's speed
    for (entt::entity car : {ice, dry})
        for (int w = 0; w < 4; ++w) ASSERT_NEAR(Rim(car, w), Speed(car), 0.3f) << w;
    Of(ice).brake_input = Of(dry).brake_input = 0.5f;
    Run(20);
    // On ice the brakes beat the tyres: the wheels stand while the car slides on, slowing.
    EXPECT_GT(Speed(ice), 9.0f);
    EXPECT_LT(Speed(ice), 11.5f);
    for (int w = 0; w < 4; ++w) EXPECT_NEAR(Rim(ice, w), 0.0f, 0.05f) << w;
    // On dry ground the tyres hold the wheels to the ground as the car slows harder.
    EXPECT_LT(Speed(dry), Speed(ice));
    for (int w = 0; w < 4; ++w) EXPECT_NEAR(Rim(dry, w), Speed(dry), 0.5f) << w;
}

TEST_F(VehicleWorld, BrakedAndHandBrakedCarsStandStillOnATenDegreeSlope) {
    // Cars facing up a 10 degree slope (it falls toward +Z): the brakes hold all four wheels,
    // the hand brake only the rear ones; a tank's brake holds its tracks.
    const float tilt = 10.0f * kDegrees;
    const glm::quat slope = glm::angleAxis(tilt, glm::vec3(1, 0, 0));
    const glm::vec3 up = slope * glm::vec3(0, 1, 0);
    Box("Ramp", glm::vec3(0.0f), glm::vec3(20.0f, 0.5f, 20.0f), BodyMotion::Static, BodyShape::Box, 1.0f, slope);
    struct Case {
        const char* name;
        float brake, handbrake;
        kx::VehicleKind kind;
    };
    const Case cases[] = {
        {"braked", 1.0f, 0.0f, kx::VehicleKind::Car},
        {"hand-braked", 0.0f, 1.0f, kx::VehicleKind::Car},
        {"both", 1.0f, 1.0f, kx::VehicleKind::Car},
        {"tank braked", 1.0f, 0.0f, kx::VehicleKind::Tracked}};
    std::vector<entt::entity> cars;
    for (const Case& c : cases) {
        const glm::vec3 across(-6.0f + 6.0f * static_cast<float>(cars.size()), 0.0f, 0.0f);
        const entt::entity car = Car(c.name, slope * across + up * 1.55f, 4, c.kind);
        scene.registry.get<kx::Transform>(car).rotation = slope;
        Of(car).brake_input = c.brake;
        Of(car).handbrake_input = c.handbrake;
        cars.push_back(car);
    }
    Build();
    Run(60);   // onto its springs
    std::vector<glm::vec3> settled;
    for (entt::entity car : cars) settled.push_back(Position(car));
    Run(240);
    for (size_t i = 0; i < cars.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_LT(glm::distance(Position(cars[i]), settled[i]), 0.05f);
        EXPECT_EQ(physics.GetVehicleState(cars[i]).wheels_on_ground, 4);
    }
}

TEST_F(VehicleWorld, TyresPushBackOnAMovableGround) {
    Ground(0.0f, 0.0f);   // the board slides on it freely
    const entt::entity board = Box("Board", glm::vec3(0.0f, 0.1f, 0.0f), glm::vec3(3.0f, 0.1f, 6.0f), BodyMotion::Dynamic,
                                   BodyShape::Box, 500.0f);
    scene.registry.get<kx::PhysicsBody>(board).friction = 1.0f;
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.4f, 0.0f));
    Build();
    Run(30);
    Of(car).throttle_input = 1.0f;
    Run(30);
    EXPECT_LT(Position(car).z, -0.3f);
    EXPECT_GT(Position(board).z, 0.3f);   // driven forward off it, the board goes back
}

TEST_F(VehicleWorld, TheEngineRevsWithInertiaAndLagsBehindTheClosingClutch) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    Build();
    Run(30);
    kx::physics::DrivenVehicle& d = *Record(car)->constraint;
    auto engine = [&] { return physics.GetVehicleState(car).rpm; };
    // The gearbox side at the engine: rear wheels through first gear and the differential.
    auto shaft = [&] { return 0.5f * (d.WheelSpin(2) + d.WheelSpin(3)) * 2.66f * 3.42f * 60.0f / 6.2831853f; };
    Of(car).gear_request = 0;
    Of(car).throttle_input = 1.0f;
    Run(1);
    EXPECT_GT(engine(), 1000.0f);
    EXPECT_LT(engine(), 1500.0f);   // a free engine still takes time to rev
    Run(60);
    EXPECT_GT(engine(), 5500.0f);
    EXPECT_LE(engine(), 6000.0f);   // the rev limit
    EXPECT_NEAR(Speed(car), 0.0f, 0.05f);

    Of(car).gear_request = 1;
    Run(18);   // the clutch has just closed
    ASSERT_NEAR(d.drivetrain.clutch, 1.0f, 1e-4f);
    EXPECT_GT(engine() - shaft(), 1000.0f);
    Run(60);
    // Coupled: the engine runs a little ahead of the wheels, by the slip that passes its torque.
    EXPECT_GT(engine() - shaft(), 0.0f);
    EXPECT_LT(engine() - shaft(), 800.0f);
    EXPECT_GT(Speed(car), 3.0f);
}

TEST_F(VehicleWorld, RebuildingKeepsOneVehicleAndStaticBodiesAreRefused) {
    Floor();
    const entt::entity car = Car("Car", glm::vec3(0.0f, 1.2f, 0.0f));
    const entt::entity statue = Box("", glm::vec3(5, 1, 0), glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Vehicle>(statue);
    ::testing::internal::CaptureStderr();
    Build();
    physics.CreateVehicle(scene, car);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A nameless entity is named by its fallback.
    EXPECT_EQ(Count(log, "Vehicle 'entity "), 1u) << log;
    EXPECT_EQ(Count(log, "needs a Dynamic body"), 1u) << log;
    EXPECT_EQ(Impl().vehicles.wheeled.size(), 1u);
    *Record(car)->constraint->slide = 0.7f;
    physics.RebuildVehicle(scene, car);
    ASSERT_EQ(Impl().vehicles.wheeled.size(), 1u);
    EXPECT_EQ(*Record(car)->constraint->slide, 0.0f);
    EXPECT_EQ(*Record(car)->constraint->grip_factor, 1.0f);
    Run(60);
    EXPECT_EQ(physics.GetVehicleState(car).wheels_on_ground, 4);
    physics.RemoveVehicle(car);
    EXPECT_FALSE(physics.GetVehicleState(car).found);
}

TEST_F(VehicleWorld, HorsesRunAndJumpRocketsBurnTheirFuel) {
    Floor();
    const entt::entity horse = Box("Horse", glm::vec3(0, 1.0f, 0), glm::vec3(0.4f, 0.8f, 1.0f), BodyMotion::Dynamic,
                                   BodyShape::Box, 500.0f);
    kx::Vehicle h;
    h.kind = kx::VehicleKind::Horse;
    h.gaits = {{"walk", 2.0f, 2.0f}, {"trot", 5.0f, 5.0f}, {"gallop", 11.0f, 11.0f}};
    scene.registry.emplace<kx::Vehicle>(horse, h);
    scene.registry.emplace<kx::GaitAnimation>(horse);
    const entt::entity rocket = Box("Rocket", glm::vec3(10, 2.0f, 0), glm::vec3(0.3f, 1.5f, 0.3f), BodyMotion::Dynamic,
                                    BodyShape::Box, 100.0f);
    kx::Vehicle r;
    r.kind = kx::VehicleKind::Rocket;
    r.thrust = 2.0f;
    r.fuel = 2.0f;
    scene.registry.emplace<kx::Vehicle>(rocket, r);
    const entt::entity plane = Box("Plane", glm::vec3(-10, 1.0f, 0), glm::vec3(1.0f, 0.3f, 2.0f), BodyMotion::Dynamic,
                                   BodyShape::Box, 800.0f);
    scene.registry.emplace<kx::Vehicle>(plane, Kind(kx::VehicleKind::Plane));
    Build();
    EXPECT_EQ(physics.GetVehicleState(plane).fuel, -1.0f);
    // Made again (a copy, a spawn), a horse or plane keeps its one record.
    physics.CreateVehicle(scene, horse);
    physics.CreateVehicle(scene, plane);
    EXPECT_EQ(Impl().vehicles.horses.size(), 1u);
    EXPECT_EQ(Impl().vehicles.flying.size(), 2u);
    Run(30);

    Of(horse).throttle_input = 1.0f;
    Run(600);
    EXPECT_NEAR(physics.GetVehicleState(horse).speed, 11.0f, 0.3f);
    EXPECT_NEAR(scene.registry.get<kx::GaitAnimation>(horse).commanded_speed, 11.0f, 0.5f);
    Of(horse).throttle_input = -1.0f;
    Run(400);
    EXPECT_NEAR(physics.GetVehicleState(horse).speed, -1.2f, 0.1f);

    // A 4 m request jumps 2.5 m.
    Of(horse).throttle_input = 0.0f;
    Run(200);
    const float ground = Position(horse).y;
    Of(horse).leap_request = 4.0f;
    float highest = ground;
    for (int i = 0; i < 90; ++i) {
        Run(1);

        highest = std::max(highest, Position(horse).y);
    }
    EXPECT_NEAR(highest - ground, 2.5f, 0.15f);
    EXPECT_EQ(Of(horse).leap_request, 0.0f);
    // A request made in the air is used up without a second jump.
    Run(120);
    Of(horse).leap_request = 2.0f;
    Run(10);
    ASSERT_TRUE(physics.GetVehicleState(horse).airborne);
    Of(horse).leap_request = 2.0f;
    Run(1);
    EXPECT_EQ(Of(horse).leap_request, 0.0f);
    Run(120);   // a kept request would have jumped again on landing, still in the air by now
    EXPECT_FALSE(physics.GetVehicleState(horse).airborne);
    EXPECT_NEAR(Position(horse).y, ground, 0.05f);
    // A rider who keeps asking takes off again in the very substep the horse lands.
    bool launched = false, landed_between = false;
    for (int i = 0; i < 200; ++i) {
        Of(horse).leap_request = 1.0f;
        Run(1);
        const bool airborne = physics.GetVehicleState(horse).airborne;
        landed_between = landed_between || (launched && !airborne);
        launched = launched || airborne;
    }
    EXPECT_TRUE(launched);
    EXPECT_FALSE(landed_between);
    Run(120);
    // Reined right, a horse reports its steer angle left positive like the wheeled kinds.
    Of(horse).steer_input = 1.0f;
    Run(1);
    EXPECT_FLOAT_EQ(physics.GetVehicleState(horse).steer_angle, -0.5f);
    Of(horse).steer_input = 0.0f;

    Of(rocket).throttle_input = 1.0f;
    Run(110);
    kx::VehicleState s = physics.GetVehicleState(rocket);
    EXPECT_GT(s.fuel, 0.0f);
    EXPECT_EQ(s.throttle, 1.0f);
    EXPECT_TRUE(s.airborne);
    Run(15);
    s = physics.GetVehicleState(rocket);
    EXPECT_EQ(s.fuel, 0.0f);
    EXPECT_EQ(s.throttle, 0.0f);

    // Burnt out and coasting, it still turns by its inputs at its turn rate.
    const float R = Of(rocket).turn_rate * kDegrees;
    Of(rocket).pitch_input = 1.0f;
    Run(60);
    const btRigidBody& body = *Body(rocket);
    const glm::vec3 local =
        kx::physics::Glm(body.getWorldTransform().getBasis().transpose() * body.getAngularVelocity());
    EXPECT_NEAR(local.x, R, 0.05f * R);
    EXPECT_NEAR(local.y, 0.0f, 0.05f * R);
    // A refuel request of 0 fills the tank the level gave it; any other sets the fuel. Both are used once.
    struct Refuel {
        float request, fuel;
    };
    for (const Refuel c : {Refuel{0.0f, 2.0f}, Refuel{5.0f, 5.0f}}) {
        Of(rocket).refuel_request = c.request;
        Of(rocket).throttle_input = 0.0f;
        Run(1);
        EXPECT_FLOAT_EQ(physics.GetVehicleState(rocket).fuel, c.fuel) << c.request;
        EXPECT_EQ(Of(rocket).refuel_request, -1.0f);
    }
}

} // namespace
} // namespace physics_test
