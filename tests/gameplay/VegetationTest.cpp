// Vegetation bending: the push grid that follows the focus, the stamps of movers, crowd figures
// and script pushes, the springs back to rest, the wakes, the GPU block and the material rules.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <map>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gameplay/Crowds.h"
#include "gameplay/Vegetation.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"

using namespace kx;

namespace {

// Crowds whose one group's figures stand where the test puts them.
struct FixedCrowds : Crowds {
    // Read at each call of Agents, so a test sets the positions before the update that should see
    // them; left empty, the crowd stamps nothing.
    std::vector<glm::vec3> figures;
    // Agents ignores its group index, so a second group would hand out the same figures again.
    FixedCrowds() { groups.resize(1); }
    std::vector<glm::vec3> Agents(int) const override { return figures; }
};

struct VegetationTest : ::testing::Test {
    Scene scene;
    FixedCrowds crowds;
    Vegetation veg;

    // The flag is global, so it is set before each test and doesn't depend on what ran earlier.
    void SetUp() override { GlRendererActive = false; }

    // A loose dynamic body (radius 0.5, the body setting) at `at`.
    entt::entity Body(const glm::vec3& at) {
        const entt::entity e = scene.CreateEntity("Body");
        scene.registry.emplace_or_replace<PhysicsBody>(e).motion = BodyMotion::Dynamic;
        Place(e, at);
        return e;
    }
    // Writes the world matrix directly, without a Transform. Two calls with an update between them
    // give a body its speed: 0.5 m in a step of 0.1 s is 5 m/s.
    void Place(entt::entity e, const glm::vec3& at) {
        scene.registry.get_or_emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    }
    // Each entity gets a material of its own, so a rule that changes one can't show up in another.
    // The part has no mesh, as the rules need only the name and the motion.
    entt::entity MeshWith(const std::string& material, glm::vec4 motion) {
        const entt::entity e = scene.CreateEntity(material);
        auto m = std::make_shared<Material>();
        m->name = material;
        m->motion = motion;
        MeshRenderer r;
        r.parts.push_back({nullptr, m});
        scene.registry.emplace_or_replace<MeshRenderer>(e, r);
        return e;
    }
    glm::vec4 Motion(entt::entity e) { return scene.registry.get<MeshRenderer>(e).parts[0].material->motion; }
};

} // namespace

TEST_F(VegetationTest, AStandingBodyPushesOutwardAndAlongXAtItsCentre) {
    Body({0.25f, 0.0f, 0.25f});   // a cell centre
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_EQ(veg.bodies, 1);
    // At the very centre there is no outward direction to normalise, so the push falls back to +X.
    // The vector's second component is world z.
    const glm::vec2 centre = veg.PushAt(0.25f, 0.25f);
    EXPECT_NEAR(centre.x, 1.0f, 1e-5f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-5f);
    // Neighbouring cell centres with the direction from the body to each: (-0.25, 0.75) lies
    // (-0.5, 0.5) away, which normalises to (-0.7071, 0.7071).
    const struct {
        glm::vec2 at, direction;
    } cases[] = {{{0.75f, 0.25f}, {1, 0}}, {{0.25f, -0.25f}, {0, -1}}, {{-0.25f, 0.75f}, {-0.7071f, 0.7071f}}};
    for (const auto& c : cases) {
        const glm::vec2 p = veg.PushAt(c.at.x, c.at.y);
        // Checked first because normalising a zero push would give NaN.
        ASSERT_GT(glm::length(p), 0.1f);
        EXPECT_NEAR(glm::normalize(p).x, c.direction.x, 1e-3f);
        EXPECT_NEAR(glm::normalize(p).y, c.direction.y, 1e-3f);
    }
    EXPECT_EQ(veg.PushAt(5.0f, 5.0f), glm::vec2(0.0f)) << "beyond the reach r + 0.6";
    EXPECT_EQ(veg.gpu[1].x, 1.0f) << "trampling shows";
    // The corner cell on both axes, the cell size and the cells a side: 128 cells of 0.5 m make a
    // 64 m window, from -32 to 32 m round the focus.
    EXPECT_EQ(veg.gpu[0], glm::vec4(-64, -64, 0.5f, 128));
}

