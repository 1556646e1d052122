// Screenshot runs of a Blender-made fluid level on both renderers: a blue fluid emitter born in
// the middle of an open 1 m container falls and spreads over the container's floor, so after
// 120 frames the container's lower fifth shows blue and its upper half the empty stage, drawn as
// one liquid surface (the renderer's statistics say so); the Vulkan picture agrees with the
// OpenGL one, and the default (lean) tier runs the same level without an error, drawing the fluid
// as particles. A game maker's basin (an open box of walls on a striped floor, a clear blue liquid
// poured in) shows its liquid on Vulkan with ambient occlusion on and off, full and lean; on OpenGL
// the settled surface is smooth and the stripes behind it show bent. A fluid poured over a static ramp
// floats a crate and is rebaked each time a script moves the ramp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kLevels = std::string(KX_TEST_DATA_DIR) + "/level_fluids/";
constexpr int kW = 480, kH = 270;

// With the eye 2 m from the container's middle at half its height, its front face's lower fifth
// covers these rows and its upper half the rows above the horizon.
constexpr int kX0 = 185, kX1 = 295;
constexpr int kLowY0 = 178, kLowY1 = 196, kHighY0 = 75, kHighY1 = 130;

struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    std::string log;
    std::array<double, 3> Mean(int x0, int x1, int y0, int y1) const {
        std::array<double, 3> sum{0, 0, 0};
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++n)
                for (int k = 0; k < 3; ++k) sum[k] += rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(k)];
        for (double& v : sum) v /= std::max(n, 1);
        return sum;
    }
    // How much bluer than red a region is.
    double Blueness(int y0, int y1) const {
        const auto m = Mean(kX0, kX1, y0, y1);
        return m[2] - m[0];
    }
};

class FluidsRun : public e2e::WindowedTest {
protected:
    FluidsRun() : WindowedTest("kx_fluids_") {}

    // The graphics settings the next runs start with, in the folder of a run with a script.
    void Settings(const std::string& graphics) {
        const fs::path file = root_ / "home" / "user" / "Quillmoor Tests" / "settings.json";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{\"graphics\": {" << graphics << "}}";
    }

    Shot Take(const std::string& level, const std::string& renderer, const std::string& env) {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        const std::string validation = renderer == "--vulkan" ? "KX_VK_VALIDATION=1 " : "";
        // A second into the run the script logs how many fluids were drawn as surfaces.
        const fs::path script = root_ / "surfaces.lua";
        std::ofstream(script) << "after(1.0, function() print('fluid_surfaces', render_stats().fluid_surfaces) end)\n";
        Result r = RunWindowed({kLevels + level, renderer, "--size", std::to_string(kW), std::to_string(kH), "--frames",
                                "120", "--screenshot", out.string(), "--script", script.string()},
                               validation + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        Shot s;
        s.log = r.err;
        int n = 0;
        if (stbi_uc* px = stbi_load(out.string().c_str(), &s.w, &s.h, &n, 3)) {
            s.rgb.assign(px, px + size_t(s.w) * size_t(s.h) * 3);
            stbi_image_free(px);
        }
        EXPECT_EQ(s.w, kW) << level << " " << renderer;
        return s;
    }
};

TEST_F(FluidsRun, ThePouredFluidFillsTheContainersFloorOnBothRenderers) {
    const Shot stage = Take("none.glb", "--opengl", "KX_LEAN=0");
    ASSERT_FALSE(stage.rgb.empty());
    const double low0 = stage.Blueness(kLowY0, kLowY1), high0 = stage.Blueness(kHighY0, kHighY1);
    std::array<double, 3> seen[2];
    const char* const renderers[2] = {"--opengl", "--vulkan"};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(renderers[r]);
        const Shot poured = Take("pour.glb", renderers[r], "KX_LEAN=0");
        EXPECT_TRUE(Has(poured.log, "lua: fluid_surfaces  1\n")) << poured.log;
        if (poured.rgb.empty()) continue;
        const double low = poured.Blueness(kLowY0, kLowY1) - low0;
        const double high = poured.Blueness(kHighY0, kHighY1) - high0;
        EXPECT_GE(low, 20.0) << "the liquid lies on the container's floor";
        EXPECT_LE(high, 0.5 * low) << "and not above its middle";
        seen[r] = poured.Mean(kX0, kX1, kLowY0, kLowY1);
    }
    // The two renderers' pictures agree by their colour statistics.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(seen[1][k], seen[0][k], 20.0) << "channel " << k;
}

TEST_F(FluidsRun, TheLeanTierDrawsTheFluidAsParticles) {
    const Shot stage = Take("none.glb", "--opengl", "");
    const Shot poured = Take("pour.glb", "--opengl", "");
    ASSERT_FALSE(stage.rgb.empty() || poured.rgb.empty());
    EXPECT_GE(poured.Blueness(kLowY0, kLowY1) - stage.Blueness(kLowY0, kLowY1), 20.0);
    EXPECT_TRUE(Has(poured.log, "lua: fluid_surfaces  0\n")) << poured.log;
    EXPECT_FALSE(Has(poured.log, "error")) << poured.log;
}

// The basin's floor inside its walls, seen from above the front wall: where the liquid lies.
constexpr int kBasinX0 = 205, kBasinX1 = 275, kBasinY0 = 100, kBasinY1 = 150;

// Mean brightness of each row of the basin's floor.
std::vector<double> RowMeans(const Shot& s, int x0, int x1, int y0, int y1) {
    std::vector<double> rows;
    for (int y = y0; y < y1; ++y) {
        const auto m = s.Mean(x0, x1, y, y + 1);
        rows.push_back((m[0] + m[1] + m[2]) / 3.0);
    }
    return rows;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i] / double(n), mb += b[i] / double(n);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::max(std::sqrt(aa * bb), 1e-9);
}

