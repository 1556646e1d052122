// The objects edit of things that move by themselves: after it a car is built on its new body and
// drives, and a walker is in the crowd and walks where it is sent, whether the file replaced the
// level's object or brought a new one; a walker the game took out of the crowd stays out.
#include <gtest/gtest.h>

#include <cmath>

#include "GlbMaker.h"
#include "LiveEditRig.h"
#include "ScratchFolder.h"
#include "gameplay/NavigationDetail.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Characters.h"
#include "scene/components/Vehicles.h"

namespace kx {
namespace {

using nlohmann::json;
using test::GlbMaker;
using test::LiveEditRig;
using test::ScratchFolder;

// One simulation step, so the loops below count time in steps: 30 are half a second and 120 are
// two seconds.
constexpr float kDt = 1.0f / 60.0f;
// Wheel places relative to the car's origin, used both for the level's car and for the exported
// one, so a replaced car keeps its geometry. With the car at y = 1.2 the wheel centres start at
// 1.2 - 0.4 = 0.8. The index in this array is also the number at the end of the wheel's name.
const glm::vec3 kWheelPlaces[4] = {{-0.9f, -0.4f, -1.4f}, {0.9f, -0.4f, -1.4f}, {-0.9f, -0.4f, 1.4f}, {0.9f, -0.4f, 1.4f}};

// Tests fill the scene first, then call BuildLevel, then Add; Drive and WalkAlongX need the
// physics world and the navigation that BuildLevel makes. Each case takes a rig of its own, so no
// body, agent or file carries over to the next.
struct MoversRig : LiveEditRig {
    MoversRig() {
        // A global flag, not a member: it stays false after the rig is gone.
        GlRendererActive = false;
        // The floor's top lies at y = 0, which the start heights of cars and walkers count on. It
        // has to be in the scene before BuildLevel, as it is what the wheels stand on and what the
        // walkable ground is made from.
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {60, 0.5f, 60}, BodyMotion::Static);
    }
    // A 1,000 kg box chassis with four wheel children of no mesh.
    entt::entity Car(const std::string& name, glm::vec3 at) {
        const entt::entity car = test::AddBoxEntity(scene, name, at, {0.9f, 0.3f, 2.0f}, BodyMotion::Dynamic,
                                                    test::BoxBody{BodyShape::Box, 1000.0f});
        // The component alone drives nothing yet; the physics side of the vehicle is there once
        // BuildLevel has run.
        scene.registry.emplace<Vehicle>(car);
        for (int i = 0; i < 4; ++i) {
            // The position is local to the car, because the entity gets the car as its Parent
            // below.
            Transform t;
            t.position = kWheelPlaces[i];
            const entt::entity w = scene.CreateEntity(name + "Wheel" + std::to_string(i), t);
            scene.registry.emplace<Wheel>(w);
            scene.registry.emplace<Parent>(w, Parent{car});
        }
        return car;
    }
    // A walker whose box mesh reaches 0.9 m below its origin.
    entt::entity Walker(const std::string& name, glm::vec3 at) {
        const entt::entity e = Shown(name, MakeBoxMesh({0.3f, 0.9f, 0.3f}, 1.0f), NamedMaterial("Skin"));
        scene.registry.get<Transform>(e).position = at;
        // The agent has no place in the crowd until the navigation is built, so a walker has to be
        // added before BuildLevel.
        scene.registry.emplace<NavAgent>(e);
        return e;
    }
    // World transforms come first, so that parented entities such as the wheels have their world
    // matrices when the physics and the navigation are built. It returns void because ASSERT_TRUE
    // needs that; a failed one leaves this function only, and the calling test goes on.
    void BuildLevel() {
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        ASSERT_TRUE(navigation.Build(scene));
    }
    // Returns the edit's error, empty when it worked; the reply is dropped, as these tests look at
    // the scene instead. The null argument sets no limit to certain entities. World transforms are
    // brought up to date afterwards, so the next physics or navigation step starts from the edited
    // places.
    std::string Add(const json& message, const GlbMaker& glb) {
        json reply = json::object();
        std::string error = edits.AddObjects(message, glb.Prepare(folder.path), context, nullptr, reply);
        scene.UpdateWorldTransforms();
        return error;
    }
    // Null stands for none as well as for several, so a file's copy left beside the level's object
    // fails the callers' checks too.
    entt::entity One(const std::string& name) {
        const std::vector<entt::entity> found = LiveEdits::FindObjects(context, name);
        return found.size() == 1 ? found[0] : entt::null;
    }
    // Full throttle for two seconds after half a second to settle; the speed reached.
    float Drive(entt::entity car) {
        MoveIntent move;
        // 150 steps are 2.5 seconds: 30 without throttle, in which the car drops onto its wheels,
        // then 120 with it. The input is set once, at step 30, and holds from there on.
        for (int i = 0; i < 150; ++i) {
            if (i == 30) scene.registry.get<Vehicle>(car).throttle_input = 1.0f;
            physics.Step(kDt, scene, move);
            scene.UpdateWorldTransforms();
        }
        // The speed can carry a sign, so the caller compares its absolute value.
        return physics.GetVehicleState(car).speed;
    }
    // Sends the walker 3 m along x and lets it walk two seconds; how far it came.
    float WalkAlongX(entt::entity walker) {
        const glm::vec3 from = scene.registry.get<Transform>(walker).position;
        // A refused target counts as no way walked, which fails the caller's check for more than 1
        // m.
        if (!navigation.MoveTo(scene, walker, from + glm::vec3(3, 0, 0))) return 0.0f;
        for (int i = 0; i < 120; ++i) {
            scene.UpdateWorldTransforms();
            navigation.Update(scene, nullptr, kDt);
        }
        return scene.registry.get<Transform>(walker).position.x - from.x;
    }
    // All three conditions count: an index of 0 or more on the component proves little if the
    // crowd's own slot isn't active.
    bool InCrowd(entt::entity e) {
        const NavAgent* agent = scene.registry.try_get<NavAgent>(e);
        return agent && agent->crowd_index >= 0 && navigation.Private().crowd->IsActive(agent->crowd_index);
    }