TEST_F(VegetationTest, ATeleportStampsStillAndLeavesNoWake) {
    const entt::entity e = Body({0.0f, 0.0f, 0.0f});
    // Speed comes from the place at the previous update, so this one records where the body
    // starts; without it the jump would be a first sighting and not a teleport.
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    Place(e, {10.0f, 0.0f, 0.0f});   // 100 m/s
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_TRUE(veg.trails.empty());
    Place(e, {10.5f, 0.0f, 0.0f});   // 5 m/s: a wake
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_EQ(veg.trails.size(), 1u);
    EXPECT_EQ(veg.wake_points, 1);
}

TEST_F(VegetationTest, MoversAndFiguresWithinRange) {
    // The range of 40 m from the focus includes its end: 40 is stamped and 40.01 is not.
    const struct {
        float distance;
        int stamped;
    } cases[] = {{40.0f, 1}, {40.01f, 0}, {3.0f, 1}};
    for (const auto& c : cases) {
        Scene s;
        Vegetation v;
        const entt::entity e = s.CreateEntity("Body");
        s.registry.emplace_or_replace<PhysicsBody>(e).motion = BodyMotion::Dynamic;
        s.registry.get_or_emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(c.distance, 0, 0));
        FixedCrowds none;
        v.Update(s, none, glm::vec3(0.0f), 0.1f);
        EXPECT_EQ(v.bodies, c.stamped) << c.distance;
    }
    crowds.figures = {{1.0f, 0.0f, 1.0f}, {60.0f, 0.0f, 0.0f}};
    veg.AddPush({-2.0f, 0.0f, 0.0f}, 1.0f, glm::vec3(0.0f), 1.0f);
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_EQ(veg.bodies, 2) << "one figure in range and the script's push";
    EXPECT_GT(glm::length(veg.PushAt(1.75f, 1.25f)), 0.3f);
    EXPECT_GT(glm::length(veg.PushAt(-1.25f, 0.25f)), 0.5f);
    // The point is the shared corner of the cells centred on 0.75 and 1.25 along both axes. The
    // figure stands right on it, so their pushes mirror each other and cancel.
    EXPECT_EQ(veg.PushAt(1.0f, 1.0f), glm::vec2(0.0f)) << "between four cells pushed apart";
    EXPECT_TRUE(veg.pushes.empty()) << "a push lasts one update";
}

TEST_F(VegetationTest, AWeakerPushNeverReplacesAStrongerOneButAnOppositeOneBlends) {
    // Stamp is called without Update here, so the grid has to be laid round the focus first.
    veg.MoveGrid(glm::vec3(0.0f));
    veg.Stamp({0.25f, 0.0f, 0.25f}, glm::vec3(0.0f), 1.0f, 1.0f);
    const glm::vec2 strong = veg.PushAt(0.75f, 0.25f);
    veg.Stamp({0.25f, 0.0f, 0.25f}, glm::vec3(0.0f), 1.0f, 0.3f);
    EXPECT_EQ(veg.PushAt(0.75f, 0.25f), strong) << "weaker, the same way";
    // This centre lies on the other side of the sampled cell: 0.75 is 0.5 m to its left, so the
    // new push points along -X against the stored +X. That turns the cell round even at a strength
    // of 0.3.
    veg.Stamp({1.25f, 0.0f, 0.25f}, glm::vec3(0.0f), 1.0f, 0.3f);
    const glm::vec2 after = veg.PushAt(0.75f, 0.25f);
    EXPECT_LT(after.x, 0.0f) << "pushed from the other side it points back, blend 1";
}

