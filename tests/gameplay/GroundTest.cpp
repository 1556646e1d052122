// The deformable ground's window: presses on snow and on plain ground, the rim, refilling, the
// ring following the camera, the block the renderers read, and deformable materials by name.
#include <algorithm>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "../scene/BoxEntity.h"
#include "gameplay/Ground.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {
namespace {

constexpr float kCell = Ground::kCellSize;

// A cell centre near a point, so a test reads one cell without doubt about its edges.
float CentreOf(float x) { return (std::floor(x / kCell) + 0.5f) * kCell; }

// Tests that hand over no physics world work on plain ground, where only a forced press leaves a
// mark. Those that need a material under the press call BuildSnow and pass the physics.
class GroundTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }

    // A 20 m floor with its top at y = 0 whose material is snow (depth 0.1 m, refill `refill`).
    void BuildSnow(float refill = 120.0f) {
        floor = test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {10, 0.5f, 10}, BodyMotion::Static);
        snow = std::make_shared<Material>();
        snow->name = "Snow";
        snow->deform = glm::vec4(0.1f, refill, float(kGroundSnow), 0.0f);
        scene.registry.get<MeshRenderer>(floor).parts[0].material = snow;
        // BuildLevel comes last, as the floor's body has to be made from finished world
        // transforms.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    void Step(float dt, PhysicsWorld* world) { ground.Update(scene, world, nullptr, nullptr, camera, dt); }
    // Presses along +z (yaw 0): length runs along z, width (0.1 m) along x, so the cell centre
    // 0.06 m aside lies at L = 1.2, on the rim.
    void PressAt(float x, float z, float depth, bool force, PhysicsWorld* world, float length = 0.3f) {
        // With force the press goes ahead even where no deformable ground is found; without it,
        // the ground under the point has to allow it.
        ground.Press(scene, world, {x, 0.0f, z}, 0.0f, length, 0.1f, depth, force);
    }

    Scene scene;
    PhysicsWorld physics;
    Ground ground;
    entt::entity floor = entt::null;
    std::shared_ptr<Material> snow;
    glm::vec3 camera{0.0f, 1.7f, 0.0f};
};

TEST_F(GroundTest, NothingIsPressedBeforeTheFirstUpdateOrWithDeformOff) {
    PressAt(0.1f, 0.1f, 0.05f, true, nullptr);
    EXPECT_EQ(ground.presses, 0);
    // Only this update places the window. The press above had no cells to go to and must not turn
    // up now.
    Step(0.016f, nullptr);
    EXPECT_EQ(ground.DepthAt(0.1f, 0.1f), 0.0f) << "the press before the window existed left nothing";
    ground.deform = false;
    PressAt(0.1f, 0.1f, 0.05f, true, nullptr);
    EXPECT_EQ(ground.presses, 0);
    EXPECT_EQ(ground.PressedCells(), 0);
}

TEST_F(GroundTest, AForcedPressOnPlainGroundKeepsItsDepthAndRimForever) {
    Step(0.016f, nullptr);
    const float x = CentreOf(0.5f), z = CentreOf(0.5f);
    PressAt(x, z, 0.06f, false, nullptr);
    EXPECT_EQ(ground.presses, 0) << "no deformable ground and no force: nothing";
    PressAt(x, z, 0.06f, true, nullptr);
    EXPECT_EQ(ground.presses, 1);
    EXPECT_NEAR(ground.DepthAt(x, z), 0.06f, 1e-4f);
    // A rim is kept in the same grid as a negative depth, so a lower number means higher ground.
    const float rim = ground.DepthAt(x + 0.06f, z);
    EXPECT_LT(rim, -0.01f);
    // 3000 steps of 0.1 s are 300 s, long enough for any slow filling to show against the small
    // tolerance and the exact check of the rim.
    for (int i = 0; i < 3000; ++i) Step(0.1f, nullptr);
    EXPECT_NEAR(ground.DepthAt(x, z), 0.06f, 1e-4f) << "a forced press on plain ground never fills in";
    EXPECT_EQ(ground.DepthAt(x + 0.06f, z), rim);
}

