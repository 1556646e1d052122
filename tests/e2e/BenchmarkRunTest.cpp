// `--benchmark` runs of the real engine: one stage on OpenGL with its report and picture (the
// stage's rainbow boxes under a grey sky), the ray-tracing benchmark's two copies of a stage on
// Vulkan with the comparison section (the hall's red west wall in the picture), a stage nobody
// named, and the ray-tracing benchmark asked of OpenGL; a game's script timing its own zone and
// reading the GPU's and the live link's figures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;

namespace {

class BenchmarkRun : public e2e::WindowedTest {
protected:
    BenchmarkRun() : WindowedTest("kx_bench_") {}
    fs::path Out() const { return root_ / "bench"; }
    e2e::Result Bench(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--size", "320", "180", "--bench-frames", "4", "--out", Out().string()};
        all.insert(all.end(), args.begin(), args.end());
        return RunWindowed(all);
    }
    nlohmann::json Results() const { return nlohmann::json::parse(e2e::Slurp(Out() / "results.json"), nullptr, false); }
};

TEST_F(BenchmarkRun, OneStageOnOpenGlWritesItsReportAndPicture) {
    const e2e::Result r = Bench({"--benchmark", "--opengl", "--stage", "instancing"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Benchmark 1/1: Instancing (20,000 boxes sharing one mesh, sun shadows on)")) << r.err;
    EXPECT_TRUE(Has(r.err, "==================== BENCHMARK RESULTS (320x180) ====================")) << r.err;
    EXPECT_TRUE(Has(r.err, "  Report written to " + fs::absolute(Out()).string())) << r.err;
    const nlohmann::json j = Results();
    ASSERT_TRUE(j.is_object()) << r.err;
    ASSERT_EQ(j["stages"].size(), 1u);
    const nlohmann::json& stage = j["stages"][0];
    EXPECT_EQ(stage["id"], "instancing");
    EXPECT_EQ(stage["frames"], 29) << "thirty measured frames (the fewest a run takes) but the picture's";
    EXPECT_EQ(stage["screenshot"], "bench_instancing.png");
    EXPECT_GE(stage["entities"].get<int>(), 20000);
    EXPECT_GT(stage["avg_fps"].get<double>(), 0.0);
    EXPECT_EQ(j["engine"].get<std::string>().rfind("Quillmoor (", 0), 0u) << j["engine"];
    EXPECT_TRUE(Has(e2e::Slurp(Out() / "results.md"), "| Instancing | 20,000 boxes sharing one mesh"));

    const e2e::Picture p = e2e::LoadPicture((Out() / "bench_instancing.png").string());
    ASSERT_EQ(p.w, 320);
    // The boxes below the horizon come in eight hues: red, green and blue ones all show.
    const int lower = p.h / 2;
    for (int channel = 0; channel < 3; ++channel) {
        const auto strong = [channel](int r, int g, int b) {
            const int c[3] = {r, g, b};
            return c[channel] > c[(channel + 1) % 3] + 12 && c[channel] > c[(channel + 2) % 3] + 12;
        };
        EXPECT_GT(p.Count(0, p.w, lower, p.h, strong), 100) << "channel " << channel;
    }
    // The sky above is grey: no channel far from the others.
    EXPECT_EQ(p.Count(0, p.w, 0, 10, [](int r, int g, int b) { return std::abs(r - b) > 40 || std::abs(g - b) > 40; }), 0);
}

// The lights stage draws its eight lamps' shadows even at the lowest quality tier (the one a
// software rasterizer gets), whose lamp-shadow setting is off: six faces a lamp.
TEST_F(BenchmarkRun, TheLightsStageReportShowsItsShadowFaces) {
    const e2e::Result r = Bench({"--benchmark", "--opengl", "--stage", "lights"});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = Results();
    ASSERT_TRUE(j.is_object()) << r.err;
    ASSERT_EQ(j["stages"].size(), 1u);
    EXPECT_EQ(j["stages"][0]["shadowed_lamps"], 8);
    EXPECT_EQ(j["stages"][0]["shadow_faces"], 48);
    EXPECT_GT(j["stages"][0]["sd_ms"].get<double>(), 0.0);
    const std::string md = e2e::Slurp(Out() / "results.md");
    EXPECT_TRUE(Has(md, "8 shadowed lamps, 48 shadow faces, ")) << md;
    EXPECT_TRUE(Has(md, "| Stage | Median | 99th percentile | Slowest | Standard deviation |\n")) << md;
    EXPECT_FALSE(Has(r.err, "shadows off at this tier")) << r.err;
    // Before its timed frames the stage's first view is drawn until its frames settle.
    EXPECT_TRUE(Has(r.err, "  warmed up: the first view ")) << r.err;
    EXPECT_TRUE(Has(r.err, "then 60 frames of the stage\n")) << r.err;
}

TEST_F(BenchmarkRun, TheRayTracingBenchmarkRunsEachStageOnTheCoresAndInCompute) {
    const e2e::Result r = Bench({"--rtx-benchmark", "--vulkan", "--stage", "rt_gi"});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = Results();
    ASSERT_TRUE(j.is_object()) << r.err;
    std::vector<std::string> ids;
    for (const auto& s : j["stages"]) ids.push_back(s["id"]);
    const std::string md = e2e::Slurp(Out() / "results.md");
    EXPECT_TRUE(Has(md, "\n## RT cores against compute\n\n")) << md;
    if (ids.size() == 2) {
        EXPECT_EQ(ids, (std::vector<std::string>{"rt_gi_rtcores", "rt_gi_compute"}));
        EXPECT_TRUE(Has(md, "| Ray-traced GI | ")) << md;
        EXPECT_TRUE(Has(j["engine"].get<std::string>(), ", RT cores)")) << j["engine"];
    } else {
        EXPECT_EQ(ids, (std::vector<std::string>{"rt_gi_compute"}));
        EXPECT_TRUE(Has(md, "VK_KHR_ray_query")) << md;
    }
    EXPECT_TRUE(Has(j["system"].get<std::string>(), "\nGraphics API: Vulkan 1.3\n")) << j["system"];
    const e2e::Picture p = e2e::LoadPicture((Out() / "bench_rt_gi_compute.png").string());
    ASSERT_EQ(p.w, 320) << r.err;
    EXPECT_GT(p.Find(0, 0, p.w / 2).pixels, 500) << "the red west wall on the left";
}

TEST_F(BenchmarkRun, AStageNobodyNamesAndTheRayTracingBenchmarkWithoutVulkan) {
    const struct {
        std::vector<std::string> args;
        std::string line;
        bool report;
    } cases[] = {
        {{"--benchmark", "--opengl", "--stage", "nowhere"}, "No benchmark stage called 'nowhere'", false},
        {{"--rtx-benchmark", "--opengl", "--stage", "lights"},
         "The RTX benchmark needs Vulkan; running the standard stages", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(Out());
        const e2e::Result r = Bench(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "error " + c.line)) << c.line << "\n" << r.err;
        EXPECT_EQ(fs::exists(Out() / "results.json"), c.report) << c.line;
        if (c.report) {
            EXPECT_EQ(Results()["stages"][0]["id"], "lights");
        }
    }
}

// Escape as the third stage starts: the two before it are reported; a report folder that can't
// be made (a file stands in its way) fails the run with the reason, the settings untouched.
TEST_F(BenchmarkRun, EscapeReportsTheStagesThatFinishedAndAnUnwritableFolderFailsTheRun) {
    e2e::RunOptions o;
    o.display = true;
    o.env = "KX_BENCH_ESCAPE_AT=3";
    o.wrapper = e2e::DisplayWrapper().value_or("");
    o.seconds = e2e::WindowedWait();
    const e2e::Result r = RunProcess(e2e::Bin(), {"--benchmark", "--opengl", "--size", "160", "90", "--bench-frames",
                                                  "30", "--out", Out().string()}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "warn  Benchmark stopped early; reporting the stages that finished")) << r.err;
    EXPECT_FALSE(Has(r.err, "Benchmark 4/6")) << r.err;
    const nlohmann::json j = Results();
    ASSERT_TRUE(j.is_object()) << r.err;
    ASSERT_EQ(j["stages"].size(), 2u);
    EXPECT_EQ(j["stages"][1]["id"], "drawcalls");

    e2e::Put(root_ / "in_the_way", "a file, not a folder");
    const e2e::Result blocked = Bench({"--benchmark", "--opengl", "--stage", "lights", "--out",
                                       (root_ / "in_the_way" / "bench").string()});
    EXPECT_EQ(blocked.code, 2) << blocked.err;
    EXPECT_TRUE(Has(blocked.err, "error Benchmark: can't write the report to ")) << blocked.err;
}

TEST_F(BenchmarkRun, AScriptTimesItsOwnZoneAndReadsTheGpuAndLiveLinkFigures) {
    e2e::Put(root_ / "zones.lua", R"lua(
local n = 0
profiler.enable()
function on_update(dt)
  profiler.begin('my zone')
  local x = 0
  for i = 1, 20000 do x = x + i end
  profiler.finish()
  n = n + 1
  if n == 30 then
    local ms = profiler.zone('my zone')
    print('zone', ms ~= nil and ms > 0, #profiler.gpu() > 0, profiler.enabled())
    print('link', type(live_link.stats()), live_link.mesh_info('nobody').found)
    quit()
  end
end
)lua");
    const e2e::Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/level.glb", "--opengl", "--size", "320", "180",
                                       "--script", (root_ / "zones.lua").string(), "--timeout", e2e::WindowedTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: zone  true  true  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: link  table  false\n")) << r.err;
}

} // namespace