TEST_F(VegetationTest, AMovingBodyStretchesItsFootprintAheadAndPushesAside) {
    veg.MoveGrid(glm::vec3(0.0f));
    veg.Stamp({0.0f, 0.0f, 0.0f}, glm::vec3(6.0f, 0.0f, 0.0f), 0.5f, 1.0f);
    // The two samples mirror each other across the centre, so a difference in length can come only
    // from the motion. Both lie at z 0.25, off the path, so that the sideways push has a sign to
    // check.
    const glm::vec2 ahead = veg.PushAt(0.75f, 0.25f), behind = veg.PushAt(-0.75f, 0.25f);
    EXPECT_GT(glm::length(ahead), glm::length(behind)) << "the footprint reaches further ahead";
    EXPECT_GT(ahead.y, 0.0f) << "the bow wave pushes the cells ahead aside";
    // Holds just when the push is no longer than 1, within the tolerance.
    EXPECT_NEAR(glm::length(ahead), std::min(1.0f, glm::length(ahead)), 1e-6f);
}

TEST_F(VegetationTest, SpringsReturnTheCellsToRest) {
    const BendSpring a = Vegetation::SpringFor(1.2f, 0.35f, 0.1f), b = Vegetation::SpringFor(1.2f, 0.35f, 1.0f);
    EXPECT_NEAR(a.omega, 3.8333f, 1e-3f);
    // Zeta is 1 - 0.35 here. The same difference for 2.0 would be -1, and a spring without
    // positive damping never settles, so the value is held at 0.15.
    EXPECT_FLOAT_EQ(a.zeta, 0.65f);
    EXPECT_EQ(a.steps, 1);
    // A step of a whole second is split into 8 parts of 0.125 s, while 0.1 s is taken in one.
    EXPECT_EQ(b.steps, 8);
    EXPECT_FLOAT_EQ(Vegetation::SpringFor(0.0f, 2.0f, 0.1f).zeta, 0.15f);

    // Bent, then 3 s without a push: back below 0.02 and, given time, at rest with the cells
    // zeroed once on the GPU.
    Body({0.25f, 0.0f, 0.25f});
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    // The body goes but the bend stays in the grid, so from here on only the springs act.
    scene.registry.clear();
    for (int i = 0; i < 30; ++i) veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_LT(glm::length(veg.PushAt(0.75f, 0.25f)), 0.02f);
    // The limit of 100 updates makes a grid that never settles fail the next check instead of
    // hanging the test.
    for (int i = 0; i < 100 && veg.active; ++i) veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_FALSE(veg.active);
    EXPECT_EQ(veg.bent_cells, 0);
    EXPECT_EQ(veg.gpu[1].x, 0.0f);
    // Two cells share one vector after the two header vectors, hence slot / 2. Cell (1, 0) was
    // bent, so zeros here show that the rest state was written out and not just the flag lowered.
    EXPECT_EQ(veg.gpu[2 + veg.SlotOf(1, 0) / 2], glm::vec4(0.0f));
    const uint64_t version = veg.version;
    veg.Update(scene, crowds, glm::vec3(0.0f), 0.1f);
    EXPECT_EQ(veg.version, version) << "nothing changed: no refill";
}

