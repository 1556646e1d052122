// The Entity members that drive vehicles: inputs stored as the physics step reads them, the
// retuning of the drive, and the vehicle table read back from a physics world.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// Calls the vehicle members of Entity from Lua and checks the Vehicle component they write, the
// table they read back, and the warnings they log. VehicleLevel builds one small level with a real
// physics world and gives its car, plane, horse and crate to the scripts as globals. Inputs are
// checked right after the call, before a step can use them; the driving state is checked after
// Step has run the simulation and refreshed the transforms. Count finds how often a text occurs in
// the captured log, so that repeated warnings are noticed.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A floor, a four-wheeled car on it, a plane without a fuel tank, a horse with two gaits, and a
// crate that is no vehicle, all in a physics world the scripts see.
struct VehicleLevel : Host {
    PhysicsWorld physics;
    // Handed to every physics step and never changed, so no walking input comes into play.
    MoveIntent move;
    entt::entity car, plane, horse, crate;

    entt::entity Box(const std::string& name, glm::vec3 position, glm::vec3 half, BodyMotion motion, float mass = 1.0f) {
        return test::AddBoxEntity(scene, name, position, half, motion, {BodyShape::Box, mass});
    }
    // Returns the entity it was given, so it can wrap the call to Box. The entity must not have a
    // Vehicle yet, as emplace adds a new component.
    entt::entity Vehicled(entt::entity e, VehicleKind kind) {
        Vehicle v;
        v.kind = kind;
        scene.registry.emplace<Vehicle>(e, v);
        return e;
    }

    // The order matters: the entities and their parents come first, then the world transforms,
    // then the physics bodies built from the scene, and last the scripts, which find the physics
    // already in the context.
    VehicleLevel() {
        GlRendererActive = false;
        Box("Floor", {0, -0.5f, 0}, {100, 0.5f, 100}, BodyMotion::Static);
        car = Vehicled(Box("Car", {0, 1.2f, 0}, {0.9f, 0.3f, 2.0f}, BodyMotion::Dynamic, 1000.0f), VehicleKind::Car);
        // Offsets from the car's centre, since the wheels are its children: 1.2 - 0.4 puts them
        // 0.8 above the floor, whose top is at 0.
        const glm::vec3 places[] = {{-0.9f, -0.4f, -1.4f}, {0.9f, -0.4f, -1.4f}, {-0.9f, -0.4f, 1.4f}, {0.9f, -0.4f, 1.4f}};
        for (const glm::vec3& p : places) {
            Transform t;
            t.position = p;
            const entt::entity w = scene.CreateEntity("Wheel", t);
            scene.registry.emplace<Wheel>(w);
            scene.registry.emplace<Parent>(w, Parent{car});
        }
        plane = Vehicled(Box("Plane", {20, 0.4f, 0}, {1, 0.3f, 2}, BodyMotion::Dynamic, 800.0f), VehicleKind::Plane);
        horse = Vehicled(Box("Horse", {-20, 1, 0}, {0.4f, 0.8f, 1}, BodyMotion::Dynamic, 500.0f), VehicleKind::Horse);
        GaitAnimation& gait = scene.registry.emplace<GaitAnimation>(horse);
        // Scripts see these gaits as "walk" and "trot": the part up to the dot is left out of the
        // name.
        gait.gaits = {"horse.walk", "trot"};
        gait.speeds = {2.0f, 5.0f};
        gait.weights = {0.25f};   // shorter than the gaits: the rest weigh 0
        for (auto [name, x] : {std::pair{"Hand.L", -0.2f}, {"Hand.R", 0.2f}}) {  // the reins' grips
            Transform t;
            t.position = {x, 0.5f, -0.8f};
            scene.registry.emplace<Parent>(scene.CreateEntity(name, t), Parent{horse});
        }
        crate = Box("Crate", {5, 0.5f, 5}, glm::vec3(0.5f), BodyMotion::Dynamic);
        // Wheels and grips hold positions relative to their parents, so their places in the world
        // have to be worked out before the physics level is built.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        for (auto [name, e] : {std::pair{"car", car}, {"plane", plane}, {"horse", horse}, {"crate", crate}}) {
            // Leaves the entity's object on the Lua stack, from which lua_setglobal takes it, so
            // the stack is balanced after each round.
            ScriptSystem::Impl::EntityObject(L(), e);
            lua_setglobal(L(), name);
        }
    }
    // Steps of 1/60 second: 60 frames are one second. The transforms are refreshed after each step
    // so that positions read by a script match the bodies.
    void Step(int frames) {
        for (int i = 0; i < frames; ++i) {
            physics.Step(1.0f / 60.0f, scene, move);
            scene.UpdateWorldTransforms();
        }
    }
    // For the car, the plane and the horse; the crate has no Vehicle to return.
    Vehicle& Of(entt::entity e) { return scene.registry.get<Vehicle>(e); }
};

