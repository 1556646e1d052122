// The navigation mesh follows the streamed cells: a cell's floor becomes walkable when the cell
// is built and stops being walkable when it is removed; a wider streaming distance brings cells
// whose tiles are rebuilt on tasks and swapped in at later frames, as the frame does it.
#include <chrono>
#include <string>
#include <thread>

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
    // What the frame does with the streaming's changed areas: their tiles rebuilt on tasks.
    void QueueChanged() {
        scene.UpdateWorldTransforms();
        const kx::NavAreaFilter loaded = [this](const glm::vec3& min, const glm::vec3& max) {
            return streaming.CellAt(min, max).found;
        };
        for (const kx::StreamingArea& area : streaming.TakeNavmeshAreas())
            nav.RebuildAreaAsync(scene, area.min, area.max, loaded);
    }
    // Builds the mesh over the streamed bounds, with a far start-up floor so there is one at all;
    // the build's log.
    std::string BuildOverCells() {
        kx::test::AddBoxEntity(scene, "Yard", {-500.0f, -0.1f, -32.0f}, {5.0f, 0.1f, 5.0f}, kx::BodyMotion::Static);
        glm::vec3 lo, hi;
        EXPECT_TRUE(streaming.Bounds(lo, hi));
        lo.x = -510.0f;
        scene.UpdateWorldTransforms();
        ::testing::internal::CaptureStderr();
        nav.Build(scene, &lo, &hi, [this](const glm::vec3& min, const glm::vec3& max) {
            return streaming.CellAt(min, max).found;
        });
        return ::testing::internal::GetCapturedStderr();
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
    BuildOverCells();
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

TEST_F(StreamedNavigation, AWiderDistanceBringsCellsWhoseTilesComeOnTasks) {
    AddGridCell(0, 0);
    AddGridCell(1, 0);
    streaming.distance = 20.0f;   // what streaming_settings{distance = 20} sets
    streaming.unload_distance = streaming.distance + streaming.cell_size * 0.5f;
    streaming.Start(scene, glm::vec3(-1000, 0, -32));
    const std::string log = BuildOverCells();
    EXPECT_NE(log.find(" (streaming: rebuilt cell by cell)"), std::string::npos) << log;
    const glm::vec3 a(10, 0, -10), c(100, 0, -30);
    StepWithFloors(a);
    ASSERT_EQ(streaming.LoadedCells(), std::vector<size_t>{0}) << "cell_1_0 is 54 m away";
    QueueChanged();
    nav.FinishRebuilds(scene, true);
    ASSERT_FALSE(Walkable(a, c));

    streaming.distance = 150.0f;
    streaming.unload_distance = streaming.distance + streaming.cell_size * 0.5f;
    StepWithFloors(a);
    ASSERT_EQ(streaming.LoadedCount(), 2) << "the wider distance reaches cell_1_0";
    QueueChanged();
    EXPECT_GT(nav.RebuildsInFlight(), 0) << "the new cell's tiles are rebuilt on tasks";
    EXPECT_FALSE(Walkable(a, c)) << "nothing is swapped in before a later frame takes it";
    int frames = 0;
    while (nav.RebuildsInFlight() > 0 && frames < 10000) {
        nav.FinishRebuilds(scene, false);   // a frame's swap: only the finished tasks
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++frames;
    }
    ASSERT_EQ(nav.RebuildsInFlight(), 0) << "the tasks finished";
    EXPECT_TRUE(Walkable(a, c)) << "find_path reaches into the new cell";
}

} // namespace
