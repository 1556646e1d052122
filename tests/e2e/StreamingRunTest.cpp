// A dedicated server over a streamed world made in Blender: a 3 x 3 grid of cells with a tenth,
// broken cell, authored far versions, a fresh and a stale baked far file, 4 x 4 lightmaps (one
// 8 x 4) and a forest in cell_1_1. The start loads one cell; a script widens the load distance
// and watches the cells arrive one an update, then narrows it and watches them fade back to their
// far versions and go, forest and all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "Pictures.h"
#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

namespace fs = std::filesystem;

const char* const kTestScript = R"lua(
local frames, phase, last, most, fadingSeen, settled = 0, 'widen', 0, 0, false, 0
function on_update()
    frames = frames + 1
    local s = streaming_settings()
    if phase == 'widen' then
        if frames == 2 then streaming_settings{distance = 200} end
        if frames > 2 then
            most = math.max(most, s.loaded - last)
            last = s.loaded
        end
        if s.loaded >= 9 and settled == 0 then settled = frames end
        -- A few seconds more in range of the broken cell: its attempts back off.
        if (settled > 0 and frames >= settled + 240) or frames > 900 then
            print('loaded', s.loaded, 'most in one update', most)
            for _, n in ipairs({'Pine.1_1.0', 'Pine.1_1.2', 'Pine.1_1.4', 'Pine.1_1.2_trunk', 'Pine.1_1.1', 'Pine.1_1.3'}) do
                print('tree', n, find(n) ~= nil)
            end
            print('trees', forest_settings().trees)
            phase = 'narrow'
            streaming_settings{distance = 1}
        end
    elseif phase == 'narrow' then
        if s.fading > 0 then fadingSeen = true end
        if s.loaded <= 1 or frames > 1800 then
            print('narrowed', s.loaded, 'fading seen', fadingSeen, 'far', s.far)
            print('trees', forest_settings().trees, find('Pine.1_1.0') ~= nil)
            quit()
        end
    end
end
)lua";

class StreamingRun : public e2e::ScratchTest {
protected:
    StreamingRun() : ScratchTest("kx_streaming_") {}

    fs::path Dir() const { return root_ / "work"; }
    // The world made by tests/data/make_level_streaming.py, or a fresh export named by
    // KX_STREAMING_LEVEL_DIR.
    static fs::path WorldDir() {
        const char* dir = std::getenv("KX_STREAMING_LEVEL_DIR");
        return dir && *dir ? fs::path(dir) : fs::path(KX_TEST_DATA_DIR) / "level_streaming";
    }
    void Write(const std::string& name, const std::string& bytes) {
        fs::create_directories((Dir() / name).parent_path());
        std::ofstream(Dir() / name, std::ios::binary) << bytes;
    }
    static std::string Ppm(int w, int h) {
        return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(size_t(w * h * 3), char(90));
    }
    static std::string Instances() {
        std::string b = "KXFOREST";
        auto put = [&b](const void* p, size_t n) { b.append(static_cast<const char*>(p), n); };
        const int32_t version = 1;
        const uint32_t names = 2, count = 5;
        put(&version, 4);
        put(&names, 4);
        for (std::string n : {"KXForest_Pine", "Oak"}) {
            const uint16_t l = uint16_t(n.size());
            put(&l, 2);
            put(n.data(), n.size());
        }
        put(&count, 4);
        const uint32_t trees[5] = {0, 1, 0, 5, 0};
        for (int r = 0; r < 5; ++r) {
            const float t[10] = {70.0f + r * 3, 0, -70.0f, 0, 0, 0, 1, 1, 1, 1};
            put(&trees[r], 4);
            put(t, 40);
        }
        return b;
    }

    // The Blender-made world copied in, with the files a bake and the test add beside it.
    void WriteWorld() {
        fs::copy(WorldDir(), Dir(), fs::copy_options::recursive);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                const std::string stem = "cell_" + std::to_string(i) + "_" + std::to_string(j);
                Write(stem + ".ppm", stem == "cell_2_1" ? Ppm(8, 4) : Ppm(4, 4));
            }
        Write("cell_3_0.glb", "this is no glTF file");
        Write("cell_1_1.kxf", Instances());
        // Baked far files: cell_2_2's as new as its cell, cell_1_2's ten seconds older.
        const auto now = fs::file_time_type::clock::now();
        for (const char* cell : {"cell_1_2.glb", "cell_2_2.glb", "hlod/cell_2_2.glb"}) fs::last_write_time(Dir() / cell, now);
        fs::last_write_time(Dir() / "hlod" / "cell_1_2.glb", now - std::chrono::seconds(10));
        Write("test.lua", kTestScript);
    }
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(StreamingRun, CellsStreamInOneAnUpdateAndFadeBackToTheirFarVersions) {
    WriteWorld();
    const Result r = RunProcess(e2e::Bin(), {(Dir() / "level.glb").string(), "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "World streaming: 1 baked HLOD stand-ins\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "World streaming: 1 baked HLOD stand-ins older than their cells, not used")) << r.err;
    EXPECT_TRUE(Has(r.err, "World streaming: 10 cells, 1 loaded around the start\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: loaded  9  most in one update  1\n")) << r.err;
    for (const char* tree : {"Pine.1_1.0  true", "Pine.1_1.2  true", "Pine.1_1.4  true", "Pine.1_1.2_trunk  true",
                             "Pine.1_1.1  false", "Pine.1_1.3  false"})
        EXPECT_TRUE(Has(r.err, std::string("lua: tree  ") + tree + "\n")) << tree << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "Forest: ")) << r.err;
    EXPECT_TRUE(Has(r.err, "cell_1_1.kxf has no tree Oak")) << r.err;
    EXPECT_TRUE(Has(r.err, "Cell lighting: room for ")) << r.err;
    EXPECT_TRUE(Has(r.err, "cell_2_1.ppm is 8x4, the other cells' 4 square (bake them all again)")) << r.err;
    const size_t broken = Count(r.err, "World streaming: could not load " + (Dir() / "cell_3_0.glb").string());
    EXPECT_GE(broken, 1u) << r.err;
    EXPECT_LE(broken, 3u) << "the broken cell backs off\n" << r.err;
    EXPECT_TRUE(Has(r.err, "lua: narrowed  1  fading seen  true")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: trees  0  false\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

} // namespace