TEST(VehicleMembers, InputsAreStoredForTheStepAsTheScriptGaveThem) {
    VehicleLevel level;
    struct Case {
        const char* code;
        // A pointer to the member, so that one table can check different fields of the component.
        float Vehicle::*field;
        float value;
    };
    // All cases run on the same level, so a value stays until a later call replaces it. That is
    // why some make two calls: the first sets the brakes or the pitch, the second must clear them.
    // Negative refuel and leap requests are stored as 0, and a fifth argument of 0.5 to fly leaves
    // the handbrake at 0.
    const Case cases[] = {
        {"car:drive(0.5, -1, 1, 1); car:drive(0.5, -1)", &Vehicle::brake_input, 0.0f},   // two arguments clear the brakes
        {"car:drive(0.5, -1)", &Vehicle::steer_input, -1.0f},
        {"car:drive(7, 0)", &Vehicle::throttle_input, 7.0f},                               // the step bounds it
        {"plane:fly(1, 0.5, 0.5, 0.5, 1); plane:fly(1)", &Vehicle::pitch_input, 0.0f},
        {"plane:fly(1, 0, 0.25)", &Vehicle::steer_input, 0.25f},                           // the roll
        {"plane:fly(1, 0, 0, 0, 0.5)", &Vehicle::handbrake_input, 0.0f},
        {"plane:refuel()", &Vehicle::refuel_request, 0.0f},                                // fill the tank
        {"plane:refuel(-5)", &Vehicle::refuel_request, 0.0f},
        {"plane:refuel(3)", &Vehicle::refuel_request, 3.0f},
        {"horse:leap(-1)", &Vehicle::leap_request, 0.0f},
        {"horse:leap(2)", &Vehicle::leap_request, 2.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(level.Run(c.code), "") << c.code;
        // The first word of the code tells whose component to read; what is neither car nor plane
        // is the horse.
        const entt::entity e = std::string(c.code).rfind("car", 0) == 0     ? level.car
                               : std::string(c.code).rfind("plane", 0) == 0 ? level.plane
                                                                           : level.horse;
        EXPECT_EQ(level.Of(e).*c.field, c.value) << c.code;
    }
    // Whole numbers are held to -9..99, and 3.0 counts as whole. A fraction, nil, a string or NaN
    // is stored as 1000, which lies outside that range and so cannot be mistaken for a gear.
    const std::pair<const char*, std::int32_t> gears[] = {{"120", 99}, {"-20", -9}, {"3.0", 3}, {"2.5", 1000},
                                                          {"nil", 1000}, {"'2'", 1000}, {"0/0", 1000}};
    for (auto [gear, stored] : gears) {
        ASSERT_EQ(level.Run(std::string("car:set_gear(") + gear + ")"), "") << gear;
        EXPECT_EQ(level.Of(level.car).gear_request, stored) << gear;
    }
    ASSERT_EQ(level.Run("car:set_lights(true)"), "");
    EXPECT_TRUE(level.Of(level.car).lights_on);
    // Something that is no vehicle takes the calls and changes nothing; a bad argument is an error.
    EXPECT_EQ(level.Run("crate:drive(1, 1); crate:set_gear(2)"), "");
    EXPECT_NE(level.Run("car:drive('1', 0)"), "");
}

TEST(VehicleMembers, TuningIsClampedResetAndWarnsOfUnknownSettings) {
    VehicleLevel level;
    struct Case {
        const char* call;
        const char* result;   // the returned table's value of `key`
        const char* key;
        size_t warnings;
    };
    // The cases build on one another. Power is held to 5 by the first and extra_mass to -100000 by
    // the second, and later calls still read those values. A call without arguments or with true
    // only reads, while false resets.
    const Case cases[] = {
        {"car:vehicle_tune{power = 9}", "5.0", "power", 0},
        {"car:vehicle_tune{extra_mass = -2e5}", "-100000.0", "extra_mass", 0},
        {"car:vehicle_tune{power = 'x', drag = 0/0}", "5.0", "power", 0},   // no number: kept
        {"car:vehicle_tune{grip = 2, wings = 1}", "2.0", "grip", 1},
        {"car:vehicle_tune{[1] = 3}", "2.0", "grip", 1},
        {"car:vehicle_tune()", "-100000.0", "extra_mass", 0},
        {"car:vehicle_tune(true)", "5.0", "power", 0},
        {"car:vehicle_tune(false)", "1.0", "power", 0},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // The key is put behind the call, as in car:vehicle_tune{power = 9}.power, so this reads
        // the table the call returns.
        const std::string got = level.Eval(std::string(c.call) + "." + c.key);
        // Ends the capture before the next case starts its own, since Google Test allows one
        // capture of stderr at a time. It also keeps the warnings of the cases apart.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.result) << c.call;
        EXPECT_EQ(Count(log, "vehicle_tune: unknown setting"), c.warnings) << c.call << log;
    }
    ::testing::internal::CaptureStderr();
    // Two unknown keys in one call give a line each; a key that is not a string is named "?".
    level.Run("car:vehicle_tune{wings = 1, [1] = 3}");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "vehicle_tune: unknown setting \"wings\" (power, top_speed, steer_rate, extra_mass, drag, grip)"), 1u);
    EXPECT_EQ(Count(log, "vehicle_tune: unknown setting \"?\""), 1u);
    // Read after the reset by false and after a call with nothing but unknown names, which must
    // leave the defaults alone.
    const Vehicle& v = level.Of(level.car);
    EXPECT_EQ(v.power, 1.0f);
    EXPECT_EQ(v.extra_mass, 0.0f);
    EXPECT_EQ(v.grip_tune, 1.0f);
    EXPECT_EQ(level.Eval("crate:vehicle_tune{power = 2}"), "nil");
}

