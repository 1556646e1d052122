// Scripts' questions to the world: rays in their simple and filtered forms, spheres, the ground
// height, what the player looks at, and the level's scenario markers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// A floor whose top is at script z = 0, a crate on it with a lid fixed to it, and a trigger zone
// around both (engine axes below).
struct QueryLevel : Host {
    // context.physics points at this member, so the level has to stay where it was built; a copy's
    // context would still point into the original.
    PhysicsWorld physics;
    entt::entity floor, crate, lid, zone;

    // half holds half extents, and position is local to the parent where there is one.
    entt::entity Box(const char* name, glm::vec3 position, glm::vec3 half, BodyMotion motion,
                     entt::entity parent = entt::null) {
        test::BoxBody extra;
        extra.parent = parent;
        return test::AddBoxEntity(scene, name, position, half, motion, extra);
    }

    // Heights in engine y, which is script z: the floor's top is -0.5 + 0.5 = 0, the crate spans
    // 0.75 to 1.25, the lid's centre is 1 + 0.5 = 1.5 and its top 1.55, and the zone reaches from
    // -1 to 3. The expected numbers in the tests below come from these.
    QueryLevel() {
        GlRendererActive = false;
        floor = Box("Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        crate = Box("Crate", {0, 1, 0}, glm::vec3(0.25f), BodyMotion::Dynamic);
        lid = Box("Lid", {0, 0.5f, 0}, {0.25f, 0.05f, 0.25f}, BodyMotion::Kinematic, crate);
        zone = Box("Zone", {0, 1, 0}, glm::vec3(2.0f), BodyMotion::Trigger);
        scene.environment.gravity = glm::vec3(0.0f);
        // The lid is placed relative to the crate, so its world transform has to be worked out
        // before the bodies are built. The physics pointer is then set before Start, so scripts
        // have a world to query from the beginning.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
    }
};

} // namespace

// The direction has length 2, yet the distance is expected as 5 - 1.55 = 3.45 and not half of
// that, so it is measured in world units whatever the length of the direction.
TEST(WorldQueries, SimpleRaysTakeTheNearestSolidHitOffTheIgnoredTree) {
    QueryLevel level;
    ASSERT_EQ(level.Run("h = raycast(vec3(0, 0, 5), vec3(0, 0, -2))"), "");
    EXPECT_EQ(level.Eval("h.entity"), "Entity(Lid)");
    // Script y is the negated engine z, so a zero there is printed as -0.000.
    EXPECT_EQ(level.Eval("h.point"), "vec3(0.000, -0.000, 1.550)");
    EXPECT_EQ(level.Eval("h.normal"), "vec3(0.000, -0.000, 1.000)");
    EXPECT_EQ(level.Eval("math.abs(h.distance - 3.45) < 1e-4"), "true");
    // The simple form leaves out the kind; a hit carries it once an options table is given.
    EXPECT_EQ(level.Eval("h.kind"), "nil");
    // The crate ignored: its lid too, so the floor.
    EXPECT_EQ(level.Eval("raycast(vec3(0, 0, 5), vec3(0, 0, -1), 100, find('Crate')).entity"), "Entity(Floor)");
    // A ray of length 2 from height 5 ends at 3, well above the lid at 1.55.
    EXPECT_EQ(level.Eval("raycast(vec3(0, 0, 5), vec3(0, 0, -1), 2)"), "nil");
    // The floor reaches 20 to each side, so a ray at x = 30 passes it.
    EXPECT_EQ(level.Eval("raycast(vec3(30, 0, 5), vec3(0, 0, -1))"), "nil");
    // A table in the distance's place is a bad distance: 100 and no options.
    EXPECT_EQ(level.Eval("raycast(vec3(0, 0, 5), vec3(0, 0, -1), {all = true}).entity"), "Entity(Lid)");
    // A missing direction or a plain table in place of a vec3 is an error, unlike a miss, which is
    // nil.
    EXPECT_NE(level.Run("raycast(vec3(0, 0, 5))"), "");
    EXPECT_NE(level.Run("raycast({0, 0, 5}, vec3(0, 0, -1))"), "");
}

