// vr.steering: the hands' span on a motorbike's bars and round a car's wheel as an angle and a
// steering value, and what can't be measured as nil, nil; vr.fake: the record the desktop
// headset reads, switched off, per hand, and with what isn't finite left out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Vehicles.h"

namespace {

using scripttest::Host;

// A vehicle at the origin facing -Z (engine axes) with both VR hands tracked.
struct Steering {
    Host host;
    entt::entity vehicle = entt::null;

    explicit Steering(kx::VehicleKind kind) {
        vehicle = host.scene.CreateEntity("Vehicle");
        kx::Vehicle v;
        v.kind = kind;
        v.steer = 30.0f;
        host.scene.registry.emplace<kx::Vehicle>(vehicle, v);
        host.scene.registry.emplace_or_replace<kx::WorldTransform>(vehicle).world = glm::mat4(1.0f);
        host.Start();
        host.SetEntity("vehicle", vehicle);
        host.context.vr_active = true;
        host.context.vr_hands[0].active = host.context.vr_hands[1].active = true;
    }
    kx::Vehicle& Record() { return host.scene.registry.get<kx::Vehicle>(vehicle); }
    // The hands `span` metres apart about `centre`, the right one along `across`.
    void Hands(const glm::vec3& across, float span = 0.7f, const glm::vec3& centre = glm::vec3(0.0f, 1.0f, -0.5f)) {
        host.context.vr_hands[0].position = centre - 0.5f * span * across;
        host.context.vr_hands[1].position = centre + 0.5f * span * across;
    }
    // "steering angle" to 0.001, or "nil nil".
    std::string Read(const std::string& args = "vehicle") {
        return host.Eval("(function() local s, a = vr.steering(" + args +
                         ") if s == nil then return tostring(s) .. ' ' .. tostring(a) end "
                         "return string.format('%.3f %.3f', s, a) end)()");
    }
};

// The right hand's direction with the bars turned by `degrees` about the vertical (left: positive).
glm::vec3 Bars(float degrees) {
    return glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f)) * glm::vec3(1.0f, 0.0f, 0.0f);
}

// Rolled by `degrees` in the upright plane across the vehicle (left: the right hand rises).
glm::vec3 Wheel(float degrees) {
    return glm::vec3(std::cos(glm::radians(degrees)), std::sin(glm::radians(degrees)), 0.0f);
}