TEST_F(GroundTest, SnowCapsThePressAndAShallowerPressKeepsTheHollowButTakesItsRefill) {
    BuildSnow(120.0f);
    Step(0.016f, &physics);
    const float x = CentreOf(1.0f), z = CentreOf(1.0f);
    PressAt(x, z, 0.5f, false, &physics);
    EXPECT_NEAR(ground.DepthAt(x, z), 0.1f, 1e-4f) << "the material's depth caps the press";
    // The grid's arrays are indexed by slot, not by world position: CellOf turns metres into a
    // world cell and SlotOf finds that cell's place in the ring.
    const int k = Ground::SlotOf(Ground::CellOf(x), Ground::CellOf(z));
    EXPECT_EQ(ground.refill[k], 120.0f);
    // The material is shared with the floor, so the next press reads the new refill time without
    // the level being built again.
    snow->deform.y = 5.0f;
    // Depth and refill follow different rules: the depth keeps the larger of 0.1 and 0.02, while
    // the refill time is taken from the latest press.
    PressAt(x, z, 0.02f, false, &physics);
    EXPECT_NEAR(ground.DepthAt(x, z), 0.1f, 1e-4f) << "the deeper value stays";
    EXPECT_EQ(ground.refill[k], 5.0f) << "but the cell takes the new refill time";
}

TEST_F(GroundTest, ARimRisesOnlyOnCellsNotPressedInAndOnlyEverHigher) {
    Step(0.016f, nullptr);
    const float x = CentreOf(0.0f), z = CentreOf(0.0f);
    PressAt(x, z, 0.06f, true, nullptr);
    // A second hollow whose rim crosses the first one's floor leaves that floor as it was.
    const float before = ground.DepthAt(x, z);
    // The first centre now lies 0.06 m from the new one, at L = 1.2, right on the new rim. Raising
    // it there would fill in a hollow that is already pressed.
    PressAt(x + 0.06f, z, 0.06f, true, nullptr);
    EXPECT_EQ(ground.DepthAt(x, z), before);
    // A shallow press's rim over a deeper rim keeps the deeper (higher) one.
    const float aside = x - 0.06f;
    // The first press left its rim here. The assertion makes sure of it, as the comparison below
    // would prove nothing on flat ground.
    const float high = ground.DepthAt(aside, z);
    ASSERT_LT(high, 0.0f);
    PressAt(x, z, 0.01f, true, nullptr);
    EXPECT_EQ(ground.DepthAt(aside, z), high);
}

TEST_F(GroundTest, HollowsFillInStepByStepAndVanishBelowTheThreshold) {
    BuildSnow(1.2f);
    Step(0.016f, &physics);
    const float x = CentreOf(0.3f), z = CentreOf(0.3f);
    PressAt(x, z, 0.06f, false, &physics);
    const float pressed = ground.DepthAt(x, z);
    Step(0.05f, &physics);
    EXPECT_EQ(ground.DepthAt(x, z), pressed) << "the refill runs at most every 0.1 s";
    // The two steps of 0.05 s add up to 0.1 s and the refill then runs for all of it: 0.06 x
    // exp(-0.25) is about 0.047 m.
    Step(0.05f, &physics);
    EXPECT_NEAR(ground.DepthAt(x, z), pressed * std::exp(-3.0f * 0.1f / 1.2f), 1e-6f);
    // 0.06 m shrinks below 0.0004 m after 1.2 / 3 * ln(150) = 2.0 s.
    for (int i = 0; i < 18; ++i) Step(0.1f, &physics);
    EXPECT_GT(ground.DepthAt(x, z), 0.0004f);
    for (int i = 0; i < 3; ++i) Step(0.1f, &physics);
    EXPECT_EQ(ground.DepthAt(x, z), 0.0f);
    // The flag falls only when the rims have gone as well as the floor of the hollow.
    EXPECT_FALSE(ground.any_depth);
}