// The liquid's colour (0.2, 0.5, 0.95): blue well above red, green between them. The dry basin's
// grey stripes are none of that, nor is a basin whose liquid vanished.
void ExpectTheLiquidsColour(const Shot& s, const std::string& what) {
    const auto m = s.Mean(kBasinX0, kBasinX1, kBasinY0, kBasinY1);
    EXPECT_GE(m[2] - m[0], 40.0) << what << ": the basin shows its blue liquid";
    EXPECT_GE(m[1] - m[0], 15.0) << what;
    EXPECT_GE(m[2], m[1]) << what;
}

TEST_F(FluidsRun, VulkanShowsTheBasinsLiquidWithAndWithoutAmbientOcclusionFullAndLean) {
    Settings("\"ssao\": false");
    const Shot dry = Take("dry.glb", "--vulkan", "KX_LEAN=0");
    ASSERT_FALSE(dry.rgb.empty());
    const auto m = dry.Mean(kBasinX0, kBasinX1, kBasinY0, kBasinY1);
    ASSERT_LT(m[2] - m[0], 20.0) << "the dry basin's floor is grey";
    struct Case {
        const char* lean;
        bool ssao;
        const char* surfaces;
    };
    const Case cases[] = {{"0", false, "1"}, {"0", true, "1"}, {"1", false, "0"}, {"1", true, "0"}};
    for (const Case& c : cases) {
        const std::string what = std::string("KX_LEAN=") + c.lean + (c.ssao ? " with ssao" : " without ssao");
        SCOPED_TRACE(what);
        Settings(std::string("\"ssao\": ") + (c.ssao ? "true" : "false"));
        const Shot wet = Take("basin.glb", "--vulkan", std::string("KX_LEAN=") + c.lean);
        EXPECT_TRUE(Has(wet.log, std::string("lua: fluid_surfaces  ") + c.surfaces + "\n")) << wet.log;
        if (!wet.rgb.empty()) ExpectTheLiquidsColour(wet, what);
    }
}

