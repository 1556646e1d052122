// Material extras and material graphs in real runs, on OpenGL and on Vulkan under the validation
// layers (make_level_materials.py's levels): a clear coat and a sheen brighten their spheres, a graph's noise
// shows on its cube, both renderers agree by colour statistics, lean and at full shading; skin
// scatters its light under its surface at the highest tier, on both renderers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kMaterials = std::string(KX_TEST_DATA_DIR) + "/materials.glb";
const std::string kSheen = std::string(KX_TEST_DATA_DIR) + "/sheen.glb";
const std::string kSkin = std::string(KX_TEST_DATA_DIR) + "/skin.glb";

struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;

    explicit Shot(const fs::path& path) {
        int n = 0;
        if (stbi_uc* px = stbi_load(path.string().c_str(), &w, &h, &n, 3)) {
            rgb.assign(px, px + size_t(w) * size_t(h) * 3);
            stbi_image_free(px);
        }
    }
    double Lum(int x, int y) const {
        const unsigned char* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
    // The mean and spread of the luminance in a disk (centre and radius as fractions of the width
    // and height, the radius of the width).
    std::array<double, 2> Disk(double cx, double cy, double r) const {
        const double x0 = cx * w, y0 = cy * h, rr = r * w;
        double sum = 0, sum2 = 0;
        int n = 0;
        for (int y = int(y0 - rr); y <= int(y0 + rr); ++y)
            for (int x = int(x0 - rr); x <= int(x0 + rr); ++x)
                if ((x - x0) * (x - x0) + (y - y0) * (y - y0) <= rr * rr && x >= 0 && y >= 0 && x < w && y < h) {
                    const double l = Lum(x, y);
                    sum += l;
                    sum2 += l * l;
                    ++n;
                }
        const double mean = sum / std::max(n, 1);
        return {mean, std::sqrt(std::max(sum2 / std::max(n, 1) - mean * mean, 0.0))};
    }
    // How wide a ball's lit-to-shadow edge is: the pixels of the rows through its middle whose
    // luminance lies between 5% and half of the way from the row's darkest to its brightest.
    double EdgeWidth(double cx, double cy, double r) const {
        const int x0 = int((cx - 0.8 * r) * w), x1 = int((cx + 0.8 * r) * w), yc = int(cy * h);
        double total = 0;
        for (int y = yc - 3; y <= yc + 3; ++y) {
            double lo = 1e9, hi = -1e9;
            for (int x = x0; x < x1; ++x) lo = std::min(lo, Lum(x, y)), hi = std::max(hi, Lum(x, y));
            for (int x = x0; x < x1; ++x) {
                const double l = Lum(x, y);
                total += (l > lo + 0.05 * (hi - lo) && l < lo + 0.5 * (hi - lo)) ? 1 : 0;
            }
        }
        return total / 7.0;
    }
};

class MaterialsRun : public e2e::WindowedTest {
protected:
    MaterialsRun() : WindowedTest("kx_materials_") {}

