// Per-cell baked lighting: the pool's size, the lightmaps and probe grids it accepts, the table
// the shaders read, and the pool doubling as more cells arrive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gameplay/CellLighting.h"
#include "scene/WorldSettings.h"

namespace {

namespace fs = std::filesystem;

class CellLights : public ::testing::Test {
protected:
    // The running test's name is part of the path, so tests of this fixture don't overwrite or
    // delete one another's files.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kx_cell_light_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
        w.stream_cell = 10.0f;
        w.stream_distance = 1.0f;   // a pool of ceil(1.35^2 pi) = 6, at most the lit cells
    }
    void TearDown() override { fs::remove_all(dir); }

    // A binary PPM of one grey.
    std::string Picture(const std::string& name, int width, int height) {
        const fs::path p = dir / name;
        std::ofstream out(p, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        // Three bytes a pixel, each 128. The sizes are widened before multiplying so the byte
        // count is computed in size_t.
        out << std::string(size_t(width) * size_t(height) * 3, char(128));
        return p.string();
    }
    // A version 1 probe grid of the given dims and origin.
    std::string Probes(const std::string& name, glm::ivec3 dims, glm::vec3 origin, float spacing = 2.0f) {
        // The layout is four letters, the version, three integer dims, three origin floats, the
        // spacing, then 27 floats a probe. Dims of 2, 2, 2 give 8 * 27 = 216 floats, or 864 bytes.
        const fs::path p = dir / name;
        std::ofstream out(p, std::ios::binary);
        const uint32_t version = 1;
        out.write("KXLP", 4);
        out.write(reinterpret_cast<const char*>(&version), 4);
        // The dims and origin go out as raw memory, 12 bytes apiece, which relies on the glm
        // vectors being three packed 4-byte values.
        out.write(reinterpret_cast<const char*>(&dims), 12);
        out.write(reinterpret_cast<const char*>(&origin), 12);
        out.write(reinterpret_cast<const char*>(&spacing), 4);
        const std::vector<float> c(size_t(dims.x * dims.y * dims.z) * 27, 0.5f);
        out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size() * 4));
        return p.string();
    }
    // The probe origin at cell (i, j)'s corner.
    glm::vec3 Corner(int i, int j) const { return glm::vec3(i * w.stream_cell, -3.0f, -(j + 1) * w.stream_cell); }

    // The reference points into the vector, and the next AddCell may move its storage. Callers use
    // it in the same statement and reach the cell later through back().
    kx::StreamCell& AddCell(int i, int j) {
        kx::StreamCell c;
        c.file = "cell_" + std::to_string(i) + "_" + std::to_string(j) + ".glb";
        c.cell_x = i;
        c.cell_z = j;
        w.stream_cells.push_back(c);
        return w.stream_cells.back();
    }
    // The grid starts at cell 0, 0, so a cell's column is also its place in the lookup table of a
    // one-row level.
    void Grid(int across, int down) {
        w.cell_min_x = w.cell_min_z = 0;
        w.cell_count_x = across;
        w.cell_count_z = down;
    }
    // What the function prints to stderr is returned as text, so a test can check a warning or the
    // absence of one.
    std::string Logged(const std::function<void()>& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    fs::path dir;
    kx::WorldSettings w;
    kx::CellLighting lighting;
};

TEST(CellLightingPool, SizedByTheLoadCircle) {
    // The expected counts follow x = distance / cell + 1.25 and ceil(pi * x * x). For 150 and 64,
    // x is 3.59375 and the area 40.6, so 41 slots. Fewer lit cells lower the count, but with none
    // lit it is still 1.
    struct Case { float cell, distance; size_t lit, slots; } cases[] = {
        {64, 150, 1000, 41},   // x = 3.59375
        {64, 150, 7, 7},
        {64, 150, 0, 1},
        {10, 1, 100, 6},       // x = 1.35
    };
    for (const Case& c : cases) EXPECT_EQ(kx::CellLightingSlotCount(c.cell, c.distance, c.lit), c.slots) << c.lit;
}