// The settled liquid's front face has no ridges where its particles were born in layers, and the
// floor's stripes seen through the basin's liquid are bent by its surface: their pattern is still
// there, shifted from where the dry basin shows it.
TEST_F(FluidsRun, TheOpenGlSurfaceIsSmoothAndRefractsTheFloorBehindIt) {
    const Shot poured = Take("pour.glb", "--opengl", "KX_LEAN=0");
    ASSERT_FALSE(poured.rgb.empty());
    const std::vector<double> face = RowMeans(poured, 200, 280, 163, 195);
    double bend = 0.0;
    for (size_t i = 1; i + 1 < face.size(); ++i) bend += std::fabs(face[i + 1] - 2.0 * face[i] + face[i - 1]);
    EXPECT_LT(bend / double(face.size() - 2), 1.5) << "row-to-row ridges across the liquid's face";

    const Shot wet = Take("basin.glb", "--opengl", "KX_LEAN=0"), dry = Take("dry.glb", "--opengl", "KX_LEAN=0");
    ASSERT_FALSE(wet.rgb.empty() || dry.rgb.empty());
    ExpectTheLiquidsColour(wet, "OpenGL");
    const std::vector<double> through = RowMeans(wet, kBasinX0, kBasinX1, kBasinY0 + 10, kBasinY0 + 40);
    double best = -1.0, atZero = 0.0;
    int bestShift = 0;
    for (int shift = -8; shift <= 8; ++shift) {
        const double c = Correlation(through, RowMeans(dry, kBasinX0, kBasinX1, kBasinY0 + 10 + shift, kBasinY0 + 40 + shift));
        if (shift == 0) atZero = c;
        if (c > best) best = c, bestShift = shift;
    }
    EXPECT_GT(best, 0.6) << "the stripes show through the liquid";
    EXPECT_GE(std::abs(bestShift), 2) << "bent by its surface, not where the dry floor has them";
    EXPECT_LT(atZero, best - 0.2);
}

} // namespace

namespace {

// The crate lying on the walled container's floor under the water, the ramp moved twice; the run
// ends two seconds in.
const char* const kCouplingScript = R"lua(
local water, crate, ramp = find("Water"), find("Crate"), find("Ramp")
local start_z = crate.position.z
local function report(what)
  local f = water.fluid
  print(what, f.colliders, f.rebakes, string.format("%.3f %.3f %.3f", start_z, crate.position.z, f.height))
end
after(0.8, function() report("first"); teleport(ramp, vec3(0, 0.1, 0.2)) end)
after(1.4, function() report("second"); teleport(ramp, vec3(0, 0.1, 0.15)) end)
after(2.0, function() report("last"); quit() end)
)lua";

// The numbers of one of the script's lines: colliders, rebakes, the crate's first and current
// height and the fluid's mean height.
std::vector<double> Report(const std::string& log, const std::string& what) {
    const size_t at = log.find("lua: " + what + "  ");
    std::vector<double> v;
    if (at == std::string::npos) return v;
    std::istringstream line(log.substr(at + 7 + what.size(), log.find('\n', at) - at - 7 - what.size()));
    for (double x; line >> x;) v.push_back(x);
    return v;
}

} // namespace

// A fluid poured over a static ramp meets it through the level's field (baked once, rebaked each
// time the script moves the ramp) and floats the crate under it up to its surface, on both renderers.
TEST_F(FluidsRun, TheFluidFloatsTheCrateAndIsRebakedWhenTheRampMoves) {
    const fs::path script = root_ / "coupling.lua";
    std::ofstream(script) << kCouplingScript;
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Result r = RunWindowed({kLevels + "coupling.glb", renderer, "--size", std::to_string(kW), std::to_string(kH),
                                      "--frames", "900", "--script", script.string()},
                                     "KX_LEAN=0", e2e::ValidatedWait());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(e2e::Count(r.err, "info  Fluid Water: the level as a 26x26x26 field (0.050 m cells) from "), 3u) << r.err;
        EXPECT_EQ(e2e::Count(r.err, " (rebaked: the level changed)\n"), 2u) << r.err;
        const std::vector<double> first = Report(r.err, "first"), second = Report(r.err, "second"),
                                  last = Report(r.err, "last");
        ASSERT_EQ(first.size(), 5u) << r.err;
        ASSERT_EQ(second.size(), 5u) << r.err;
        ASSERT_EQ(last.size(), 5u) << r.err;
        EXPECT_GE(first[0], 1.0) << "the crate is a collider";
        EXPECT_GE(second[1], 1.0) << "the ramp's move was rebaked";
        EXPECT_EQ(last[1], second[1] + 1.0) << "and its second move once more";
        EXPECT_GT(last[3], last[2] + 0.15) << "the crate rose";
        // Floating: well above the fluid's middle, and still in the walled container.
        EXPECT_GT(last[3], last[4] + 0.1) << "it floats at the surface";
        EXPECT_LT(last[3], 0.6) << "inside the walls";
    }
}