TEST(VehicleMembers, TheVehicleTableReadsTheDrivingStateOfEachKind) {
    VehicleLevel level;
    // One second for the car and the plane, placed a little above the floor, to come down and
    // settle on it.
    level.Step(60);
    // The wanted values are compared as Lua prints them, and "nil" means the field is absent for
    // that vehicle. The trot's weight is 0.0 because the list of weights ends before it. The right
    // grip lies at z = -0.8 in engine axes, which is y = +0.8 for the script.
    const std::pair<const char*, const char*> standing[] = {
        {"car.vehicle.kind", "car"},         {"car.vehicle.wheels", "4"},
        {"car.vehicle.wheels_on_ground", "4"}, {"car.vehicle.gears", "5"},
        {"car.vehicle.manual", "false"},      {"car.vehicle.max_steer", "30.0"},
        {"car.vehicle.steering_lock", "120.0"}, {"car.vehicle.throttle", "nil"},
        {"car.vehicle.fuel", "nil"},          {"car.vehicle.gait", "nil"},
        {"car.vehicle.eye", "vec3(0.000, 0.000, 1.200)"},
        {"plane.vehicle.kind", "plane"},      {"plane.vehicle.fuel", "nil"},
        {"plane.vehicle.fuel_capacity", "nil"}, {"plane.vehicle.on_ground", "true"},
        {"plane.vehicle.takeoff_kmh", "120.0"}, {"math.abs(plane.vehicle.takeoff_speed - 120 / 3.6) < 1e-4", "true"},
        {"horse.vehicle.gait", "stand"},      {"horse.vehicle.gaits.trot", "5.0"},
        {"horse.vehicle.gait_weights.walk", "0.25"}, {"horse.vehicle.gait_weights.trot", "0.0"},
        {"horse.vehicle.top_speed", "5.0"},   {"crate.vehicle", "nil"},
        // Grip points in script axes, only for a vehicle with both grip parts (or a motorbike).
        {"car.vehicle.grips", "nil"},
        {"car.vehicle.lights_fitted", "0"},
        {"math.abs(horse.vehicle.grips.left.x - horse.position.x + 0.2) < 1e-3", "true"},
        {"math.abs(horse.vehicle.grips.right.y - horse.position.y - 0.8) < 1e-3", "true"},
    };
    for (auto [code, want] : standing) EXPECT_EQ(level.Eval(code), want) << code;
    // Fills the list by hand, as the script's field is simply the number of lamps.
    level.Of(level.car).lamps.resize(2);   // as the lamp step found them
    EXPECT_EQ(level.Eval("car.vehicle.lights_fitted"), "2");
    // A table read is a copy: changing it changes nothing.
    EXPECT_EQ(level.Eval("(function() local t = car.vehicle; t.speed = 99; return car.vehicle.speed < 1 end)()"), "true");

    // One call is enough for the two seconds that follow, because the input stays stored until it
    // is replaced.
    ASSERT_EQ(level.Run("car:drive(1, 0)"), "");
    level.Step(120);
    EXPECT_EQ(level.Eval("car.vehicle.speed > 3"), "true");
    EXPECT_EQ(level.Eval("math.abs(car.vehicle.kmh - car.vehicle.speed * 3.6) < 1e-3"), "true");
    EXPECT_EQ(level.Eval("car.vehicle.rpm > 1000 and car.vehicle.gear >= 1"), "true");
    ASSERT_EQ(level.Run("car:drive(0, 1)"), "");
    // A few steps are enough for the wheels to begin turning, which is all that is checked.
    level.Step(5);
    EXPECT_EQ(level.Eval("car.vehicle.steer_angle > 0"), "true");   // the sign reversed: right reads positive
    // The local player drives the car they sit in with their body out of the way.
    EXPECT_EQ(level.Eval("car.vehicle.driver"), "0");
    // The driver counts as present when two things hold together: the player's collision is off
    // and the seat is this car. The checks bring these in one at a time.
    level.physics.CreatePlayer(glm::vec3(10.0f, 1.0f, 10.0f), level.scene.CreateEntity("Player", Transform{}));
    level.physics.SetPlayerCollisionOff(true);
    EXPECT_EQ(level.Eval("car.vehicle.driver"), "0");
    level.context.player_seat = level.car;
    EXPECT_EQ(level.Eval("car.vehicle.driver"), "1");
    EXPECT_EQ(level.Eval("plane.vehicle.driver"), "0");
    // The seat still names the car, but with the collision back on the player no longer counts as
    // its driver.
    level.physics.SetPlayerCollisionOff(false);
    EXPECT_EQ(level.Eval("car.vehicle.driver"), "0");
    // The script's global outlives the entity. Reading the member of a destroyed entity gives nil
    // and not an error.
    level.scene.registry.destroy(level.car);
    EXPECT_EQ(level.Eval("car.vehicle"), "nil");
}

} // namespace