TEST_F(CellLights, ALevelWithoutLitCellsStaysOff) {
    // This cell names neither a lightmap nor a probe file, so nothing in the level counts as lit.
    AddCell(0, 0);
    Grid(1, 1);
    const int32_t before = lighting.generation;
    lighting.Start(w);
    EXPECT_FALSE(lighting.enabled);
    // The generation rises even when lighting stays off, so a holder of an older generation can
    // tell that the level changed.
    EXPECT_EQ(lighting.generation, before + 1);
    lighting.Update(w, {0}, 1);
    EXPECT_EQ(lighting.UsedSlots(), 0);
    EXPECT_TRUE(lighting.TakeChangedSlots().empty());
    EXPECT_EQ(lighting.ProbeGridAt(glm::vec3(5, 0, -5)), nullptr);
}

TEST_F(CellLights, CellsGetSlotsAndTheTableFollows) {
    Grid(2, 1);
    AddCell(0, 0).lightmap = Picture("a.ppm", 4, 4);
    w.stream_cells.back().probes = Probes("a.kxlp", {2, 2, 2}, Corner(0, 0));
    AddCell(1, 0).probes = Probes("b.kxlp", {2, 2, 2}, Corner(1, 0));
    // The circle would allow 6 slots, but two lit cells need no more than 2.
    lighting.Start(w);
    ASSERT_TRUE(lighting.enabled);
    ASSERT_EQ(lighting.slots.size(), 2u);
    // Slots are handed out in the order of the list: cell 1 comes first and gets slot 0, cell 0
    // gets slot 1.
    lighting.Update(w, {1, 0}, 8);
    EXPECT_EQ(lighting.slots[0].cell, 1);
    EXPECT_EQ(lighting.slots[1].cell, 0);
    // The table has two numbers a cell, the lightmap's slot and then the probes' slot, with -1 for
    // none. Cell 0 has both in slot 1; cell 1 has no lightmap and its probes in slot 0.
    EXPECT_EQ(lighting.table, (std::vector<float>{1, 1, -1, 0}));
    EXPECT_EQ(lighting.lightmap_size, 4);
    EXPECT_EQ(lighting.slots[1].lightmap.size(), 4u * 4 * 4);
    EXPECT_NEAR(lighting.slots[1].lightmap[0], std::pow(128.0f / 255.0f, 2.2f), 0.01f);   // an 8-bit picture read linear
    // World z runs negative as cell_z grows, so z = -5 is row 0, and x = 15 falls in column 1. At
    // x = 25 the column would be 2, past the two of the grid.
    EXPECT_EQ(lighting.ProbeGridAt(glm::vec3(15, 0, -5)), &lighting.slots[0].probes);
    EXPECT_EQ(lighting.ProbeGridAt(glm::vec3(25, 0, -5)), nullptr);   // outside the grid
    // Taking the list also empties it, so a change is reported once.
    EXPECT_EQ(lighting.TakeChangedSlots(), (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(lighting.TakeChangedSlots().empty());

    // Cell 0 keeps slot 1 while slot 0 becomes free: cells that stay are not moved, and the
    // cleared slot alone is reported as changed.
    lighting.Update(w, {0}, 1);   // cell 1 leaves
    EXPECT_EQ(lighting.slots[0].cell, -1);
    EXPECT_EQ(lighting.table, (std::vector<float>{1, 1, -1, -1}));
    EXPECT_EQ(lighting.ProbeGridAt(glm::vec3(15, 0, -5)), nullptr);
    EXPECT_EQ(lighting.UsedSlots(), 1);
    EXPECT_EQ(lighting.TakeChangedSlots(), std::vector<int32_t>{0});
}

TEST_F(CellLights, FilesThatDontFitAreRefused) {
    Grid(4, 1);
    // The first cell loaded fixes the common sizes, 8 pixels square and 2 by 2 by 2 probes, that
    // the later files are measured against. It has to be loaded before the cases run.
    AddCell(0, 0).lightmap = Picture("first.ppm", 8, 8);
    w.stream_cells.back().probes = Probes("first.kxlp", {2, 2, 2}, Corner(0, 0));
    struct Case { const char* what; std::string lightmap, probes; const char* warning; bool pixels, probesKept; };
    const Case cases[] = {
        {"a wide lightmap", Picture("wide.ppm", 16, 8), Probes("p1.kxlp", {2, 2, 2}, Corner(1, 0)),
         "wide.ppm is 16x8, the other cells' 8 square (bake them all again)", false, true},
        {"another size", Picture("big.ppm", 16, 16), "", "big.ppm is 16x16, the other cells' 8 square", false, false},
        {"other dims", "", Probes("dims.kxlp", {3, 2, 2}, Corner(1, 0)), "dims.kxlp doesn't line up with its cell",
         false, false},
        {"0.02 m off", "", Probes("off.kxlp", {2, 2, 2}, Corner(1, 0) + glm::vec3(0.02f, 0, 0)),
         "off.kxlp doesn't line up with its cell (bake them all again)", false, false},
        {"0.005 m off", "", Probes("near.kxlp", {2, 2, 2}, Corner(1, 0) + glm::vec3(0.005f, 0, 0)), "", false, true},
        {"missing", (dir / "none.ppm").string(), "", "Cell lighting: can't read", false, false},
    };
    lighting.Start(w);
    lighting.Update(w, {0}, 1);
    for (const Case& c : cases) {
        kx::StreamCell cell;
        cell.cell_x = 1;
        cell.lightmap = c.lightmap;
        cell.probes = c.probes;
        // Cutting the list back to the first cell drops the previous case's cell, so the new one
        // again has index 1.
        w.stream_cells.resize(1);
        w.stream_cells.push_back(cell);
        // Cell 1 is loaded straight into slot 0, over what the slot held, so the checks below look
        // at that slot.
        const std::string log = Logged([&] { kx::LoadCellLighting(lighting, w, 1, 0); });
        // An empty warning stands for a file that is accepted, and then the log has to be
        // completely empty. The probe offsets show the tolerance lies between 0.005 and 0.02 m.
        if (*c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
        // The lightmap and the probes are judged apart: with the 16 by 8 picture the pixels are
        // refused while the same cell's probes are kept.
        EXPECT_EQ(!lighting.slots[0].lightmap.empty(), c.pixels) << c.what;
        EXPECT_EQ(!lighting.slots[0].probes.Empty(), c.probesKept) << c.what;
        // A refused file must not change the common sizes, or the next cell would be measured
        // against the wrong ones.
        EXPECT_EQ(lighting.lightmap_size, 8);
        EXPECT_EQ(lighting.probe_x, 2);
    }
}

TEST_F(CellLights, AFullPoolDoublesAndReloadsItsCells) {
    Grid(3, 1);
    for (int i = 0; i < 3; ++i) AddCell(i, 0).probes = Probes("p" + std::to_string(i) + ".kxlp", {1, 1, 1}, Corner(i, 0));
    w.stream_distance = 0.0f;   // x = 1.25: ceil(4.9) = 5 slots at most; 3 lit cells
    lighting.Start(w);
    // Start made 3 slots for 3 lit cells; cutting them to 2 after it forces the pool to run out.
    lighting.slots.resize(2);   // as if the circle held two
    lighting.Update(w, {0, 1}, 2);
    // Emptying the list here means that the last check sees just the slots changed by the growth.
    lighting.TakeChangedSlots();
    // With its data gone from memory, cell 0 can fill a slot in the larger pool only if its file
    // is read again.
    lighting.slots[0].probes = kx::LightProbeGrid{};   // a renderer dropped its copy
    const int32_t generation = lighting.generation;
    // The third cell finds both slots taken, so the pool doubles from 2 to 4, more than the 3 in
    // use. The generation goes up by one, and slots 0 to 2 are reported, the two old cells
    // included.
    const std::string log = Logged([&] { lighting.Update(w, {0, 1, 2}, 1); });
    EXPECT_NE(log.find("Cell lighting: room for 4 cells"), std::string::npos) << log;
    EXPECT_EQ(lighting.generation, generation + 1);
    ASSERT_EQ(lighting.slots.size(), 4u);
    EXPECT_EQ(lighting.slots[2].cell, 2);
    EXPECT_FALSE(lighting.slots[0].probes.Empty());
    EXPECT_EQ(lighting.TakeChangedSlots(), (std::vector<int32_t>{0, 1, 2}));
}

} // namespace
