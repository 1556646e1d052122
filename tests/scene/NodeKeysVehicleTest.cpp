// Vehicle and wheel keys of a node, a horse's gaits and size, and the built-in driver scripts.
#include <functional>
#include <string>
#include <vector>

#include "NodeKeysFixture.h"
#include "scripts/VehicleScripts.h"

namespace nodekeys_test {
namespace {

// These tests feed vehicle keys to kx::ReadVehicle and look at the Vehicle, Wheel, GaitAnimation
// and PhysicsBody components afterwards, then let kx::AttachBuiltInVehicleScript pick a driver
// script from the same keys. Reading comes first, because a script is attached only to an entity
// that already is a vehicle. Unlike sprites and cameras, vehicles keep eye and route in the
// level's own axes. The last test looks at the built-in script texts themselves.
TEST_F(NodeKeys, VehicleKeys) {
    struct Case {
        json keys;
        std::function<void(const kx::Vehicle&)> check;
    };
    const Case cases[] = {
        {{{"kx_vehicle", true}},
         [](const kx::Vehicle& v) {
             // With no kind given the vehicle is a car, with a car's thrust and turn rate.
             EXPECT_EQ(v.kind, kx::VehicleKind::Car);
             EXPECT_FLOAT_EQ(v.thrust, 0.5f);
             EXPECT_FLOAT_EQ(v.turn_rate, 90.0f);
             EXPECT_EQ(v.eye, glm::vec3(0, 0, 1.2f));  // stored as the level wrote it
             EXPECT_TRUE(v.route_loop);
             EXPECT_TRUE(v.route.empty());
             EXPECT_TRUE(v.gaits.empty());
         }},
        {{{"kx_vehicle", 1}, {"kx_vehicle_kind", "rocket"}},
         [](const kx::Vehicle& v) {
             EXPECT_EQ(v.kind, kx::VehicleKind::Rocket);
             // Defaults depend on the kind: a rocket starts with thrust 2 and turn rate 60 where a
             // car has 0.5 and 90.
             EXPECT_FLOAT_EQ(v.thrust, 2.0f);
             EXPECT_FLOAT_EQ(v.turn_rate, 60.0f);
         }},
        {{{"kx_vehicle", true}, {"kx_vehicle_kind", "rocket"}, {"kx_vehicle_turn_rate", 0.2}},
         [](const kx::Vehicle& v) { EXPECT_FLOAT_EQ(v.turn_rate, 1.0f); }},
        {{{"kx_vehicle", true}, {"kx_vehicle_kind", "Rocket"}},
         [](const kx::Vehicle& v) {
             EXPECT_EQ(v.kind, kx::VehicleKind::Car);  // names are compared exactly
             // An unknown kind gets the car's numbers as well, not a mixture.
             EXPECT_FLOAT_EQ(v.thrust, 0.5f);
         }},
        {{{"kx_vehicle", true}, {"kx_vehicle_top_speed", 3}, {"kx_vehicle_gearing", 0}, {"kx_vehicle_thrust", -1},
          {"kx_vehicle_takeoff_speed", 1}, {"kx_vehicle_fuel", -5}, {"kx_vehicle_torque", -20}},
         [](const kx::Vehicle& v) {
             // Lower limits at work: top speed 3 becomes 10, gearing 0 becomes 0.1 and take-off
             // speed 1 becomes 5, while negative thrust and fuel become 0.
             EXPECT_FLOAT_EQ(v.top_speed, 10.0f);
             EXPECT_FLOAT_EQ(v.gearing, 0.1f);
             EXPECT_FLOAT_EQ(v.thrust, 0.0f);
             EXPECT_FLOAT_EQ(v.takeoff_speed, 5.0f);
             EXPECT_FLOAT_EQ(v.fuel, 0.0f);
             EXPECT_FLOAT_EQ(v.torque, -20.0f);  // unclamped
         }},
        {{{"kx_vehicle", true}, {"kx_vehicle_route", {0, 0, 0, 10, 0, 0, 5}}, {"kx_vehicle_eye", {0, 1, 2}},
          {"kx_vehicle_4wd", true}, {"kx_vehicle_kind", "tracked"}},
         [](const kx::Vehicle& v) {
             // Seven numbers make two route points; the 5 left over is dropped.
             ASSERT_EQ(v.route.size(), 2u);
             EXPECT_EQ(v.route[1], glm::vec3(10, 0, 0));  // unconverted
             EXPECT_EQ(v.eye, glm::vec3(0, 1, 2));
             EXPECT_TRUE(v.four_wd);
             EXPECT_EQ(v.kind, kx::VehicleKind::Tracked);
         }},
        {{{"kx_vehicle", true}, {"kx_vehicle_route", "north"}, {"kx_vehicle_gaits", {1, 2}}},
         [](const kx::Vehicle& v) {
             // A route must be a list and the gaits an object; other shapes leave them empty and
             // the vehicle still stands.
             EXPECT_TRUE(v.route.empty());
             EXPECT_TRUE(v.gaits.empty());
         }},
        {{{"kx_vehicle", true},
          {"kx_vehicle_gaits", {{"gallop", 12}, {"walk", 1.5}, {"trot", {4, 0}}, {"canter", {6, 7}}, {"bad", true},
                                {"odd", {1, 2, 3}}}}},
         [](const kx::Vehicle& v) {
             // Six entries go in and four stay: true is not a speed, and three numbers are neither
             // a speed nor a pair.
             ASSERT_EQ(v.gaits.size(), 4u);
             // The gaits are sorted by speed. The JSON object hands them over by name, canter
             // first, so the order here has to come from the reader.
             EXPECT_EQ(v.gaits[0].name, "walk");
             EXPECT_FLOAT_EQ(v.gaits[0].speed_b, 1.5f);
             EXPECT_EQ(v.gaits[1].name, "trot");
             // A second speed below the first is raised to it: {4, 0} gives 4 to 4.
             EXPECT_FLOAT_EQ(v.gaits[1].speed_b, 4.0f);
             EXPECT_EQ(v.gaits[2].name, "canter");
             EXPECT_FLOAT_EQ(v.gaits[2].speed_b, 7.0f);
             EXPECT_EQ(v.gaits[3].name, "gallop");
             EXPECT_FLOAT_EQ(v.gaits[3].speed, 12.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node();
        kx::ReadVehicle(loader, e, c.keys);
        ASSERT_NE(Get<kx::Vehicle>(e), nullptr);
        c.check(*Get<kx::Vehicle>(e));
    }
    entt::entity none = Node();
    // The text "true" does not make a vehicle, yet the wheel key on the same node is read by
    // itself.
    kx::ReadVehicle(loader, none, {{"kx_vehicle", "true"}, {"kx_wheel", 1}});
    EXPECT_EQ(Get<kx::Vehicle>(none), nullptr);
    EXPECT_NE(Get<kx::Wheel>(none), nullptr);
}

// A horse's measures follow the scale of the whole parent chain, not just that of its own
// transform. The gait record used for animation must get the same scaled speeds as the vehicle.
TEST_F(NodeKeys, HorseScalesWithItsWholeChain) {
    const json horse = {{"kx_vehicle", true}, {"kx_vehicle_kind", "horse"}, {"kx_vehicle_stand", "idle"},
                        {"kx_vehicle_gaits", {{"walk", 1.5}, {"trot", {4, 5}}}}};
    kx::Transform two;
    two.scale = glm::vec3(2.0f);
    kx::Transform half;
    half.scale = glm::vec3(0.5f);

    // Scaled 2 under a parent scaled 0.5: no change.
    entt::entity parent = Node("Rig", half);
    entt::entity inner = Node("Horse", two);
    // The parent has to be linked before the keys are read, since the scale is taken at that
    // moment: 2 times 0.5 is 1.
    scene.registry.emplace<kx::Parent>(inner, kx::Parent{parent});
    kx::PhysicsBody body;
    body.mass = 400.0f;
    // The body must exist before ReadVehicle too, as the reader changes its mass in place.
    scene.registry.emplace<kx::PhysicsBody>(inner, body);
    kx::ReadVehicle(loader, inner, horse);
    EXPECT_EQ(Get<kx::Vehicle>(inner)->eye, glm::vec3(0, 0, 1.2f));
    EXPECT_FLOAT_EQ(Get<kx::PhysicsBody>(inner)->mass, 400.0f);
    const kx::GaitAnimation* gaits = Get<kx::GaitAnimation>(inner);
    ASSERT_NE(gaits, nullptr);
    EXPECT_EQ(gaits->gaits, (std::vector<std::string>{"walk", "trot"}));
    EXPECT_EQ(gaits->speeds, (std::vector<float>{1.5f, 4.0f}));
    // A gait with one speed repeats it as its upper speed, so walk is 1.5 in both lists, while
    // trot has 4 and 5.
    EXPECT_EQ(gaits->speeds2, (std::vector<float>{1.5f, 5.0f}));
    EXPECT_EQ(gaits->stand, "idle");

    // Scaled 2 at the root: eye, gait speeds and gait clip speeds doubled, mass times 8.
    entt::entity big = Node("Big horse", two);
    scene.registry.emplace<kx::PhysicsBody>(big, body);
    kx::ReadVehicle(loader, big, horse);
    const kx::Vehicle& v = *Get<kx::Vehicle>(big);
    // 1.2 times 2, still along the level's z.
    EXPECT_EQ(v.eye, glm::vec3(0, 0, 2.4f));
    // The trot's pair of 4 and 5 doubles to 8 and 10, and the record below must agree.
    EXPECT_FLOAT_EQ(v.gaits[1].speed, 8.0f);
    EXPECT_FLOAT_EQ(v.gaits[1].speed_b, 10.0f);
    EXPECT_EQ(Get<kx::GaitAnimation>(big)->speeds, (std::vector<float>{3.0f, 8.0f}));
    EXPECT_EQ(Get<kx::GaitAnimation>(big)->speeds2, (std::vector<float>{3.0f, 10.0f}));
    // Mass goes with volume: 400 times 2 cubed is 3200.
    EXPECT_FLOAT_EQ(Get<kx::PhysicsBody>(big)->mass, 3200.0f);

    // A car gets no gait record.
    entt::entity car = Node("Car");
    // The gaits are given on purpose: it is the kind, not the key, that decides about the record.
    kx::ReadVehicle(loader, car, {{"kx_vehicle", true}, {"kx_vehicle_gaits", {{"walk", 1}}}});
    EXPECT_EQ(Get<kx::GaitAnimation>(car), nullptr);
}

// Which built-in script a vehicle gets follows from its kind and from who drives it, and a script
// of the node's own takes precedence.
TEST_F(NodeKeys, DrivenVehiclesGetTheirBuiltInScript) {
    struct Case {
        json keys;
        const char* suffix;  // null: no script
        const char* source;
    };
    // A drivable horse gets the rider script, but one driven by AI gets the common driver script.
    // Plane and rocket get the pilot script, and no kind means the car's. A vehicle that is
    // neither drivable nor AI-driven gets none, nor does a node with kx_script.
    const Case cases[] = {
        {{{"kx_vehicle_kind", "horse"}, {"kx_vehicle_drivable", true}}, " (horse.lua, built in)", kx::BuiltInRiderScript()},
        {{{"kx_vehicle_kind", "horse"}, {"kx_vehicle_ai", true}}, " (vehicle.lua, built in)", kx::BuiltInDriverScript()},
        {{{"kx_vehicle_kind", "plane"}, {"kx_vehicle_ai", true}}, " (aircraft.lua, built in)", kx::BuiltInPilotScript()},
        {{{"kx_vehicle_kind", "rocket"}, {"kx_vehicle_drivable", true}}, " (aircraft.lua, built in)", kx::BuiltInPilotScript()},
        {{{"kx_vehicle_drivable", true}}, " (vehicle.lua, built in)", kx::BuiltInDriverScript()},
        {json::object(), nullptr, nullptr},
        {{{"kx_vehicle_drivable", true}, {"kx_script", "print('own')"}}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        // A copy, because the table is const and the vehicle key is added to every case here.
        json keys = c.keys;
        keys["kx_vehicle"] = true;
        entt::entity e = Node("Truck");
        kx::ReadVehicle(loader, e, keys);
        // Must follow ReadVehicle: the vehicle component is what this call looks for.
        kx::AttachBuiltInVehicleScript(loader, e, "Truck", keys);
        const kx::Script* s = Get<kx::Script>(e);
        ASSERT_EQ(s != nullptr, c.suffix != nullptr);
        if (!s) continue;
        EXPECT_EQ(s->name, std::string("Truck") + c.suffix);
        EXPECT_EQ(s->source, c.source);
        // The text is built in, so there is no file behind it.
        EXPECT_EQ(s->file, "");
    }
    // Without a vehicle nothing is attached.
    entt::entity plain = Node();
    kx::AttachBuiltInVehicleScript(loader, plain, "Node", {{"kx_vehicle_drivable", true}});
    EXPECT_EQ(Get<kx::Script>(plain), nullptr);
}

// Guards against two script texts being swapped: each must open with its header, define on_update
// and name a vehicle it is for.
TEST(VehicleScripts, EachTextNamesTheVehiclesItServes) {
    for (const char* text : {kx::BuiltInRiderScript(), kx::BuiltInPilotScript(), kx::BuiltInDriverScript()}) {
        const std::string s = text;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        ASSERT_EQ(s.rfind("-- Built-in ", 0), 0u) << s.substr(0, 40);
        EXPECT_NE(s.find("function on_update"), std::string::npos);
    }
    EXPECT_NE(std::string(kx::BuiltInRiderScript()).find("horse"), std::string::npos);
    EXPECT_NE(std::string(kx::BuiltInPilotScript()).find("plane"), std::string::npos);
    EXPECT_NE(std::string(kx::BuiltInDriverScript()).find("cars"), std::string::npos);
}

} // namespace
} // namespace nodekeys_test