TEST_F(GroundTest, TheWindowFollowsTheCameraKeepingWhatStaysInsideIt) {
    struct Case {
        const char* what;
        float move;          // metres along x
        bool kept;
    } cases[] = {
        {"a small move keeps the hollow", 3.0f, true},
        {"255 cells take the hollow out of the window", 255 * kCell, false},
        {"256 cells flatten the window", 256 * kCell, false},
        {"a camera at 1e9 m flattens it without overflowing", 1e9f, false},
    };
    for (const Case& c : cases) {
        // Each case has a Ground of its own, so neither the window nor the hollow of the case
        // before is carried over.
        Ground g;
        g.Update(scene, nullptr, nullptr, nullptr, camera, 0.016f);
        const float x = CentreOf(0.5f), z = CentreOf(0.5f);
        g.Press(scene, nullptr, {x, 0, z}, 0.0f, 0.3f, 0.12f, 0.05f, true);
        // The window is 256 cells wide with the camera near its middle. A move of 255 cells still
        // shares one column with the old window, but at its edge, far from the hollow; a move of
        // 256 shares none.
        g.Update(scene, nullptr, nullptr, nullptr, camera + glm::vec3(c.move, 0, 0), 0.016f);
        EXPECT_EQ(g.DepthAt(x, z) > 0.04f, c.kept) << c.what;
        // DepthAt gives 0 outside the window whatever the ring holds, so the count is checked too:
        // it shows that the old cells were emptied and not merely put out of reach.
        EXPECT_EQ(g.PressedCells() > 0, c.kept) << c.what;
    }
    // Back from 1e9 m the ring starts clean and presses again.
    Ground g;
    g.Update(scene, nullptr, nullptr, nullptr, glm::vec3(1e9f, 0, 0), 0.016f);
    // The cell index is beyond 2^32 here, so a 32-bit cell number would overflow; the origin has
    // to stay 64-bit.
    EXPECT_GT(g.origin_x, int64_t(1) << 32);
    g.Update(scene, nullptr, nullptr, nullptr, camera, 0.016f);
    g.Press(scene, nullptr, {0.03f, 0, 0.03f}, 0.0f, 0.3f, 0.12f, 0.05f, true);
    EXPECT_GT(g.DepthAt(0.03f, 0.03f), 0.04f);
}

TEST_F(GroundTest, AMoveClearsOnlyTheColumnsThatChangedTheirWorldColumn) {
    Step(0.016f, nullptr);
    // Hollows near the window's low x edge and near its middle.
    const float edge = (float(ground.origin_x) + 2.5f) * kCell, middle = CentreOf(0.0f);
    PressAt(edge, middle, 0.05f, true, nullptr, 0.05f);
    PressAt(middle, middle, 0.05f, true, nullptr, 0.05f);
    camera.x += 10 * kCell;   // the ten lowest world columns leave the window
    Step(0.016f, nullptr);
    EXPECT_EQ(ground.DepthAt(edge, middle), 0.0f);
    EXPECT_GT(ground.DepthAt(middle, middle), 0.04f);
    // The slots the low columns had now hold the new high columns, empty.
    EXPECT_EQ(ground.DepthAt(edge + 256 * kCell, middle), 0.0f);
}

TEST_F(GroundTest, DepthOutsideTheWindowIsZero) {
    EXPECT_EQ(ground.DepthAt(0.0f, 0.0f), 0.0f);
    Step(0.016f, nullptr);
    PressAt(0.03f, 0.03f, 0.05f, true, nullptr);
    // A point 256 cells away falls on the same slot as the pressed cell, so DepthAt has to compare
    // the cell with the window and can't rely on the slot alone.
    EXPECT_EQ(ground.DepthAt(0.03f + 256 * kCell, 0.03f), 0.0f);
    EXPECT_EQ(ground.DepthAt(NAN, 0.03f), 0.0f);
}

TEST_F(GroundTest, TheBlockChangesOnlyWithTheGroundAndItsOnFlagFollowsDeform) {
    Step(0.016f, nullptr);
    const uint64_t placed = ground.GpuVersion();
    EXPECT_EQ(ground.Gpu()[4], 0.0f) << "nothing pressed or deformable yet";
    Step(0.016f, nullptr);
    // Readers can compare versions to see whether the block has to be read again, so an update
    // that changes nothing must not raise the number.
    EXPECT_EQ(ground.GpuVersion(), placed) << "an unchanged ground keeps its version";
    PressAt(0.03f, 0.03f, 0.05f, true, nullptr);
    Step(0.016f, nullptr);
    EXPECT_GT(ground.GpuVersion(), placed);
    const std::vector<float>& gpu = ground.Gpu();
    // The header comes first: the origin at 0, the cell size at 2, the cells along a side at 3 and
    // the on flag at 4.
    EXPECT_EQ(gpu[0], float(ground.origin_x));
    EXPECT_EQ(gpu[2], kCell);
    EXPECT_EQ(gpu[3], 256.0f);
    EXPECT_EQ(gpu[4], 1.0f);
    EXPECT_EQ(gpu[6], 1.0f);
    const int k = Ground::SlotOf(0, 0);
    // The depths follow the header in slot order, so a reader needs the same wrapping as SlotOf to
    // find a world cell.
    EXPECT_EQ(gpu[Ground::kHeaderFloats + k], ground.DepthAt(0.03f, 0.03f));
    ground.deform = false;
    // No cell has changed, so dirty is set to have the next update write the block again with the
    // new flag.
    ground.dirty = true;
    Step(0.016f, nullptr);
    EXPECT_EQ(ground.Gpu()[4], 0.0f) << "off with deform off, hollows or not";
}