namespace {

// A level naming `count` streamed cells of a metre, all around the start point and all the same
// one-triangle file.
void WriteManyCells(const fs::path& dir, int count) {
    e2e::Put(dir / "tiny.gltf",
             R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
                 "nodes": [{"name": "Tiny", "mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
                 "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                                "min": [0, 0, 0], "max": [1, 1, 0]}],
                 "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36}],
                 "buffers": [{"byteLength": 36, "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}]})");
    std::string cells;
    cells.reserve(static_cast<size_t>(count) * 64);
    for (int k = 0; k < count; ++k) {
        const int x = k % 140 - 70, y = k / 140 - 72;
        if (k) cells += ",";
        cells += "{\"file\": \"tiny.gltf\", \"min\": [" + std::to_string(x) + ", " + std::to_string(y) + ", 0], \"max\": [" +
                 std::to_string(x + 1) + ", " + std::to_string(y + 1) + ", 1]}";
    }
    e2e::Put(dir / "many.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
        "scenes": [{"nodes": [], "extras": {"kx_stream": {"distance": 150, "cells": [)" + cells + "]}}}]}");
}

} // namespace

// 20,000 cells: the cells past the cap are refused with one warning, the start builds what its
// time allows and the first frame comes; the updates stream the rest in, and the test run ends
// by its time-out.
TEST_F(StreamingRun, CellsPastTheCapAreRefusedAndTheStartIsBounded) {
    WriteManyCells(Dir(), 20000);
    Write("watch.lua", R"lua(
local frames, first = 0, nil
function on_update()
    frames = frames + 1
    local loaded = world_streaming().loaded
    if frames == 1 then first = loaded print('first frame', loaded, world_streaming().cells) end
    if frames % 120 == 0 then print('loaded', loaded, 'more', loaded > first) end
end
)lua");
    const Result r = RunProcess(e2e::Bin(), {(Dir() / "many.gltf").string(), "--server", "--script", "watch.lua",
                                             "--timeout", "15"});
    EXPECT_EQ(r.code, 2) << r.err.substr(0, 4000);
    EXPECT_EQ(e2e::Count(r.err, "past the cap"), 1u) << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "World streaming: the level names 20000 cells, past the cap of 16384 a level may stream: "
                           "the last 3616 are left out\n"))
        << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "of the 16384 cells around the start built in ")) << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "lua: first frame  ")) << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "  16384\n")) << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "more  true\n")) << r.err.substr(0, 4000);
    // The first frame came well inside the time-out, which then ended the run.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(First frame: (\d+) ms after the start)")))
        << r.err.substr(0, 4000);
    EXPECT_LT(std::stoi(m[1]), 15000) << r.err.substr(0, 4000);
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Timed out after 15 s\n")) << r.err.substr(0, 4000);
}

namespace {

class StreamingWindowedRun : public e2e::WindowedTest {
protected:
    StreamingWindowedRun() : WindowedTest("kx_streaming_windowed_") {}
};

// The cells the start left to the updates are counted on the loading screen: its text and a bar
// filled by the share built so far (the start's 2 s build only part of 16,384 tiny cells).
TEST_F(StreamingWindowedRun, TheCellsStillStreamingShowOnTheLoadingScreen) {
    const fs::path dir = root_ / "work";
    WriteManyCells(dir, 16384);
    const fs::path shot = dir / "shot.png";
    const Result r = RunWindowed({(dir / "many.gltf").string(), "--opengl", "--size", "480", "270", "--frames", "30",
                                  "--screenshot", shot.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Has(r.err, "cells around the start built in")) << r.err;
    const e2e::Picture picture = e2e::LoadPicture(shot.string());
    ASSERT_EQ(picture.w, 480) << r.err;
    // The bar lies across the lower part of the picture, below the text.
    const int y0 = picture.h * 3 / 4, y1 = picture.h * 17 / 20;
    const auto bright = [](int least) {
        return [least](int r, int g, int b) { return std::min({r, g, b}) > least; };
    };
    const int filled = picture.Count(0, picture.w, y0, y1, bright(180));
    const int empty = picture.Count(0, picture.w, y0, y1, [](int r, int g, int b) {
        const int most = std::max({r, g, b});
        return most > 25 && most < 120;
    });
    // How far the start's 2 s get depends on the machine: the bar is part filled, part empty.
    EXPECT_GT(filled, 0) << "no filled part of the bar";
    EXPECT_GT(empty, 0) << "the bar is full: no cells were left to stream";
    const int text = picture.Count(0, picture.w, picture.h * 3 / 5, y0, bright(150));
    EXPECT_GT(text, 50) << "no text above the bar";
}

} // namespace