TEST(WorldQueries, FilteredRaysKeepWhatTheMaskTheIgnoresAndTheTagsLetThrough) {
    QueryLevel level;
    // Passes nil as the distance so that the options land in the fourth argument, and appends what
    // to pick a field or an element of the result.
    const auto ray = [&](const std::string& options, const std::string& what) {
        return level.Eval("raycast(vec3(0, 0, 5), vec3(0, 0, -1), nil, " + options + ")" + what);
    };
    // With all set the result is a list from near to far: lid, crate, floor.
    EXPECT_EQ(ray("{all = true}", "[1].kind"), "kinematic");
    EXPECT_EQ(ray("{all = true}", "[2].kind"), "dynamic");
    EXPECT_EQ(ray("{all = true}", "[3].entity"), "Entity(Floor)");
    EXPECT_EQ(ray("{all = true}", "[4]"), "nil");  // the trigger zone is never a hit
    EXPECT_EQ(ray("{}", ".kind"), "kinematic");
    EXPECT_EQ(ray("{mask = {'static'}}", ".entity"), "Entity(Floor)");
    // The mask names kinds, and the lid is kinematic, so the ray goes through it to the crate
    // although the lid is the crate's child.
    EXPECT_EQ(ray("{mask = {'dynamic', 'static'}}", ".entity"), "Entity(Crate)");
    EXPECT_EQ(ray("{ignore = find('Crate')}", ".entity"), "Entity(Floor)");
    // Ignoring works downwards: the crate takes its lid with it, but the lid doesn't take the
    // crate. The number in the list is passed over without an error.
    EXPECT_EQ(ray("{ignore = {find('Lid'), 3}}", ".entity"), "Entity(Crate)");
    EXPECT_EQ(ray("{all = true, mask = {'trigger'}}", "[1]"), "nil");
    EXPECT_EQ(level.Eval("raycast(vec3(30, 0, 5), vec3(0, 0, -1), nil, {all = true})[1]"), "nil");
    // A miss with all set is an empty list, not nil, so scripts can take its length or index it
    // without a check.
    EXPECT_EQ(level.Eval("#raycast(vec3(30, 0, 5), vec3(0, 0, -1), nil, {all = true})"), "0");

    // Tags come from the scripts' own tags.has; an error there is no tag.
    ASSERT_EQ(level.Run("tags = {has = function(e, t) return t == 'lidded' and e.name == 'Lid' end}"), "");
    EXPECT_EQ(ray("{ignore_tags = {'lidded'}}", ".entity"), "Entity(Crate)");
    // A userdata without a length is no list (and no error).
    EXPECT_EQ(ray("{ignore_tags = find('Lid')}", ".entity"), "Entity(Lid)");
    ASSERT_EQ(level.Run("tags = {has = function() error('no tags') end}"), "");
    EXPECT_EQ(ray("{ignore_tags = {'lidded'}}", ".entity"), "Entity(Lid)");

    // A misspelt kind is reported and leaves the mask without it.
    EXPECT_EQ(ray("{mask = {'statc'}}", ""), "nil");
    ASSERT_FALSE(level.context.script_errors.empty());
    EXPECT_EQ(level.context.script_errors.back(),
              "raycast: unknown mask \"statc\" (static, dynamic, kinematic, hitbox, player, trigger)");
}

TEST(WorldQueries, SpheresListWhatTheyTouchWithItsKind) {
    QueryLevel level;
    // Stores the result in the Lua global o for listed to read. The ASSERT leaves only this
    // lambda, not the test around it.
    const auto kinds = [&](const std::string& call) {
        ASSERT_EQ(level.Run("o = " + call), "") << call;
    };
    // Turns o into "name:kind" words in sorted order, so the tests don't depend on the order in
    // which the overlaps are reported.
    const auto listed = [&]() {
        return level.Eval("(function() local t = {} for _, h in ipairs(o) do t[#t + 1] = h.entity.name .. ':' .. "
                          "h.kind end table.sort(t) return table.concat(t, ' ') end)()");
    };
    // The sphere sits at the crate's centre and reaches up to 1.3, short of the lid's underside at
    // 1.45. The zone around it is listed only once triggers are asked for.
    kinds("overlap_sphere(vec3(0, 0, 1), 0.3)");
    EXPECT_EQ(listed(), "Crate:dynamic");
    kinds("overlap_sphere(vec3(0, 0, 1), 0.3, {triggers = true})");
    EXPECT_EQ(listed(), "Crate:dynamic Zone:trigger");
    kinds("overlap_sphere(vec3(0, 0, 1), 0.3, {triggers = true, mask = {'trigger'}})");
    EXPECT_EQ(listed(), "Zone:trigger");
    // A radius of 0.6 reaches 1.6 and so touches the lid, but ignoring the crate drops its child
    // too. The floor is 1.0 below the centre and stays out of reach.
    kinds("overlap_sphere(vec3(0, 0, 1), 0.6, {ignore = find('Crate')})");
    EXPECT_EQ(listed(), "");
    kinds("overlap_sphere(vec3(0, 0, 1), 0)");
    EXPECT_EQ(listed(), "");
    EXPECT_NE(level.Run("overlap_sphere(vec3(0, 0, 1))"), "");
}