TEST_F(GroundTest, TheBlocksDepthsFollowTheGridThroughPressesRefillsAndMoves) {
    BuildSnow(0.6f);
    const auto matches = [&] {
        // Compares the whole grid slot by slot, so a cell changed in one place but not copied to
        // the other is caught wherever it lies.
        return std::equal(ground.depth.begin(), ground.depth.end(), ground.Gpu().begin() + Ground::kHeaderFloats);
    };
    Step(0.016f, &physics);
    PressAt(0.3f, 0.3f, 0.05f, true, &physics);
    PressAt(-2.0f, 1.0f, 0.05f, true, nullptr);   // plain: never fills in
    Step(0.016f, &physics);
    EXPECT_TRUE(matches());
    // 0.5 s at a refill time of 0.6 s leaves exp(-2.5), about 8 %, of the snow's hollow, so the
    // block is checked while cells are still changing.
    for (int i = 0; i < 5; ++i) Step(0.1f, &physics);
    EXPECT_TRUE(matches()) << "after refilling";
    camera.x += 0.5f;
    Step(0.016f, &physics);
    EXPECT_TRUE(matches()) << "after a move";
    ground.deform = false;
    ground.dirty = true;
    Step(0.016f, &physics);
    // Dropped, because deform is off; the same press after switching it on is the one that counts.
    // dirty isn't set again, so that press alone has to bring the block up to date.
    PressAt(0.9f, 0.3f, 0.05f, true, nullptr);
    ground.deform = true;
    PressAt(0.9f, 0.3f, 0.05f, true, nullptr);
    Step(0.016f, &physics);
    EXPECT_TRUE(matches()) << "after the field was off";
    ground.Clear(scene);
    Step(0.016f, &physics);
    EXPECT_TRUE(matches()) << "after clearing";
}

TEST_F(GroundTest, NonFiniteNumbersDropThePress) {
    Step(0.016f, nullptr);
    const float nan = std::nanf("");
    // Each of the three calls has a single bad number, the yaw, the width and the depth in turn,
    // so none can hide behind another.
    ground.Press(scene, nullptr, {0.03f, 0, 0.03f}, nan, 0.3f, 0.12f, 0.05f, true);
    ground.Press(scene, nullptr, {0.03f, 0, 0.03f}, 0.0f, 0.3f, INFINITY, 0.05f, true);
    ground.Press(scene, nullptr, {0.03f, 0, 0.03f}, 0.0f, 0.3f, 0.12f, nan, true);
    EXPECT_EQ(ground.presses, 0);
    EXPECT_EQ(ground.PressedCells(), 0);
    EXPECT_EQ(ground.SetDeformable(scene, "Snow", nan, 1.0f, kGroundSnow), 0);
    EXPECT_TRUE(ground.deformable.empty());
}

TEST_F(GroundTest, DeformableByNameCountsRenderersAndDepthZeroMakesThemPlain) {
    BuildSnow();
    snow->deform = glm::vec4(0.0f);
    const entt::entity other = test::AddBoxEntity(scene, "Other", {30, 0, 0}, {1, 1, 1}, BodyMotion::Static);
    // This box uses the snow only in a further level of detail, not in its main parts, and still
    // counts as a renderer that has the material.
    scene.registry.get<MeshRenderer>(other).lods.push_back({{MeshPart{nullptr, snow}}, 0.2f});
    EXPECT_EQ(ground.SetDeformable(scene, "Snow", 0.08f, -3.0f, kGroundMud), 2) << "mesh renderers, not materials";
    // The refill time of -3 is raised to 0, while depth and kind are taken as given.
    EXPECT_EQ(snow->deform, glm::vec4(0.08f, 0.0f, float(kGroundMud), 0.0f));
    EXPECT_EQ(ground.SetDeformable(scene, "snow", 0.08f, 1.0f, kGroundMud), 0) << "names match exactly";
    EXPECT_EQ(ground.SetDeformable(scene, "Snow", 0.0f, 1.0f, kGroundMud), 2);
    // Every part goes back to 0. Snow is itself kind 0, so it is the depth that tells plain ground
    // from deformable, not the kind.
    EXPECT_EQ(snow->deform, glm::vec4(0.0f));
    // Depth 0 took the "Snow" entry off the list. The lower-case name matched no renderer but was
    // still written down, so it is the one left.
    ASSERT_EQ(ground.deformable.size(), 1u);
    EXPECT_EQ(ground.deformable[0].material, "snow");
    EXPECT_EQ(ground.rebuild_timer, 0.0f);
}

