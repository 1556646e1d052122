// The environment's surface layers in real runs (make_level_terrain.py's levels), on OpenGL and on
// Vulkan under the validation layers: a splat terrain shows its layers' bands and a decal its red
// square over a grey slab, lean and at full shading, the two renderers agreeing by colour; a tree
// sways under the level's wind and stands still without it; a river's ripples move and it foams
// where its flow map says.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kData = std::string(KX_TEST_DATA_DIR);

struct Shot : e2e::Picture {
    explicit Shot(const fs::path& path) : Picture(e2e::LoadPicture(path.string())) {}
    const unsigned char* At(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
    // The share of a box's pixels (corners as fractions of the width and height) whose colour is
    // led by one channel: 0 red, 1 green, 2 blue.
    double Share(double x0, double y0, double x1, double y1, int channel) const {
        int n = 0, hit = 0;
        for (int y = int(y0 * h); y < int(y1 * h); ++y)
            for (int x = int(x0 * w); x < int(x1 * w); ++x) {
                const unsigned char* p = At(x, y);
                const int c = p[channel], a = p[(channel + 1) % 3], b = p[(channel + 2) % 3];
                hit += (c > 90 && c > a + 50 && c > b + 50) ? 1 : 0;
                ++n;
            }
        return n ? double(hit) / n : 0.0;
    }
    // The box's mean colour.
    std::array<double, 3> Mean(double x0, double y0, double x1, double y1) const {
        std::array<double, 3> sum{};
        int n = 0;
        for (int y = int(y0 * h); y < int(y1 * h); ++y)
            for (int x = int(x0 * w); x < int(x1 * w); ++x, ++n)
                for (int c = 0; c < 3; ++c) sum[size_t(c)] += At(x, y)[c];
        for (double& s : sum) s /= std::max(n, 1);
        return sum;
    }
    // The share of a box's pixels that differ from another shot's by more than `by` in a channel.
    double Changed(const Shot& o, double x0, double y0, double x1, double y1, int by) const {
        int n = 0, changed = 0;
        for (int y = int(y0 * h); y < int(y1 * h); ++y)
            for (int x = int(x0 * w); x < int(x1 * w); ++x, ++n) {
                bool differs = false;
                for (int c = 0; c < 3; ++c) differs |= std::abs(int(At(x, y)[c]) - int(o.At(x, y)[c])) > by;
                changed += differs ? 1 : 0;
            }
        return double(changed) / std::max(n, 1);
    }
};

class TerrainRun : public e2e::WindowedTest {
protected:
    TerrainRun() : WindowedTest("kx_terrain_") {}

