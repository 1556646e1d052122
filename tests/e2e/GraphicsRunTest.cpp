// Scripts change the picture's look and the render settings and read the engine's figures, in
// windowed OpenGL runs of the player's walking level (tests/data/make_level_player.py: a red
// pillar 14 m ahead of the player's start, seen from the player's eyes): dense fog fades the
// pillar into the fog's colour, and a script's graphics calls warn, set presets and read back
// through the statistics tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class GraphicsRun : public e2e::WindowedTest {
protected:
    GraphicsRun() : WindowedTest("kx_graphics_") {}

    void SetUp() override {
        WindowedTest::SetUp();
        if (IsSkipped()) return;
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "player" / "level.glb", Level());
    }

    fs::path Level() const { return root_ / "work" / "walk.glb"; }

    void Put(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / "work" / name, std::ios::binary | std::ios::trunc) << text;
    }

    // The player's view from the start after 20 frames; with a script when one is named.
    e2e::Picture Shoot(const std::string& name, const std::string& script) {
        std::vector<std::string> args = {Level().string(), "--opengl", "--size", "640", "360", "--screenshot",
                                         (root_ / (name + ".png")).string(), "--frames", "20"};
        if (!script.empty()) {
            Put(name + ".lua", script);
            args.insert(args.end(), {"--script", name + ".lua"});
        }
        const Result r = RunWindowed(args, "", e2e::WindowedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(root_ / (name + ".png"), fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture((root_ / (name + ".png")).string());
    }
};

bool Red(const unsigned char* p) { return p[0] > 110 && p[0] > p[1] + 50 && p[0] > p[2] + 50; }

// How much red stands out of a colour: the red channel's excess over the other two's mean, as a
// share of the whole (0 for a grey).
double RedShare(double r, double g, double b) { return (r - (g + b) / 2.0) / std::max(1.0, r + g + b); }

const char* const kChecks = R"lua(
local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end
graphics{upscaler = 'DLSS'}
print('upscalers', table.concat(graphics_upscalers(), ','))
graphics{preset = 'ultra', ssao = false}
print('ultra without ssao', graphics_quality())
graphics{ssao = true}
print('ultra with ssao', graphics_quality())
graphics{preset = 'extreme'}
print('after extreme', graphics_quality())
graphics{upscaler_quality = 'performance'}
print('quality', render_stats().upscaler_quality)
local w = water_normal(vec3(0, 0, 0))
print('water', water_height(vec3(0, 0, 0)), w.x, w.y, w.z, water_info(vec3(0, 0, 0)))
after(0.5, function()
    local p = physics_stats()
    print('physics', count(p), p.step_ms > 0, world_streaming().bodies)
    local m = perf_stats()
    print('memory', m.memory_mb > 10, m.peak_memory_mb >= m.memory_mb)
    local r = render_stats()
    print('render', r.render_width, r.render_height, r.upscaler_quality, r.web)
    quit()
end)
)lua";

} // namespace

TEST_F(GraphicsRun, DenseFogFadesThePillarIntoTheFogsColour) {
    const e2e::Picture clear = Shoot("clear", "");
    const e2e::Picture foggy = Shoot("foggy", "set_fog{density = 0.2}\n");
    ASSERT_GT(clear.w, 0);
    ASSERT_EQ(foggy.w, clear.w);

    // The pillar's pixels in the clear picture, and their colour in both.
    int pillar = 0, still_red = 0;
    double c[3] = {0, 0, 0}, f[3] = {0, 0, 0};
    for (size_t i = 0; i < clear.rgb.size(); i += 3) {
        if (!Red(&clear.rgb[i])) continue;
        ++pillar;
        still_red += Red(&foggy.rgb[i]) ? 1 : 0;
        for (int k = 0; k < 3; ++k) c[k] += clear.rgb[i + k], f[k] += foggy.rgb[i + k];
    }
    ASSERT_GT(pillar, 300) << "a 1 m by 3 m pillar 14 m away";
    const double before = RedShare(c[0], c[1], c[2]), after = RedShare(f[0], f[1], f[2]);
    EXPECT_GT(before, 0.15);
    EXPECT_LT(after, before / 2) << before << " " << after;
    EXPECT_LT(still_red, pillar / 2);
}

TEST_F(GraphicsRun, ScriptsWarnSetPresetsAndReadTheEnginesFigures) {
    Put("checks.lua", kChecks);
    const Result r = RunWindowed({Level().string(), "--opengl", "--size", "640", "360", "--script", "checks.lua",
                                  "--timeout", e2e::WindowedTimeout()},
                                 "", e2e::WindowedWait());
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "[Quillmoor] warn  graphics{upscaler = \"DLSS\"}: taa, fsr, xess or dlss\n",
        "lua: upscalers  taa\n",
        "lua: ultra without ssao  custom\n",
        "lua: ultra with ssao  ultra\n",   // the rest of the row, GI on, stayed
        "[Quillmoor] warn  graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"\n",
        "lua: after extreme  ultra\n",
        "lua: quality  performance\n",
        "lua: water  nil  0.0  0.0  1.0  nil\n",
        "lua: physics  15  true  2\n",   // the floor and the pillar
        "lua: memory  true  true\n",
        "lua: render  320  180  performance  false\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}