TEST_F(VegetationTest, TheGridFollowsTheFocusClearingOnlyWhatLeaves) {
    veg.MoveGrid(glm::vec3(0.0f));
    veg.Stamp({0.25f, 0.0f, 0.25f}, glm::vec3(0.0f), 0.5f, 1.0f);
    // Cell -62, two cells inside the window's edge at -64, so the short move below drops it.
    veg.Stamp({-31.0f, 0.0f, 0.25f}, glm::vec3(0.0f), 0.5f, 1.0f);
    const glm::vec2 kept = veg.PushAt(0.75f, 0.25f);
    ASSERT_GT(glm::length(kept), 0.1f);
    ASSERT_GT(glm::length(veg.PushAt(-30.75f, 0.25f)), 0.1f);
    // The corner goes from -64 to -60 and the window now starts at -30 m. The bend at 0.75 m must
    // stay exactly as it was, since the cells are kept in place and not resampled.
    veg.MoveGrid(glm::vec3(2.0f, 0.0f, 0.0f));   // 4 cells along +x
    EXPECT_EQ(veg.corner_x, -60);
    EXPECT_EQ(veg.PushAt(0.75f, 0.25f), kept);
    EXPECT_EQ(veg.PushAt(-30.75f, 0.25f), glm::vec2(0.0f)) << "left the window";
    // Slots are reused round the 128 cells of a row: the one that held cell -62 now stands for
    // cell 66, at 33 m. Left uncleared, the old bend would turn up there.
    EXPECT_EQ(veg.push_grid[veg.SlotOf(-62, 0)], glm::vec2(0.0f)) << "its slot holds a new world column";

    // From 2 to 66 m is 128 cells, the whole width, so no cell of the old window is in the new
    // one.
    veg.MoveGrid(glm::vec3(66.0f, 0.0f, 0.0f));   // 64 m: everything
    EXPECT_FALSE(veg.active);
    for (const glm::vec2& p : veg.push_grid) ASSERT_EQ(p, glm::vec2(0.0f));
}