    Shot Take(const std::string& level, const std::string& renderer, const std::string& env,
              const std::vector<std::string>& camera, int frames, const std::string& aa = "taa") {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        std::vector<std::string> args = {kData + "/" + level, renderer, "--size", "640", "360", "--frames",
                                         std::to_string(frames), "--aa", aa, "--screenshot", out.string(), "--camera"};
        args.insert(args.end(), camera.begin(), camera.end());
        Result r = RunWindowed(args, "KX_VK_VALIDATION=1 " + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        log_ = r.out + r.err;
        return Shot(out);
    }
    std::string log_;   // the last run's output
    void ExpectBandsAndDecal(const std::string& env);
};

// The view of terrain.glb from above its south side: the terrain's four bands (red, green, blue,
// yellow, left to right) and the slab with the decal's square on the right.
const std::vector<std::string> kTerrainView = {"-1.5", "-9", "8", "90", "-45"};
// Each band's box on the screen (x0, y0, x1, y1), and the decal's square.
constexpr double kBands[3][4] = {{0.21, 0.45, 0.29, 0.6}, {0.33, 0.45, 0.39, 0.6}, {0.4, 0.45, 0.46, 0.6}};
constexpr double kDecal[4] = {0.67, 0.43, 0.71, 0.49};

void TerrainRun::ExpectBandsAndDecal(const std::string& env) {
    std::map<std::string, std::vector<std::array<double, 3>>> means;
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(std::string(renderer) + " " + env);
        const Shot s = Take("terrain.glb", renderer, env, kTerrainView, 5);
        ASSERT_GT(s.w, 0);
        // At full shading Vulkan reads the terrain through its baked pages.
        if (std::string(renderer) == "--vulkan" && !env.empty()) {
            EXPECT_TRUE(Has(log_, "Vulkan: a virtual texture for blended terrain, ")) << log_;
        }
        for (int band = 0; band < 3; ++band) {
            const double* b = kBands[band];
            EXPECT_GE(s.Share(b[0], b[1], b[2], b[3], band), 0.04) << "band " << band;
            means[renderer].push_back(s.Mean(b[0], b[1], b[2], b[3]));
        }
        EXPECT_GE(s.Share(kDecal[0], kDecal[1], kDecal[2], kDecal[3], 0), 0.4) << "the decal's square is red";
        means[renderer].push_back(s.Mean(kDecal[0], kDecal[1], kDecal[2], kDecal[3]));
    }
    // Vulkan agrees with OpenGL region by region, channel by channel.
    for (size_t i = 0; i < means["--opengl"].size(); ++i)
        for (size_t c = 0; c < 3; ++c) {
            const double gl = means["--opengl"][i][c], vk = means["--vulkan"][i][c];
            EXPECT_NEAR(vk, gl, 0.2 * std::max(gl, 100.0)) << env << " region " << i << " channel " << c;
        }
}

TEST_F(TerrainRun, SplatBandsAndADecalShowOnBothRenderersLean) { ExpectBandsAndDecal(""); }

TEST_F(TerrainRun, SplatBandsAndADecalShowOnBothRenderersAtFullShading) { ExpectBandsAndDecal("KX_LEAN=0"); }

// Half a second apart (30 frames of 1/60 s), the tree under a wind of strength 1 has moved and
// nothing else has; without wind the two pictures are the same (no anti-aliasing, whose jitter
// would move the edges from frame to frame).
TEST_F(TerrainRun, ATreeSwaysInTheWindAndStandsStillWithout) {
    const std::vector<std::string> view = {"0", "-10", "2.5", "90", "-5"};
    constexpr double kTree[4] = {0.42, 0.3, 0.6, 0.65}, kAside[4] = {0.0, 0.7, 0.3, 1.0};
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Shot a = Take("wind.glb", renderer, "", view, 10, "off"), b = Take("wind.glb", renderer, "", view, 40, "off");
        ASSERT_GT(a.w, 0);
        ASSERT_GT(b.w, 0);
        EXPECT_GT(a.Changed(b, kTree[0], kTree[1], kTree[2], kTree[3], 12), 0.005) << "the tree moved";
        EXPECT_EQ(a.Changed(b, kAside[0], kAside[1], kAside[2], kAside[3], 4), 0.0) << "nothing else did";
        const Shot c = Take("calm.glb", renderer, "", view, 10, "off"), d = Take("calm.glb", renderer, "", view, 40, "off");
        EXPECT_EQ(c.Changed(d, 0.0, 0.0, 1.0, 1.0, 0), 0.0) << "without wind the pictures are the same";
    }
}

// The river seen from above: its ripples move between two frames, and its right half, where the
// flow map's blue is high, foams white where the left half shows the water's colour.
TEST_F(TerrainRun, ARiverRipplesAndFoamsWhereItsFlowMapSays) {
    const std::vector<std::string> view = {"0", "-0.01", "9", "90", "-89"};
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Shot a = Take("river.glb", renderer, "KX_LEAN=0", view, 10);
        const Shot b = Take("river.glb", renderer, "KX_LEAN=0", view, 25);
        ASSERT_GT(a.w, 0);
        ASSERT_GT(b.w, 0);
        EXPECT_GT(a.Changed(b, 0.3, 0.2, 0.45, 0.8, 1), 0.01) << "the ripples moved";
        const auto calm = a.Mean(0.3, 0.2, 0.45, 0.8), foam = a.Mean(0.55, 0.2, 0.7, 0.8);
        const double calmLum = 0.2126 * calm[0] + 0.7152 * calm[1] + 0.0722 * calm[2];
        const double foamLum = 0.2126 * foam[0] + 0.7152 * foam[1] + 0.0722 * foam[2];
        EXPECT_GT(foamLum, calmLum + 15.0) << "foam on the right half";
    }
}

} // namespace