// The answer is the top of whatever solid stands there, not just the floor: 1.55 over the crate is
// the lid's top. The zone, whose top is at 3, doesn't count.
TEST(WorldQueries, TheGroundHeightIsWhatARayStraightDownMeets) {
    QueryLevel level;
    EXPECT_EQ(level.Eval("math.abs(terrain.height(10, 10)) < 1e-4"), "true");
    EXPECT_EQ(level.Eval("math.abs(terrain.height(0, 0) - 1.55) < 1e-4"), "true");
    EXPECT_EQ(level.Eval("terrain.height(100, 100)"), "nil");
    EXPECT_NE(level.Run("terrain.height(1)"), "");
    // Without a physics world the question has no answer, which is nil and not an error.
    Host bare;
    bare.Start();
    EXPECT_EQ(bare.Eval("terrain.height(0, 0)"), "nil");
}

TEST(WorldQueries, LookingAtAndGrabAnswerOnlyForLiveEntities) {
    QueryLevel level;
    EXPECT_EQ(level.Eval("looking_at()"), "nil");
    level.context.looked_at = level.crate;
    EXPECT_EQ(level.Eval("looking_at()"), "Entity(Crate)");
    ASSERT_EQ(level.Run("c = find('Crate')"), "");
    // Only a dynamic body is taken into the hand; drop lets it go.
    EXPECT_EQ(level.Eval("grab(find('Floor'))"), "false");
    EXPECT_TRUE(level.physics.held_entity == entt::null);
    EXPECT_EQ(level.Eval("grab(c)"), "true");
    EXPECT_EQ(level.physics.held_entity, level.crate);
    EXPECT_EQ(level.Run("drop()"), "");
    EXPECT_TRUE(level.physics.held_entity == entt::null);
    // Both context.looked_at and the Lua global c still hold the crate's old handle after this.
    // Each call has to check that the entity is alive before answering with it.
    level.scripts.DestroyEntity(level.crate);
    EXPECT_EQ(level.Eval("looking_at()"), "nil");
    EXPECT_EQ(level.Eval("grab(c)"), "false");
    // A nil argument is an error, while a gone entity is merely refused. drop with an empty hand
    // does nothing.
    EXPECT_NE(level.Run("grab(nil)"), "");
    EXPECT_EQ(level.Run("drop()"), "");
}