TEST_F(VegetationTest, AtMostTwoTrailsAtLeastTwoMetresApart) {
    veg.MoveGrid(glm::vec3(0.0f));
    // Gives a fresh Vegetation one wake update with the candidates in the order listed and returns
    // the x of each point written. The entity handles are made up, since no scene is involved.
    const auto run = [&](std::vector<glm::vec3> at) {
        Vegetation v;
        v.MoveGrid(glm::vec3(0.0f));
        std::vector<WakeCandidate> c;
        for (size_t i = 0; i < at.size(); ++i) c.push_back({entt::entity(i + 1), at[i], glm::vec3(5, 0, 0), 0.5f});
        v.UpdateWakes(c, glm::vec3(0.0f), 0.1f);
        std::vector<float> xs;
        // Each wake point takes two vectors from kWakeBase on, with its position's x first.
        for (int k = 0; k < v.wake_points; ++k) xs.push_back(v.gpu[Vegetation::kWakeBase + 2 * k].x);
        return xs;
    };
    EXPECT_EQ(run({{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}), (std::vector<float>{0, 5})) << "a third trail";
    // A candidate refused for standing within 2 m of a chosen one uses up no place, so the third
    // still gets a trail.
    EXPECT_EQ(run({{0, 0, 0}, {1.5f, 0, 0}, {10, 0, 0}}), (std::vector<float>{0, 10})) << "one within 2 m";
    EXPECT_EQ(run({{40, 0, 0}}), (std::vector<float>{40})) << "exactly at range";
    EXPECT_TRUE(run({{40.5f, 0, 0}}).empty());

    // A trail takes a point every 0.1 s, keeps 10 and forgets them after 1.05 s.
    Vegetation v;
    // The stated 6 m/s agrees with the 0.6 m moved at each update below.
    std::vector<WakeCandidate> c = {{entt::entity(1), glm::vec3(0), glm::vec3(6, 0, 0), 0.5f}};
    for (int i = 0; i < 15; ++i) {
        c[0].position.x = 0.6f * i;
        // Slightly over 0.1 s, so that rounding can't leave an update just short of the interval
        // and without a point. The 15 points then overrun the 10 that are kept.
        v.UpdateWakes(c, glm::vec3(0.0f), 0.1001f);
    }
    EXPECT_EQ(v.trails.begin()->second.count, 10);
    // The newest point comes first: the last position, 0.6 * 14 = 8.4 m. Its w is 2 + 0.5 + 1.5 =
    // 4, from the radius 0.5 and the speed 6.
    const glm::vec4 newest = v.gpu[Vegetation::kWakeBase];
    EXPECT_NEAR(newest.x, 0.6f * 14, 1e-4f);
    EXPECT_NEAR(newest.w, 2.0f + 0.5f + 0.25f * 6.0f, 1e-5f);
    EXPECT_NEAR(v.gpu[Vegetation::kWakeBase + 1].z, (6.0f - 2.1f) * 0.125f, 1e-5f);
    c.clear();
    // Without candidates the points only age: 12 updates make 1.2 s, past the 1.05 s limit, and
    // the trail goes with its last point.
    for (int i = 0; i < 12; ++i) v.UpdateWakes(c, glm::vec3(0.0f), 0.1001f);
    EXPECT_TRUE(v.trails.empty());
    EXPECT_EQ(v.wake_points, 0);
}

TEST_F(VegetationTest, RulesMatchNamesAndSetTheMotion) {
    // In the motion vector x is the kind, 5 for trampled and 2 for swaying, and y is the sway.
    const entt::entity grass = MeshWith("Meadow_GRASS", glm::vec4(5, 0.4f, 1, 0));
    const entt::entity bare = MeshWith("GrassLand", glm::vec4(5, 0, 1, 0));
    const entt::entity rock = MeshWith("rock", glm::vec4(0));
    const entt::entity bush = MeshWith("bush", glm::vec4(2, 0.3f, 2, 0.5f));
    const entt::entity river = MeshWith("grass_river", glm::vec4(MotionRiver, 1, 1, 1.5f));
    EXPECT_EQ(veg.SetBendable(scene, "GRASS", false, -1, 1, 0), 2) << "any mix of case; the river's own motion stays";
    // An off rule turns trampled back into swaying where the material has a sway of its own;
    // GrassLand has none, so its whole motion becomes zero.
    EXPECT_EQ(Motion(grass), glm::vec4(2, 0.4f, 1, 0));
    EXPECT_EQ(Motion(bare), glm::vec4(0));
    EXPECT_EQ(Motion(river), glm::vec4(MotionRiver, 1, 1, 1.5f));
    EXPECT_TRUE(veg.rules.empty()) << "an off rule doesn't stay";

    // Nothing matches, yet an on rule is kept, as the count of rules at the end shows.
    EXPECT_EQ(veg.SetBendable(scene, "a rule longer than any name", true, -1, 1, 0), 0);
    EXPECT_EQ(veg.SetBendable(scene, "bush", true, -1, 1, 0), 1);
    EXPECT_EQ(Motion(bush), glm::vec4(5, 0.3f, 2, 0.5f)) << "a negative sway keeps the material's own";
    EXPECT_EQ(veg.SetBendable(scene, "rock", true, -1, 1, 0), 1);
    EXPECT_EQ(Motion(rock), glm::vec4(5, 0, 1, 0));
    EXPECT_EQ(veg.bendable_meshes, 2);
    // The second rule for the same name replaces the first. Its sway of 0.6 is taken as given,
    // while 0.1 is raised to 0.2 and -1 to 0.
    EXPECT_EQ(veg.SetBendable(scene, "rock", true, 0.6f, 0.1f, -1), 1);
    EXPECT_EQ(Motion(rock), glm::vec4(5, 0.6f, 0.2f, 0));

    // Sway rules leave the trampled alone; a sway of 0 switches the wind off.
    EXPECT_EQ(veg.SetSway(scene, "", 0.0f, 1, 1), 4) << "an empty name matches every material but the river";
    EXPECT_EQ(Motion(grass), glm::vec4(0)) << "swaying, not trampled: wind off";
    // The sway rule counts the trampled bush among its matches but leaves its motion alone.
    EXPECT_EQ(Motion(bush), glm::vec4(5, 0.3f, 2, 0.5f));
    EXPECT_EQ(veg.rules.size(), 4u) << "the long name's, the bush's, the rock's and the sway rule";
}

TEST_F(VegetationTest, MoverKindsAndWhatIsDropped) {
    const entt::entity body = Body({0, 0, 0});
    const entt::entity part = Body({0, 1, 0});
    // The part would qualify by itself; it is dropped because the body above it is listed already,
    // and two stamps would press the same spot.
    scene.registry.emplace_or_replace<Parent>(part).parent = body;
    const entt::entity kept = Body({3, 0, 0});
    scene.registry.emplace_or_replace<Template>(kept);
    const entt::entity horse = scene.CreateEntity("Horse");
    scene.registry.emplace_or_replace<Vehicle>(horse).kind = kx::VehicleKind::Horse;
    const entt::entity car = scene.CreateEntity("Car");
    scene.registry.emplace_or_replace<Vehicle>(car).kind = kx::VehicleKind::Car;
    const entt::entity bike = scene.CreateEntity("Bike");
    scene.registry.emplace_or_replace<Vehicle>(bike).kind = kx::VehicleKind::Motorbike;
    // Called directly, so that the list can be checked without a focus, a range or any stamps.
    veg.RefreshMovers(scene);
    std::map<entt::entity, float> radius;
    for (const VegetationMover& m : veg.movers) radius[m.entity] = m.radius;
    EXPECT_EQ(radius.size(), 4u) << "the template and the listed body's part are dropped";
    EXPECT_FLOAT_EQ(radius[body], 0.5f);
    EXPECT_FLOAT_EQ(radius[horse], 0.95f);
    EXPECT_FLOAT_EQ(radius[car], 1.6f);
    EXPECT_FLOAT_EQ(radius[bike], 1.5f * 0.45f);

    // The bounds radius: the mesh box turned and scaled, its horizontal reach times 0.8.
    const entt::entity big = scene.CreateEntity("Crate");
    std::vector<Vertex> v(2);
    v[0].position = glm::vec3(-3, 0, -4);
    v[1].position = glm::vec3(3, 1, 4);
    MeshRenderer r;
    r.parts.push_back({std::make_shared<Mesh>(v, std::vector<uint32_t>{}), nullptr});
    scene.registry.emplace_or_replace<MeshRenderer>(big, r);
    scene.registry.get_or_emplace<WorldTransform>(big).world = glm::scale(glm::mat4(1.0f), glm::vec3(0.5f));
    // The box reaches 3 m along x and 4 m along z, so its corner is 5 m out; the scale of 0.5
    // makes that 2.5 m and the factor 0.8 gives 2 m.
    EXPECT_NEAR(Vegetation::BoundsRadius(scene, big), 2.5f * 0.8f, 1e-5f);
    scene.registry.emplace_or_replace<PhysicsBody>(big).motion = BodyMotion::Dynamic;
    // Without the scale the same box gives 5 * 0.8 = 4 m, enough to meet the upper limit.
    scene.registry.get<WorldTransform>(big).world = glm::mat4(1.0f);
    veg.RefreshMovers(scene);
    for (const VegetationMover& m : veg.movers)
        if (m.entity == big) {
            EXPECT_FLOAT_EQ(m.radius, 3.0f) << "bounds radius 4 is held to 3";
        }
}

TEST_F(VegetationTest, ScriptPushesAreClampedAndNonFiniteOnesDropped) {
    const float nan = std::nanf("");
    // A radius of 0 is raised to 0.05 and an amount of 3 is lowered to 1, so this push is kept.
    veg.AddPush({0, 0, 0}, 0.0f, glm::vec3(0), 3.0f);
    // One NaN in the position, the radius or the velocity drops the whole push, which leaves 1 of
    // the 4.
    veg.AddPush({nan, 0, 0}, 1.0f, glm::vec3(0), 1.0f);
    veg.AddPush({0, 0, 0}, nan, glm::vec3(0), 1.0f);
    veg.AddPush({0, 0, 0}, 1.0f, glm::vec3(nan, 0, 0), 1.0f);
    ASSERT_EQ(veg.pushes.size(), 1u);
    EXPECT_EQ(veg.pushes[0].radius, 0.05f);
    EXPECT_EQ(veg.pushes[0].amount, 1.0f);
    EXPECT_EQ(veg.PushAt(0, 0), glm::vec2(0.0f)) << "no grid yet";
}