    ScratchFolder folder{"live_movers"};
};

// A car as the modelling tool exports it: a two-triangle body mesh, its body and vehicle keys, and
// the four wheels when asked.
GlbMaker CarFile(const std::string& name, float x, bool wheels) {
    GlbMaker glb;
    // The same height as the level's car, and x is the caller's. The extras carry the body and
    // vehicle settings that Car() gives its entity directly: dynamic, 1,000 kg, a box.
    const int car = glb.Node({{"name", name}, {"mesh", glb.Mesh("Paint", 2)}, {"translation", {x, 1.2, 0}},
                              {"extras", {{"kx_body", "dynamic"}, {"kx_mass", 1000}, {"kx_shape", "box"}, {"kx_vehicle", true}}}});
    // Without wheels the loop makes no pass, and the file holds the body node alone.
    for (int i = 0; wheels && i < 4; ++i) {
        const glm::vec3 p = kWheelPlaces[i];
        glb.Child(car, glb.Node({{"name", name + "Wheel" + std::to_string(i)},
                                 {"translation", {p.x, p.y, p.z}},
                                 {"extras", {{"kx_wheel", true}}}}));
    }
    return glb;
}

TEST(LiveMovers, ACarReplacedOrNewIsBuiltOnItsBodyAndDrives) {
    struct Case {
        const char* what;
        bool levelHasCar;
        bool fileHasWheels;
    };
    // The fourth combination, a new car from a file without wheels, is left out: neither the level
    // nor the file would have wheels for it.
    for (const Case& c : {Case{"the level's car, the file without wheels (the level's stay)", true, false},
                          Case{"the level's car, the file with its wheels", true, true},
                          Case{"a new car with its wheels", false, true}}) {
        SCOPED_TRACE(c.what);
        MoversRig rig;
        entt::entity car = c.levelHasCar ? rig.Car("Car", {0, 1.2f, 0}) : entt::null;
        rig.BuildLevel();
        // The vehicle has to exist before the edit, or finding one afterwards would say nothing
        // about its being made again.
        if (c.levelHasCar) {
            ASSERT_TRUE(rig.physics.GetVehicleState(car).found);
        }
        ASSERT_EQ(rig.Add({{"objects", {"Car"}}}, CarFile("Car", 0.0f, c.fileHasWheels)), "");
        // For a replaced car the old handle is kept on purpose: the checks below then also prove
        // that the level's entity lived through the edit.
        if (!c.levelHasCar) car = rig.One("Car");
        ASSERT_NE(car, entt::null);
        EXPECT_EQ(rig.One("Car"), car) << "one car, the level's own when it had one";
        EXPECT_TRUE(rig.physics.HasBody(car));
        const VehicleState state = rig.physics.GetVehicleState(car);
        EXPECT_TRUE(state.found) << "the vehicle is made again on the new body";
        // Where both the level and the file bring wheels, the file's take the place of the old
        // ones; a count of 8 would mean both sets stayed.
        EXPECT_EQ(state.wheels, 4);
        EXPECT_GT(std::fabs(rig.Drive(car)), 1.0f) << "it drives";
    }
}

TEST(LiveMovers, AWalkerReplacedOrNewIsInTheCrowdAndWalksUnlessTheGameTookItOut) {
    enum class Level { Walking, TakenOut, None };
    for (const Level level : {Level::Walking, Level::TakenOut, Level::None}) {
        SCOPED_TRACE(level == Level::Walking ? "the level's walker re-exported"
                     : level == Level::TakenOut ? "the level's walker out of the crowd, re-exported"
                                                : "a new walker");
        MoversRig rig;
        // At y = 0.9 the walker's mesh just touches the floor, and from x = -3 the 3 m walk ends
        // at the middle of it.
        entt::entity walker = level != Level::None ? rig.Walker("Walker", {-3, 0.9f, 0}) : entt::null;
        rig.BuildLevel();
        if (level != Level::None) {
            ASSERT_TRUE(rig.InCrowd(walker));
        }
        // This comes after BuildLevel, which put the walker in the crowd; the assertion above made
        // sure of that.
        if (level == Level::TakenOut) rig.navigation.LeaveCrowd(rig.scene, walker);
        // Read before the edit, to compare with the index after it; -1 fills in for the two cases
        // that don't compare it.
        const int32_t index = level == Level::Walking ? rig.scene.registry.get<NavAgent>(walker).crowd_index : -1;
        GlbMaker glb;
        glb.Node({{"name", "Walker"}, {"mesh", glb.Mesh("Skin", 2)}, {"translation", {-3, 0.9, 0}},
                  {"extras", {{"kx_ai_agent", true}, {"kx_body", "none"}}}});
        ASSERT_EQ(rig.Add({{"objects", {"Walker"}}}, glb), "");
        if (level == Level::None) walker = rig.One("Walker");
        ASSERT_NE(walker, entt::null);
        EXPECT_EQ(rig.One("Walker"), walker);
        if (level == Level::TakenOut) {
            EXPECT_FALSE(rig.InCrowd(walker)) << "the edit doesn't bring back what the game took out";
            // A walker out of the crowd isn't sent anywhere, so the walking check is skipped.
            continue;
        }
        EXPECT_TRUE(rig.InCrowd(walker));
        if (level == Level::Walking) {
            EXPECT_EQ(rig.scene.registry.get<NavAgent>(walker).crowd_index, index) << "its place in the crowd stays";
        }
        EXPECT_GT(rig.WalkAlongX(walker), 1.0f) << "it walks where it is sent";
    }
}

} // namespace
} // namespace kx