TEST_F(GroundTest, TheCastSeesThroughFarVersionsAndFindsTheMaterialUnderIt) {
    BuildSnow();
    // A far version's part: its own body, under a root that marks the far version.
    const entt::entity root = scene.CreateEntity("FarRoot", Transform{});
    scene.registry.emplace<StreamFar>(root, StreamFar{"cell_0_0"});
    // The part itself carries no StreamFar, only its parent does, so the cast has to look up
    // through the parents to know what it hit.
    test::AddBoxEntity(scene, "Far", {0, 1, 0}, {2, 0.004f, 2}, BodyMotion::Static, {.parent = root});
    scene.UpdateWorldTransforms();
    physics.BuildLevel(scene);
    // The ray runs from y = 3 to -2 and meets the thin plate at about 1 first. The cast must go on
    // past it to reach the floor at 0.
    const GroundHit hit = ground.CastDown(scene, &physics, {0, 3, 0}, 5.0f);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.entity, floor);
    EXPECT_NEAR(hit.point.y, 0.0f, 1e-3f);
    glm::vec3 point(0.0f);
    EXPECT_EQ(ground.MaterialUnder(scene, &physics, {0, 0.5f, 0}, 2.0f, &point), snow.get());
    EXPECT_NEAR(point.y, 0.0f, 1e-3f);
    EXPECT_EQ(ground.MaterialUnder(scene, nullptr, {0, 0.5f, 0}, 2.0f), nullptr);
    // From 1.5 down to 0.5 only the plate is in reach, so once it is skipped nothing is left to
    // hit.
    EXPECT_FALSE(ground.CastDown(scene, &physics, {0, 1.5f, 0}, 1.0f).hit) << "the far version's hit is skipped";
}

TEST_F(GroundTest, ResetForgetsTheLevelAndClearKeepsTheWindow) {
    Step(0.016f, nullptr);
    PressAt(0.03f, 0.03f, 0.05f, true, nullptr);
    ground.deformable.push_back({"Snow", 0.1f, 1.0f, kGroundSnow});
    const int64_t origin = ground.origin_x;
    // Clear empties the cells but leaves the window where it is, so a press could follow at once;
    // after Reset an update has to place the window first.
    ground.Clear(scene);
    EXPECT_EQ(ground.PressedCells(), 0);
    EXPECT_EQ(ground.origin_x, origin);
    EXPECT_EQ(ground.presses, 1);
    // Changed before Reset so that a return to the default would be noticed.
    ground.deform = false;
    ground.Reset();
    EXPECT_EQ(ground.origin_x, Ground::kOriginUnset);
    EXPECT_TRUE(ground.deformable.empty());
    EXPECT_FALSE(ground.deform) << "settings last the run";
    EXPECT_EQ(ground.presses, 1) << "so do the counters";
}

TEST(GroundKinds, NamesAndTheCaseSensitiveParser) {
    struct Case {
        const char* name;
        int32_t kind;
    } cases[] = {{"snow", 0}, {"mud", 1}, {"sand", 2}, {"dirt", 2}, {"dust", 2}, {"Snow", -7}, {"", -7}, {"gravel", -7}};
    // -7 is the fallback handed in, a number none of the names stands for, so getting it back
    // shows that the name was not recognised. "dirt" and "dust" are other words for sand.
    for (const Case& c : cases) EXPECT_EQ(ParseGroundKind(c.name, -7), c.kind) << c.name;
    EXPECT_STREQ(GroundKindName(kGroundMud), "mud");
    // 3 is the first number past the three named kinds, so a caller has to be ready for a null
    // name.
    EXPECT_EQ(GroundKindName(3), nullptr);
}

} // namespace
} // namespace kx
