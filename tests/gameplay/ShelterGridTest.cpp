// The sky exposure grid over a small physics level: open ground and points under a roof, the
// rays' budget and order, a moving window keeping what it still covers, and static bodies (but
// not dynamic ones) emptying it when they change.
#include <gtest/gtest.h>

#include "../scene/BoxEntity.h"
#include "gameplay/ShelterGrid.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace kx {
namespace {

class ShelterGridTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }

    // A floor with its top at y = 0 and a roof 4 m up (its top at 4.2 m) over x, z in -3..3.
    void BuildLevel() {
        test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {40, 0.5f, 40}, BodyMotion::Static);
        roof = test::AddBoxEntity(scene, "Roof", {0, 4, 0}, {3, 0.2f, 3}, BodyMotion::Static);
        crate = test::AddBoxEntity(scene, "Crate", {8, 0.5f, 8}, {0.5f, 0.5f, 0.5f}, BodyMotion::Dynamic);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    // Frames until the window round the camera is known (16 of 256 rays fill it).
    void Fill(const glm::vec3& camera, int frames = 16) {
        for (int i = 0; i < frames; ++i) grid.Update(&physics, camera);
    }

    Scene scene;
    PhysicsWorld physics;
    ShelterGrid grid;
    entt::entity roof = entt::null, crate = entt::null;
};

TEST_F(ShelterGridTest, WithoutPhysicsEveryPointIsOpen) {
    grid.Update(nullptr, glm::vec3(0.0f));
    EXPECT_EQ(grid.RaysThisFrame(), 0);
    EXPECT_EQ(grid.CountCells(), 0);
    EXPECT_EQ(grid.Exposure(glm::vec3(0.0f, -50.0f, 0.0f)), 1.0f);
}

TEST_F(ShelterGridTest, ThePointsUnderTheRoofAreShelteredAndTheOpenGroundIsNot) {
    BuildLevel();
    grid.Update(&physics, glm::vec3(0.0f, 1.7f, 0.0f));
    EXPECT_EQ(grid.RaysThisFrame(), ShelterGrid::kRaysPerFrame);
    EXPECT_EQ(grid.CountCells(), ShelterGrid::kRaysPerFrame) << "nearest first: the middle is known after one frame";
    EXPECT_EQ(grid.Exposure(glm::vec3(0.4f, 1.0f, 0.4f)), 0.0f) << "3 m under the roof, known at once";
    Fill(glm::vec3(0.0f, 1.7f, 0.0f), 15);
    EXPECT_EQ(grid.CountCells(), ShelterGrid::kCells);
    grid.Update(&physics, glm::vec3(0.0f, 1.7f, 0.0f));
    EXPECT_EQ(grid.RaysThisFrame(), 0) << "a known window casts nothing";

    struct Case {
        glm::vec3 point;
        float exposure;
    };
    // Column centres, so no blend with a neighbour: the roof's top is at 4.2 m.
    for (const Case& c : {Case{{0.375f, 1.2f, 0.375f}, 0.0f}, Case{{0.375f, 3.85f, 0.375f}, 0.5f},
                          Case{{0.375f, 4.1f, 0.375f}, 1.0f}, Case{{0.375f, 5.0f, 0.375f}, 1.0f},
                          Case{{10.125f, 0.0f, 10.125f}, 1.0f}, Case{{10.125f, -0.05f, 10.125f}, 1.0f},
                          Case{{10.125f, -1.0f, 10.125f}, 0.0f}, Case{{200.0f, -10.0f, 0.0f}, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y << ", " << c.point.z);
        EXPECT_NEAR(grid.Exposure(c.point), c.exposure, 1e-4f);
    }
}

TEST_F(ShelterGridTest, AMovedWindowCastsOnlyItsNewColumns) {
    BuildLevel();
    Fill(glm::vec3(0.0f, 1.7f, 0.0f));
    ASSERT_EQ(grid.CountCells(), ShelterGrid::kCells);
    grid.Update(&physics, glm::vec3(ShelterGrid::kCellSize, 1.7f, 0.0f));   // one column along x
    EXPECT_EQ(grid.RaysThisFrame(), ShelterGrid::kSide) << "only the new column";
    EXPECT_EQ(grid.CountCells(), ShelterGrid::kCells);
    grid.Update(&physics, glm::vec3(ShelterGrid::kCellSize, 1.7f, ShelterGrid::kCellSize));   // and a row along z
    EXPECT_EQ(grid.RaysThisFrame(), ShelterGrid::kSide);
}

TEST_F(ShelterGridTest, StaticBodiesThatChangeEmptyTheGridAndDynamicOnesDoNot) {
    BuildLevel();
    const glm::vec3 camera(0.0f, 1.7f, 0.0f);
    Fill(camera);
    physics.Teleport(crate, glm::vec3(6, 0.5f, 6), glm::quat(1, 0, 0, 0));
    grid.Update(&physics, camera);
    EXPECT_EQ(grid.RaysThisFrame(), 0) << "a crate moving changes no height";

    physics.Teleport(roof, glm::vec3(10, 4, 10), glm::quat(1, 0, 0, 0));
    grid.Update(&physics, camera);
    EXPECT_EQ(grid.RaysThisFrame(), ShelterGrid::kRaysPerFrame) << "the roof moved: every column again";
    Fill(camera, 15);
    EXPECT_EQ(grid.Exposure(glm::vec3(0.375f, 1.2f, 0.375f)), 1.0f) << "the roof is gone from here";
    EXPECT_EQ(grid.Exposure(glm::vec3(10.125f, 1.2f, 10.125f)), 0.0f) << "and covers its new place";
}

TEST(ShelterScanOrder, GoesOutFromTheMiddleAndHoldsEveryOffsetOnce) {
    const auto& order = ShelterScanOrder();
    EXPECT_EQ(&order, &ShelterScanOrder()) << "made once";
    // The four middle offsets come first, in the order of the rows and then the columns.
    EXPECT_EQ(order[0], glm::ivec2(31, 31));
    EXPECT_EQ(order[1], glm::ivec2(32, 31));
    EXPECT_EQ(order[2], glm::ivec2(31, 32));
    EXPECT_EQ(order[3], glm::ivec2(32, 32));
    std::array<int, ShelterGrid::kCells> seen{};
    for (const glm::ivec2& o : order) ++seen[static_cast<size_t>(o.y * ShelterGrid::kSide + o.x)];
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ(ShelterGrid::SlotIndex(-1, -1), ShelterGrid::kCells - 1) << "the non-negative remainder";
}

} // namespace
} // namespace kx