TEST(WorldQueries, ScenarioMarkersListWorldMarkersInScriptAxes) {
    Host host;
    Scene& scene = host.scene;
    Transform bench_at;
    bench_at.position = glm::vec3(1.0f, 0.5f, -2.0f);                    // script (1, 2, 0.5)
    bench_at.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));  // faces engine -X
    const entt::entity bench = scene.CreateEntity("Bench", bench_at);
    ScenarioPoint sit;
    sit.type = "sit";
    sit.radius = 0.8f;
    sit.capacity = 2;
    sit.enter = "sit_down";
    scene.registry.emplace<ScenarioPoint>(bench, sit);
    // Blender's +Z straight up as its facing: nothing on the ground plane.
    const entt::entity pole = scene.CreateEntity("Pole");
    // The pole isn't rotated, so its local +Z points up in script axes and has no ground part. The
    // forward then falls back to script +Y.
    ScenarioPoint lean;
    lean.type = "lean";
    lean.axis_z = true;
    scene.registry.emplace<ScenarioPoint>(pole, lean);
    // Neither of the next two is listed: the prefab is a template, and the bare entity is given
    // nothing here but its ScenarioPoint. That leaves the bench and the pole, hence n = 2.
    const entt::entity prefab = scene.CreateEntity("Prefab");
    scene.registry.emplace<ScenarioPoint>(prefab, sit);
    scene.registry.emplace<Template>(prefab);
    const entt::entity bare = scene.NewEntity();
    scene.registry.emplace<ScenarioPoint>(bare, sit);
    scene.UpdateWorldTransforms();
    host.Start();

    // Indexes the markers by name, so the checks don't rely on the order of the list.
    ASSERT_EQ(host.Run("m = {} for _, x in ipairs(scenario_markers()) do m[x.name] = x end n = #scenario_markers()"), "");
    EXPECT_EQ(host.Eval("n"), "2");
    EXPECT_EQ(host.Eval("m.Bench.type"), "sit");
    EXPECT_EQ(host.Eval("m.Bench.entity"), "Entity(Bench)");
    EXPECT_EQ(host.Eval("m.Bench.position"), "vec3(1.000, 2.000, 0.500)");
    EXPECT_EQ(host.Eval("m.Bench.forward"), "vec3(-1.000, 0.000, 0.000)");
    // 0.8f isn't exactly 0.8 once widened to a Lua number, so the comparison needs a tolerance.
    EXPECT_EQ(host.Eval("math.abs(m.Bench.radius - 0.8) < 1e-6"), "true");
    EXPECT_EQ(host.Eval("m.Bench.capacity"), "2");
    // loop, stay_min and to were not set on the bench, so these are the defaults. Lua prints the
    // last two with a decimal point because they arrive as floats.
    EXPECT_EQ(host.Eval("m.Bench.enter .. '|' .. m.Bench.loop .. '|' .. m.Bench.stay_min .. '|' .. m.Bench.to"),
              "sit_down||30.0|24.0");
    EXPECT_EQ(host.Eval("m.Pole.forward"), "vec3(0.000, 1.000, 0.000)");
}

// The first argument chooses the entity whose surface values are used, and the list is what gets
// weighed. In the second call the floor comes first in the list, yet the friction is the crate's
// 0.3.
TEST(WorldQueries, PiecesWeighTheirDynamicBodies) {
    QueryLevel level;
    level.scene.registry.get<PhysicsBody>(level.crate).friction = 0.3f;
    const PiecesPhysics fixed = level.impl().PiecesPhysicsOf(level.floor, {level.floor, level.lid});
    // Neither the static floor nor the kinematic lid adds mass, and with no dynamic body there is
    // no velocity to hand on.
    EXPECT_EQ(fixed.mass, 0.0f);
    EXPECT_EQ(fixed.friction, 0.6f);
    EXPECT_EQ(fixed.restitution, 0.1f);
    EXPECT_FALSE(fixed.has_velocity);
    const PiecesPhysics moving = level.impl().PiecesPhysicsOf(level.crate, {level.floor, level.crate, level.lid});
    EXPECT_TRUE(moving.has_velocity);
    EXPECT_EQ(moving.friction, 0.3f);
    // The crate's mass (1 unless set) as the physics world has it; the kinematic lid adds none.
    EXPECT_FLOAT_EQ(moving.mass, 1.0f);
}

// Without a steering part a car's lock is four times its steer angle, 35 * 4 = 140, and a
// motorbike's is the angle itself. With a part it is the angle times the ratio, 35 * 2 = 70.
TEST(WorldQueries, SteeringLockFollowsTheSteeringPart) {
    Vehicle car;
    car.steer = 35.0f;
    EXPECT_EQ(VehicleSteeringLock(car), 140.0f);
    Vehicle bike = car;
    bike.kind = kx::VehicleKind::Motorbike;
    EXPECT_EQ(VehicleSteeringLock(bike), 35.0f);
    // Any handle that isn't null will do, since the function gets the vehicle alone and no
    // registry to look the part up in.
    car.steering_part = entt::entity{3};
    car.steering_ratio = 2.0f;
    EXPECT_EQ(VehicleSteeringLock(car), 70.0f);
}