    Shot Take(const std::string& level, const std::string& renderer, const std::string& env,
              const std::vector<std::string>& camera, int frames, std::string* log = nullptr) {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        std::vector<std::string> args = {level, renderer, "--size", "640", "360", "--frames", std::to_string(frames),
                                         "--screenshot", out.string(), "--camera"};
        args.insert(args.end(), camera.begin(), camera.end());
        Result r = RunWindowed(args, "KX_VK_VALIDATION=1 " + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        EXPECT_FALSE(Has(r.err, "A material graph's shaders failed to build")) << r.err;
        if (log) *log = r.err;
        return Shot(out);
    }
    void ExpectCoatAndGraph(const std::string& env);
};

// The fixed view of materials.glb: the graph cube, the plain and the clear-coated dark red
// spheres and the plain cube, left to right.
const std::vector<std::string> kRow = {"0", "-5.6", "1.6", "90", "-7"};
constexpr double kPlainSphere[3] = {0.415, 0.483, 0.06}, kCoatedSphere[3] = {0.586, 0.49, 0.06};
constexpr double kGraphCube[3] = {0.22, 0.54, 0.06}, kPlainCube[3] = {0.78, 0.54, 0.05};

// On both renderers, with the level's shading tier `env`: the clear-coated sphere is brighter than
// its twin, and so is the sheen's (sheen.glb, the same row), the graph cube shows its noise where
// the plain cube is even, and Vulkan agrees with OpenGL region by region and in the light each
// extra adds to its sphere.
void MaterialsRun::ExpectCoatAndGraph(const std::string& env) {
    std::map<std::string, std::array<double, 6>> means;
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(std::string(renderer) + " " + env);
        const Shot s = Take(kMaterials, renderer, env, kRow, 5);
        ASSERT_GT(s.w, 0);
        const auto plain = s.Disk(kPlainSphere[0], kPlainSphere[1], kPlainSphere[2]);
        const auto coated = s.Disk(kCoatedSphere[0], kCoatedSphere[1], kCoatedSphere[2]);
        const auto graph = s.Disk(kGraphCube[0], kGraphCube[1], kGraphCube[2]);
        const auto cube = s.Disk(kPlainCube[0], kPlainCube[1], kPlainCube[2]);
        EXPECT_GE(coated[0], 1.12 * plain[0]) << "the clear coat brightens its sphere";
        EXPECT_GE(graph[1], 8.0) << "the graph's noise shows";
        EXPECT_GE(graph[1], 3.0 * cube[1]);
        const Shot velvet = Take(kSheen, renderer, env, kRow, 5);
        ASSERT_GT(velvet.w, 0);
        const auto under = velvet.Disk(kPlainSphere[0], kPlainSphere[1], kPlainSphere[2]);
        const auto sheen = velvet.Disk(kCoatedSphere[0], kCoatedSphere[1], kCoatedSphere[2]);
        EXPECT_GE(sheen[0], 1.3 * under[0]) << "the sheen brightens its sphere";
        means[renderer] = {plain[0], coated[0], graph[0], cube[0], under[0], sheen[0]};
    }
    // Vulkan agrees with OpenGL region by region, and in what the coat and the sheen add.
    const auto& gl = means["--opengl"];
    const auto& vk = means["--vulkan"];
    for (size_t i = 0; i < gl.size(); ++i) EXPECT_NEAR(vk[i] / gl[i], 1.0, 0.15) << env << " region " << i;
    EXPECT_NEAR((vk[1] - vk[0]) / (gl[1] - gl[0]), 1.0, 0.15) << env << " the clear coat's light";
    EXPECT_NEAR((vk[5] - vk[4]) / (gl[5] - gl[4]), 1.0, 0.15) << env << " the sheen's light";
}

TEST_F(MaterialsRun, AClearCoatAndAGraphShowOnBothRenderersLean) { ExpectCoatAndGraph(""); }

TEST_F(MaterialsRun, AClearCoatAndAGraphShowOnBothRenderersAtFullShading) { ExpectCoatAndGraph("KX_LEAN=0"); }

// The highest tier's row of settings, with full shading.
TEST_F(MaterialsRun, AClearCoatAndAGraphShowOnBothRenderersAtTheHighestTier) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"graphics": {"ssao": true, "ssr": true, "volumetrics": true, "motion_blur": true,)"
                               R"( "dof": true, "shadows": true, "vrs": true, "contact_shadows": true, "gi": true,)"
                               R"( "shadow_resolution": 2048, "shadow_distance": 200, "render_scale": 1.0,)"
                               R"( "aa": "taa"}})";
    ExpectCoatAndGraph("KX_LEAN=0");
}

// At the highest tier the skin ball's (upper) light spreads under its surface across the edge
// between its lit and its shaded side; the same ball without subsurface keeps a sharper edge.
TEST_F(MaterialsRun, SkinSpreadsItsLightAcrossTheShadowEdgeAtFullShading) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"graphics": {"ssao": true, "ssr": true, "shadows": true, "bloom": true,)"
                               R"( "aa": "taa", "render_scale": 1.0}})";
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        std::string log;
        const Shot s = Take(kSkin, renderer, "KX_LEAN=0", {"0", "-0.45", "0", "90", "0"}, 8, &log);
        ASSERT_GT(s.w, 0);
        const size_t zones = log.find("GPU time by zone (ms a frame): ");
        ASSERT_NE(zones, std::string::npos) << log;
        const std::string line = log.substr(zones, log.find('\n', zones) - zones);
        EXPECT_NE(line.find("subsurface"), std::string::npos) << "the skin pass ran: " << line;
        const double skin = s.EdgeWidth(0.5, 0.386, 0.054), plain = s.EdgeWidth(0.5, 0.611, 0.054);
        EXPECT_GE(skin, plain + 2.0) << "skin " << skin << ", without subsurface " << plain;
    }
}

} // namespace
