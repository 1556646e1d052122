// The navigation mesh follows the streamed cells: a cell's floor becomes walkable when the cell
// is built and stops being walkable when it is removed.
#include "../scene/StreamingCells.h"
#include "../scene/BoxEntity.h"

#include "gameplay/Navigation.h"

namespace {

// Builds each cell with a 64 m floor under its root, as a cell file with its ground would.
struct FloorHost : streamtest::SceneCellHost {
    using SceneCellHost::SceneCellHost;
    entt::entity SpawnPreparedModel(const std::shared_ptr<kx::PreparedGltf>& model, const std::string& name,
                                    bool cellRoot) override {
        const entt::entity root = SceneCellHost::SpawnPreparedModel(model, name, cellRoot);
        const float i = name == "Cell cell_1_0" ? 1.0f : 0.0f;
        kx::test::BoxBody under;
        under.parent = root;
        kx::test::AddBoxEntity(scene, name + " floor", {i * 64.0f + 32.0f, -0.1f, -32.0f}, {32.0f, 0.1f, 32.0f},
                               kx::BodyMotion::Static, under);
        return root;
    }
};

class StreamedNavigation : public streamtest::StreamingWorld {
protected:
    bool Walkable(const glm::vec3& from, const glm::vec3& to) {
        const std::vector<glm::vec3> path = nav.FindPath(from, to);
        return !path.empty() && glm::length(path.back() - to) < 0.5f;
    }
    // Rebuilds the areas the streaming changed over the loaded cells.
    void RebuildChanged() {
        scene.UpdateWorldTransforms();
        const kx::NavAreaFilter loaded = [this](const glm::vec3& min, const glm::vec3& max) {
            return streaming.CellAt(min, max).found;
        };
        for (const kx::StreamingArea& area : streaming.TakeNavmeshAreas())
            nav.RebuildArea(scene, area.min, area.max, loaded);
    }
    void StepWithFloors(const glm::vec3& point) {
        WaitForLoads();
        streamtest::Advance(0.1);
        streaming.Update(scene, floors, {point});
    }
    kx::Navigation nav;
    FloorHost floors{scene};
};

TEST_F(StreamedNavigation, AStreamedCellsFloorBecomesWalkable) {
    AddGridCell(0, 0);
    AddGridCell(1, 0);
    streaming.Start(scene, glm::vec3(-1000, 0, -32));
    ASSERT_EQ(streaming.LoadedCount(), 0);
    // A start-up floor far away, so the level has a mesh to build at all.
    kx::test::AddBoxEntity(scene, "Yard", {-500.0f, -0.1f, -32.0f}, {5.0f, 0.1f, 5.0f}, kx::BodyMotion::Static);
    glm::vec3 lo, hi;
    ASSERT_TRUE(streaming.Bounds(lo, hi));
    lo.x = -510.0f;
    scene.UpdateWorldTransforms();
    ::testing::internal::CaptureStderr();
    nav.Build(scene, &lo, &hi, [this](const glm::vec3& min, const glm::vec3& max) {
        return streaming.CellAt(min, max).found;
    });
    ::testing::internal::GetCapturedStderr();
    const glm::vec3 a(10, 0, -10), b(50, 0, -50), c(100, 0, -30);
    EXPECT_FALSE(Walkable(a, b));

    streamtest::Advance(0.1);
    streaming.Update(scene, floors, {a});   // standing over cell_0_0: built at once
    ASSERT_EQ(streaming.LoadedCells(), std::vector<size_t>{0});
    RebuildChanged();
    EXPECT_TRUE(Walkable(a, b));
    EXPECT_FALSE(Walkable(a, c));   // cell_1_0 is still away

    StepWithFloors(c);              // cell_1_0 is built under the new point; 0_0 stays in range
    ASSERT_EQ(streaming.LoadedCount(), 2);
    RebuildChanged();
    EXPECT_TRUE(Walkable(glm::vec3(80, 0, -30), c));
    EXPECT_TRUE(Walkable(a, c));

    StepWithFloors(glm::vec3(1000, 0, -32));   // one cell removed an update
    StepWithFloors(glm::vec3(1000, 0, -32));
    ASSERT_EQ(streaming.LoadedCount(), 0);
    RebuildChanged();
    EXPECT_FALSE(Walkable(a, b));
}

} // namespace