TEST(VrSteering, AMotorbikesBarsTurnedTwentyDegreesReadTheAngleOverTheLock) {
    Steering bike(kx::VehicleKind::Motorbike);
    bike.Hands(Bars(20.0f));
    EXPECT_EQ(bike.Read(), "-0.667 -20.000");   // turned left; the lock is 30 x 1
    bike.Hands(Bars(-20.0f));
    EXPECT_EQ(bike.Read(), "0.667 20.000");
    // The whole bike turned: the angle is the bars' against the bike.
    bike.host.scene.registry.get<kx::WorldTransform>(bike.vehicle).world =
        glm::mat4_cast(glm::angleAxis(glm::radians(70.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    bike.Hands(Bars(70.0f - 20.0f));
    EXPECT_EQ(bike.Read(), "0.667 20.000");
}

TEST(VrSteering, WhatCannotBeMeasuredIsNilNil) {
    Steering bike(kx::VehicleKind::Motorbike);
    bike.Hands(Bars(0.0f), 0.01f);   // hands 1 cm apart
    EXPECT_EQ(bike.Read(), "nil nil");
    bike.Hands(Bars(5.0f));
    EXPECT_EQ(bike.Read(), "-0.167 -5.000");
    struct Case {
        const char* name;
        void (*spoil)(Steering&);
        std::string args;
    };
    const Case cases[] = {
        {"no VR", [](Steering& s) { s.host.context.vr_active = false; }, "vehicle"},
        {"left hand lost", [](Steering& s) { s.host.context.vr_hands[0].active = false; }, "vehicle"},
        {"no world transform", [](Steering& s) { s.host.scene.registry.remove<kx::WorldTransform>(s.vehicle); }, "vehicle"},
        {"pointing straight up",
         [](Steering& s) {
             s.host.scene.registry.get<kx::WorldTransform>(s.vehicle).world =
                 glm::mat4_cast(glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f)));
         },
         "vehicle"},
        {"not an entity", [](Steering&) {}, "nil"},
    };
    for (const Case& c : cases) {
        Steering s(kx::VehicleKind::Motorbike);
        s.Hands(Bars(10.0f));
        c.spoil(s);
        EXPECT_EQ(s.Read(c.args), "nil nil") << c.name;
    }
}

TEST(VrSteering, TheRangeGivenAboveZeroIsUsedAtFiveDegreesAtLeast) {
    Steering car(kx::VehicleKind::Car);   // no wheel: the upright plane across the car; the lock 30 x 4
    car.Hands(Wheel(-10.0f), 0.4f);
    EXPECT_EQ(car.Read(), "0.083 10.000");
    const struct {
        const char* range;
        const char* read;
    } cases[] = {{"2", "1.000 10.000"}, {"20", "0.500 10.000"}, {"0", "0.083 10.000"},
                 {"-5", "0.083 10.000"}, {"0/0", "0.083 10.000"}, {"1/0", "0.083 10.000"}};
    for (const auto& c : cases) EXPECT_EQ(car.Read(std::string("vehicle, ") + c.range), c.read) << c.range;
    car.Hands(Wheel(10.0f), 0.4f);   // the right hand up: left, like the bars
    EXPECT_EQ(car.Read(), "-0.083 -10.000");
}

TEST(VrSteering, ACarsSteeringWheelIsReadInItsOwnTiltedPlane) {
    Steering car(kx::VehicleKind::Car);
    // The wheel leans back toward the driver (eye point 1.2 m up, Blender axes), its centre
    // 0.5 m before and 0.2 m below the eyes.
    const entt::entity wheel = car.host.scene.CreateEntity("SteeringWheel");
    const glm::vec3 centre(0.0f, 1.0f, -0.5f);
    const glm::vec3 towardDriver = glm::normalize(glm::vec3(0.0f, 0.4f, 1.0f));
    const glm::quat tilt = glm::rotation(glm::vec3(0.0f, 1.0f, 0.0f), towardDriver);
    car.host.scene.registry.emplace_or_replace<kx::WorldTransform>(wheel).world =
        glm::translate(glm::mat4(1.0f), centre) * glm::mat4_cast(tilt);
    kx::Vehicle& v = car.Record();
    v.steering_part = wheel;
    v.steering_ratio = 4.0f;
    v.wheel_radius = 0.19f;
    v.eye = glm::vec3(0.0f, 0.0f, 1.2f);
    // The hands round the rim turned 30 degrees to the left: in the wheel's plane.
    const glm::vec3 upInPlane = glm::normalize(glm::cross(towardDriver, glm::vec3(1.0f, 0.0f, 0.0f)));
    ASSERT_GT(upInPlane.y, 0.0f);
    car.Hands(std::cos(glm::radians(30.0f)) * glm::vec3(1.0f, 0.0f, 0.0f) + std::sin(glm::radians(30.0f)) * upInPlane,
              0.38f, centre);
    EXPECT_EQ(car.Read(), "-0.250 -30.000");   // the lock is 30 x 4
    // Read in the upright plane instead (no wheel measured) the tilt would shrink the angle.
    v.wheel_radius = 0.0f;
    const std::string upright = car.Read();
    EXPECT_NE(upright, "-0.250 -30.000");
}

TEST(VrFake, TheRecordTheDesktopHeadsetReads) {
    Host host;
    host.Start();
    const kx::GameContext::FakeVrInput& fake = host.context.vr_fake;
    ASSERT_EQ(host.Run("vr.fake({right = {trigger = 0.7, at = vec3(1, 2, 3), aim = vec3(0, 2, 0)}, left = false, "
                       "wheel = 15, b = true})"),
              "");
    EXPECT_TRUE(fake.active);
    EXPECT_FLOAT_EQ(fake.wheel, 15.0f);
    EXPECT_TRUE(fake.b);
    EXPECT_FALSE(fake.hands[0].active);
    const kx::GameContext::FakeVrHand& right = fake.hands[1];
    EXPECT_TRUE(right.active && right.has_at && right.has_aim);
    EXPECT_EQ(right.at, glm::vec3(1.0f, 3.0f, -2.0f));    // engine axes
    EXPECT_EQ(right.aim, glm::vec3(0.0f, 0.0f, -1.0f));   // along script +Y, normalised
    EXPECT_FLOAT_EQ(right.trigger, 0.7f);
    EXPECT_FLOAT_EQ(right.grip, 0.0f);   // a hand table without it stores 0
    EXPECT_EQ(fake.relative_to, entt::entity{entt::null});

    // No argument: off, back to the neutral record.
    ASSERT_EQ(host.Run("vr.fake()"), "");
    EXPECT_FALSE(fake.active);
    EXPECT_TRUE(fake.hands[0].active && fake.hands[1].active);
    EXPECT_FLOAT_EQ(fake.hands[1].trigger, -1.0f);
    EXPECT_FALSE(fake.hands[1].has_at);

    // What isn't finite counts as absent.
    ASSERT_EQ(host.Run("vr.fake({wheel = 0/0, trigger = 1/0, right = {at = vec3(0/0, 0, 0), trigger = 0/0, "
                       "aim = vec3(0, 0, 0)}})"),
              "");
    EXPECT_TRUE(fake.active);
    EXPECT_FLOAT_EQ(fake.wheel, 0.0f);
    EXPECT_FLOAT_EQ(fake.trigger, 0.0f);
    EXPECT_FALSE(fake.hands[1].has_at);
    EXPECT_FALSE(fake.hands[1].has_aim);
    EXPECT_FLOAT_EQ(fake.hands[1].trigger, 0.0f);
    EXPECT_TRUE(fake.hands[0].active);   // not named: on
}

TEST(VrFake, WhileSeatedAHandsPlaceIsTakenIntoTheVehiclesFrame) {
    Host host;
    kx::PhysicsWorld physics;
    host.context.physics = &physics;
    kx::Transform placed;
    placed.position = glm::vec3(10.0f, 0.0f, 0.0f);
    const entt::entity car = host.scene.CreateEntity("Car", placed);
    host.scene.UpdateWorldTransforms();
    const entt::entity player = host.scene.CreateEntity("Player");
    physics.BuildLevel(host.scene);
    physics.CreatePlayer(glm::vec3(0.0f), player);
    host.context.player_seat = car;
    host.Start();
    ASSERT_EQ(host.Run("vr.fake({right = {at = vec3(11, 0, 1)}})"), "");
    EXPECT_FALSE(host.context.vr_fake.hands[1].at == glm::vec3(1.0f, 1.0f, 0.0f));   // standing: the world
    physics.SetPlayerCollisionOff(true);
    ASSERT_EQ(host.Run("vr.fake({right = {at = vec3(11, 0, 1)}})"), "");
    EXPECT_EQ(host.context.vr_fake.relative_to, car);
    const glm::vec3 at = host.context.vr_fake.hands[1].at;
    EXPECT_NEAR(at.x, 1.0f, 1e-5f);
    EXPECT_NEAR(at.y, 1.0f, 1e-5f);
    EXPECT_NEAR(at.z, 0.0f, 1e-5f);
}

TEST(VrFake, OnlyTheExactWordLeftReadsTheLeftHand) {
    Host host;
    host.Start();
    host.context.vr_hands[1].active = true;
    EXPECT_EQ(host.Eval("vr.hand('LEFT').active"), "true");
    EXPECT_EQ(host.Eval("vr.hand('left').active"), "false");
}

} // namespace
