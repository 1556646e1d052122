// World streaming: cell boxes and distances, the loads around the start and per update, the
// removal of what belongs to a cell, and the queries.
#include "StreamingCells.h"

#include <algorithm>

namespace {

using streamtest::StreamingWorld;

// Drives the streamer the way a level does: cells are listed in the scene's environment, Start
// loads around one point, and updates with moved points load and remove cells. The fixture holds
// the streamer, scene and host that the steps of a test share, and time comes from a replaceable
// clock, so distances and delays are exact. Results are read from the streamer's counts and from
// the registry; counting entities by name finds leftovers even after the streamer has dropped its
// handle.
size_t AliveNamed(kx::Scene& scene, const std::string& name) {
    size_t n = 0;
    for (entt::entity e : scene.registry.view<kx::NameComponent>())
        if (scene.registry.get<kx::NameComponent>(e).name == name) ++n;
    return n;
}

TEST_F(StreamingWorld, ALevelWithoutCellsStreamsNothing) {
    ::testing::internal::CaptureStderr();
    streaming.Start(scene, glm::vec3(0.0f));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    glm::vec3 lo, hi;
    // With no cells there is no box to give, so the result is false and lo and hi must not be
    // read.
    EXPECT_FALSE(streaming.Bounds(lo, hi));
    EXPECT_FALSE(streaming.Update(scene, host, {glm::vec3(0.0f)}));
    EXPECT_TRUE(streaming.TakeNavmeshAreas().empty());
}

TEST_F(StreamingWorld, GridBoxesFollowTheStemPattern) {
    AddGridCell(2, 1, 0.0f, false);
    kx::StreamCell odd;
    odd.file = (dir / "plaza.gltf").string();
    odd.bounds_min = glm::vec3(-5, -1, -7);
    odd.bounds_max = glm::vec3(3, 4, 2);
    scene.environment.stream_cells.push_back(odd);
    // The start is far out of range of both cells, so their boxes have to be known without loading
    // them.
    streaming.Start(scene, glm::vec3(1e6f));
    ASSERT_EQ(streaming.cells.size(), 2u);
    // Cells are 64 wide, and rows run towards negative z: column 2 spans x from 128 to 192, row 1
    // spans z from -128 to -64.
    EXPECT_EQ(streaming.cells[0].grid_min, glm::vec3(128, 0, -128));
    EXPECT_EQ(streaming.cells[0].grid_max, glm::vec3(192, 10, -64));
    // The stem "plaza" holds no column and row, so the box comes from the bounds given with the
    // cell.
    EXPECT_EQ(streaming.cells[1].grid_min, odd.bounds_min);
    EXPECT_EQ(streaming.cells[1].grid_max, odd.bounds_max);
    EXPECT_EQ(streaming.cells[1].name, "Cell plaza");
    glm::vec3 lo, hi;
    ASSERT_TRUE(streaming.Bounds(lo, hi));
    // The union is taken per axis: the lowest x and y come from plaza, the lowest z from the grid
    // cell.
    EXPECT_EQ(lo, glm::vec3(-5, -1, -128));
    EXPECT_EQ(hi, glm::vec3(192, 10, 2));
}

TEST_F(StreamingWorld, LightmapOffsetsCountFromTheLowestCell) {
    scene.environment.cell_min_x = 3;
    scene.environment.cell_min_z = -2;
    AddGridCell(3, -2, 0.0f, false).lightmap = "a.hdr";
    AddGridCell(5, 1, 0.0f, false).lightmap = "b.hdr";
    AddGridCell(4, 0, 0.0f, false);
    // The offset is 2 * (column - lowest column) + 2 and 2 * (row - lowest row). Cell (5, 1) gives
    // 2 * 2 + 2 = 6 and 2 * 3 = 6. The third cell would get (4, 4), but has no lightmap and so
    // gets zero.
    struct Case { size_t cell; glm::vec2 offset; } cases[] = {{0, {2, 0}}, {1, {6, 6}}, {2, {0, 0}}};
    for (const Case& c : cases) EXPECT_EQ(kx::CellLightmapOffset(scene, c.cell), c.offset) << c.cell;
}

// One cell at the origin's east; the point walks along x from its edge.
TEST_F(StreamingWorld, CellsLoadAndUnloadAtTheirDistances) {
    // A cell loads at one distance and goes only beyond a larger one, so a point wavering near the
    // edge doesn't load and drop it over and over. With a load distance of 40 it comes in at 40,
    // is still there at 44 and is gone at 44.5. A load distance of 0 selects the defaults.
    struct Case { const char* what; float load; float inAt, stayAt, goneAt; } cases[] = {
        {"own load 40", 40.0f, 40.0f, 44.0f, 44.5f},
        {"the defaults", 0.0f, 150.0f, 182.0f, 182.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases run in one fixture, and a cell left from the first would spoil the counts of
        // the second.
        streaming.Reset();
        scene.Clear();
        scene.environment.stream_cells.clear();
        AddGridCell(0, 0, c.load);
        // The middle of the cell's east face, so what is added to x is exactly the distance to the
        // box.
        const glm::vec3 edge(64.0f, 0.0f, -32.0f);
        streaming.Start(scene, edge + glm::vec3(c.inAt + 0.5f, 0, 0));
        EXPECT_EQ(streaming.LoadedCount(), 0);
        streaming.Start(scene, edge + glm::vec3(c.inAt, 0, 0));
        ASSERT_EQ(streaming.LoadedCount(), 1);
        EXPECT_FALSE(Step({edge + glm::vec3(c.stayAt, 0, 0)}));
        EXPECT_EQ(streaming.LoadedCount(), 1);
        // Drops the areas reported so far, so that the one counted below comes from the removal.
        streaming.TakeNavmeshAreas();
        EXPECT_TRUE(Step({edge + glm::vec3(c.goneAt, 0, 0)}));
        EXPECT_EQ(streaming.LoadedCount(), 0);
        EXPECT_EQ(AliveNamed(scene, "Cell cell_0_0"), 0u);
        const std::vector<kx::StreamingArea> areas = streaming.TakeNavmeshAreas();
        ASSERT_EQ(areas.size(), 1u);
        EXPECT_EQ(areas[0].min, glm::vec3(0, 0, -64));
        EXPECT_EQ(areas[0].max, glm::vec3(64, 10, 0));
    }
}

TEST_F(StreamingWorld, TwoLoadsFlyAtOnceAndOneCellIsBuiltAnUpdate) {
    for (int i = 0; i < 3; ++i) AddGridCell(i, 0);
    // From near the three cells are 10, 74 and 138 away, all within the default 150, so only the
    // limit on loads in flight holds the third back.
    const glm::vec3 far(-1000.0f, 0.0f, -32.0f), near(-10.0f, 0.0f, -32.0f);
    streaming.Start(scene, far);
    ASSERT_EQ(streaming.LoadedCount(), 0);
    streaming.Update(scene, host, {near});
    EXPECT_EQ(streaming.PendingCount(), 2);
    int loaded = 0;
    // The cap on updates makes a stalled load fail the test instead of hanging it.
    for (int update = 0; update < 8 && loaded < 3; ++update) {
        Step({near});
        const int now = streaming.LoadedCount();
        EXPECT_LE(now - loaded, 1) << "update " << update;
        EXPECT_LE(streaming.PendingCount(), 2);
        loaded = now;
    }
    EXPECT_EQ(loaded, 3);
    EXPECT_EQ(streaming.LoadedCells(), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(host.spawns, 3);
}

// Each reading of this clock is 0.3 s after the last: a start building slow cells.
int64_t SlowCellsClock() { return streamtest::gNow += 300'000'000; }

// The start builds the cells around the start point nearest first while its time lasts; the
// others are awaited, built by the updates one an update, and counted until they are in.
TEST_F(StreamingWorld, TheStartBuildsWhatItsTimeAllowsAndTheUpdatesTheRest) {
    // With cells 8 wide, the twelfth begins at x = 88, 98 from the start point and in range;
    // column 40 begins at x = 320, 330 away.
    scene.environment.stream_cell = 8.0f;
    for (int i = 0; i < 12; ++i) AddGridCell(i, 0);
    AddGridCell(40, 0);  // out of range of the start
    streaming.clock = &SlowCellsClock;
    std::vector<size_t> told;
    streaming.start_progress = [&](size_t built, size_t wanted) {
        told.push_back(built);
        EXPECT_EQ(wanted, 12u);
    };
    ::testing::internal::CaptureStderr();
    streaming.Start(scene, glm::vec3(-10.0f, 0.0f, -4.0f));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const int32_t built = streaming.LoadedCount();
    // How many get built depends on how often the clock is read per cell, so only the limits are
    // checked.
    EXPECT_GT(built, 0);
    EXPECT_LT(built, 12);
    EXPECT_EQ(told.size(), static_cast<size_t>(built));
    EXPECT_EQ(streaming.StartCellsWanted(), 12);
    EXPECT_EQ(streaming.StartCellsLeft(), 12 - built);
    // The nearest ones (the lowest columns here) are the ones built.
    for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(streaming.cells[k].root != entt::null, k < built) << k;
    EXPECT_NE(err.find("cells around the start built in"), std::string::npos) << err;
    EXPECT_NE(err.find("World streaming: 13 cells, " + std::to_string(built) + " loaded around the start"),
              std::string::npos)
        << err;
    streaming.clock = &streamtest::TestClock;
    for (int update = 0; update < 40 && streaming.StartCellsLeft() > 0; ++update) {
        const int32_t before = streaming.LoadedCount();
        Step({glm::vec3(-10.0f, 0.0f, -4.0f)});
        EXPECT_LE(streaming.LoadedCount() - before, 1);
    }
    EXPECT_EQ(streaming.StartCellsLeft(), 0);
    EXPECT_EQ(streaming.LoadedCount(), 12);
    // Walking away from awaited cells stops the count too.
    streaming.clock = &SlowCellsClock;
    streaming.Start(scene, glm::vec3(-10.0f, 0.0f, -4.0f));
    ASSERT_GT(streaming.StartCellsLeft(), 0);
    streaming.clock = &streamtest::TestClock;
    // The count must drop cells that are no longer wanted, or a caller waiting for zero would wait
    // for cells that never come.
    Step({glm::vec3(-5000.0f, 0.0f, -4.0f)});
    EXPECT_EQ(streaming.StartCellsLeft(), 0);
}

TEST_F(StreamingWorld, PointsOverUnloadedCellsGetThemBuiltInTheSameUpdate) {
    AddGridCell(0, 0);
    AddGridCell(5, 0);
    AddAuthoredFar("cell_0_0");
    streaming.Start(scene, glm::vec3(-1000.0f, 0, 0));
    ASSERT_EQ(streaming.LoadedCount(), 0);
    // The points lie inside the two boxes, x from 0 to 64 and from 320 to 384. A cell under a
    // point is not held to one build an update, so both are in after a single call.
    streaming.Update(scene, host, {glm::vec3(10, 0, -10), glm::vec3(330, 0, -10)});
    EXPECT_EQ(streaming.LoadedCount(), 2);
    EXPECT_EQ(streaming.cells[0].fade, 1.0f);  // no crossfade under the player's feet
    EXPECT_EQ(streaming.PendingCount(), 0);
}

TEST_F(StreamingWorld, ABrokenCellIsTriedAgainWithABackOff) {
    AddGridCell(0, 0);
    AddGridCell(3, 0, 0.0f, false);
    WriteFile("cell_3_0.gltf", "not a glTF file");
    // Both are within the default 150: cell_0_0 ends at x = 64 and cell_3_0 begins at x = 192.
    const glm::vec3 at(100.0f, 0.0f, -32.0f);  // 36 m from both
    ::testing::internal::CaptureStderr();
    streaming.Start(scene, at);
    int attempts = 0;
    for (int update = 0; update < 40; ++update) Step({at}, 0.1);  // 4 s: the attempts at 0 and 2 s
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Inside this loop "at" is an offset in the log and hides the point of the same name.
    // Searching on from at + 1 counts each message once.
    for (size_t at = log.find("could not load"); at != std::string::npos; at = log.find("could not load", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 2) << log;
    // Standing over the broken cell doesn't hurry its next attempt (due at about 6 s).
    ::testing::internal::CaptureStderr();
    // x = 220 is inside the broken cell, where a readable one would be built at once. These ten
    // steps end at 5 s, before the next attempt.
    for (int update = 0; update < 10; ++update) Step({glm::vec3(220.0f, 0.0f, -32.0f)}, 0.1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("could not load"), std::string::npos);
    EXPECT_NE(log.find("cell_3_0.gltf"), std::string::npos);
    EXPECT_EQ(streaming.LoadedCount(), 1);
}

TEST_F(StreamingWorld, RemovingACellTakesItsMembersAndLeavesWhatLeftIt) {
    AddGridCell(0, 0);
    streaming.Start(scene, glm::vec3(10, 0, -10));
    ASSERT_EQ(streaming.LoadedCount(), 1);
    const entt::entity root = streaming.cells[0].root;
    const entt::entity mesh = scene.FindEntity("Mesh cell_0_0");
    ASSERT_NE(mesh, entt::null);
    // A piece thrown off the cell still belongs to it; a piece a script hung elsewhere doesn't.
    const entt::entity thrown = scene.CreateEntity("Thrown");
    scene.registry.emplace<kx::Parent>(thrown, kx::Parent{mesh});
    // Unparent takes the piece out of the tree under the cell's root, so from here only its
    // CellMember ties it to the cell.
    scene.Unparent(thrown);
    ASSERT_TRUE(scene.registry.all_of<kx::CellMember>(thrown));
    const entt::entity keeper = scene.CreateEntity("Keeper");
    const entt::entity moved = scene.CreateEntity("Moved");
    // Moved has neither a CellMember nor a cell above it, so the removal must pass it by.
    scene.registry.emplace<kx::Parent>(moved, kx::Parent{keeper});
    EXPECT_TRUE(Step({glm::vec3(1000, 0, -10)}));
    for (entt::entity e : {root, mesh, thrown}) EXPECT_FALSE(scene.registry.valid(e));
    EXPECT_TRUE(scene.registry.valid(keeper));
    EXPECT_TRUE(scene.registry.valid(moved));
}

// A host without a running level removes nothing itself; the cell goes all the same.
TEST_F(StreamingWorld, ACellGoesEvenWhenTheHostRemovesNothing) {
    struct IdleHost : streamtest::SceneCellHost {
        using SceneCellHost::SceneCellHost;
        // Doing nothing here leaves the entities alive unless the streamer destroys what remains
        // after asking the host.
        void DestroyEntity(entt::entity) override {}
    } idle{scene};
    AddGridCell(0, 0);
    streaming.Start(scene, glm::vec3(10, 0, -10));
    const entt::entity mesh = scene.FindEntity("Mesh cell_0_0");
    ASSERT_NE(mesh, entt::null);
    streamtest::Advance(0.1);
    // Update is called directly to hand it this host in place of the fixture's.
    EXPECT_TRUE(streaming.Update(scene, idle, {glm::vec3(1000, 0, -10)}));
    EXPECT_FALSE(scene.registry.valid(mesh));
    EXPECT_EQ(AliveNamed(scene, "Cell cell_0_0"), 0u);
}

TEST_F(StreamingWorld, CellAtOverlapsLoadedGridBoxesStrictly) {
    AddGridCell(0, 0, 20.0f);
    AddGridCell(1, 0, 20.0f);
    // The first cell is 10 away and the second 74, so with load distances of 20 only the first
    // comes in.
    streaming.Start(scene, glm::vec3(-10, 0, -32));
    ASSERT_EQ(streaming.LoadedCells(), std::vector<size_t>{0});
    struct Case { glm::vec3 min, max; bool found; } cases[] = {
        {{10, -100, -20}, {20, 100, -10}, true},
        {{64, 0, -20}, {70, 0, -10}, false},    // touches the edge only
        {{63.9f, 0, -20}, {70, 0, -10}, true},
        {{70, 0, -20}, {80, 0, -10}, false},    // the unloaded cell
        {{10, 0, 0}, {20, 0, 5}, false},
    };
    // Strictness applies to x and z. The third query is flat at y = 0, where it merely touches the
    // box's floor, and is still found.
    for (const Case& c : cases) EXPECT_EQ(streaming.CellAt(c.min, c.max).found, c.found) << c.min.x << " " << c.min.z;
    EXPECT_EQ(streaming.CellAt(cases[0].min, cases[0].max).root, streaming.cells[0].root);
}

} // namespace
