// Vulkan runs of the real engine on lavapipe under the validation layers: screenshot runs on the
// full device, with lean shading off and single-target MSAA; the tower level drawn by Vulkan and
// by OpenGL agreeing by colour statistics; a pipeline that can't be made falls
// back to OpenGL or ends a --vulkan run; a grading table of the wrong size and a screenshot that
// can't be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::kUltraSettings;
using e2e::Result;

namespace {

const std::string kTower = std::string(KX_TEST_DATA_DIR) + "/tower.glb";
const std::string kPane = std::string(KX_TEST_DATA_DIR) + "/pane.glb";
const std::string kGlass = std::string(KX_TEST_DATA_DIR) + "/glass.glb";
const std::string kFog = std::string(KX_TEST_DATA_DIR) + "/fog.glb";
const std::string kShapeKeys = std::string(KX_TEST_DATA_DIR) + "/shape_keys.glb";
const std::string kArea = std::string(KX_TEST_DATA_DIR) + "/area.glb";
const std::string kCookies = std::string(KX_TEST_DATA_DIR) + "/cookies/";
const std::string kFence = std::string(KX_TEST_DATA_DIR) + "/fence.glb";
const std::string kSkyPhysical = std::string(KX_TEST_DATA_DIR) + "/sky_physical.glb";
const std::string kSkyMissing = std::string(KX_TEST_DATA_DIR) + "/sky_missing.glb";
const std::string kTowerLut = std::string(KX_TEST_DATA_DIR) + "/tower_lut/tower_lut.glb";
const std::string kFogPillars = std::string(KX_TEST_DATA_DIR) + "/fog_pillars.glb";
const std::string kFogLamp = std::string(KX_TEST_DATA_DIR) + "/fog_lamp.glb";
const std::string kTowerDof = std::string(KX_TEST_DATA_DIR) + "/tower_dof.glb";
const std::string kMirror = std::string(KX_TEST_DATA_DIR) + "/mirror.glb";
const std::string kSteel = std::string(KX_TEST_DATA_DIR) + "/steel.glb";
const std::string kGlassShadow = std::string(KX_TEST_DATA_DIR) + "/glass_shadow.glb";
const std::string kSolidShadow = std::string(KX_TEST_DATA_DIR) + "/solid_shadow.glb";
const std::string kLampGrid = std::string(KX_TEST_DATA_DIR) + "/lamp_grid.glb";

// Colour statistics of a screenshot: the mean colour of a band of rows, and the coverage and
// centre of the pixels a colour test picks.
struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;

    explicit Picture(const fs::path& path) {
        int n = 0;
        if (stbi_uc* px = stbi_load(path.string().c_str(), &w, &h, &n, 3)) {
            rgb.assign(px, px + size_t(w) * size_t(h) * 3);
            stbi_image_free(px);
        }
    }
    const unsigned char* At(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
    // The mean colour of rows [top, bottom) x columns [left, right), as fractions of the picture.
    std::array<double, 3> Mean(double top, double bottom, double left, double right) const {
        std::array<double, 3> sum{0, 0, 0};
        int count = 0;
        for (int y = int(top * h); y < int(bottom * h); ++y)
            for (int x = int(left * w); x < int(right * w); ++x, ++count)
                for (int k = 0; k < 3; ++k) sum[k] += At(x, y)[k];
        for (double& v : sum) v /= std::max(count, 1);
        return sum;
    }
    struct Blob {
        double coverage = 0, x = 0, y = 0;   // share of the picture; centre as fractions
    };
    Blob Find(const std::function<bool(int, int, int)>& picks) const {
        Blob b;
        int count = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (const unsigned char* p = At(x, y); picks(p[0], p[1], p[2])) {
                    ++count;
                    b.x += x;
                    b.y += y;
                }
        if (count) {
            b.x /= double(count) * w;
            b.y /= double(count) * h;
        }
        b.coverage = double(count) / (double(w) * h);
        return b;
    }
};

double Luminance(const std::array<double, 3>& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// The differences of two colours' chromaticities (r and g shares of the sum).
double ChromaticityDistance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double sa = std::max(a[0] + a[1] + a[2], 1.0), sb = std::max(b[0] + b[1] + b[2], 1.0);
    return std::max(std::abs(a[0] / sa - b[0] / sb), std::abs(a[1] / sa - b[1] / sb));
}

// What "looks as on OpenGL" means for a band of the picture: luminance within 0.6-1.6x and
// chromaticity within 0.06.
void ExpectBandLike(const Picture& got, const Picture& want, double top, double bottom, double left, double right,
                    const std::string& name) {
    const auto a = want.Mean(top, bottom, left, right), b = got.Mean(top, bottom, left, right);
    const double ratio = Luminance(b) / std::max(Luminance(a), 1.0);
    EXPECT_GE(ratio, 0.6) << name;
    EXPECT_LE(ratio, 1.6) << name;
    EXPECT_LE(ChromaticityDistance(b, a), 0.06) << name;
}

// ...and for what a colour test picks: coverage within 0.4-2.5x, centre within 4 % of the picture.
void ExpectBlobLike(const Picture& got, const Picture& want, const std::function<bool(int, int, int)>& picks,
                    const std::string& name) {
    const Picture::Blob a = want.Find(picks), b = got.Find(picks);
    ASSERT_GT(a.coverage, 0.001) << name << ": the OpenGL picture shows it";
    EXPECT_GE(b.coverage, 0.4 * a.coverage) << name;
    EXPECT_LE(b.coverage, 2.5 * a.coverage) << name;
    EXPECT_NEAR(b.x, a.x, 0.04) << name;
    EXPECT_NEAR(b.y, a.y, 0.04) << name;
}

class VulkanRun : public e2e::WindowedTest {
protected:
    VulkanRun() : WindowedTest("kx_vkrun_") {}

    Result Run(const std::vector<std::string>& args, const std::string& env = "") {
        return RunWindowed(args, "KX_VK_VALIDATION=1 " + env, e2e::ValidatedWait());
    }

    // A screenshot of a level at its own camera, which must end well with the validation silent.
    Picture Shot(const std::string& level, const std::string& renderer, const std::string& env, int width = 480,
                 int height = 270, int frames = 5) {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        Result r = Run({level, renderer, "--size", std::to_string(width), std::to_string(height), "--frames",
                        std::to_string(frames), "--screenshot", out.string()},
                       env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return Picture(out);
    }

    // A broken copy of one shader in a folder KX_SHADER_DIR names.
    std::string BrokenShaderDir(const std::string& name) {
        const fs::path dir = root_ / ("broken_" + name);
        fs::create_directories(dir);
        std::ofstream(dir / name) << "#version 460\nvoid main() { this does not compile }\n";
        return "KX_SHADER_DIR=" + e2e::Quote(dir.string());
    }
};

TEST_F(VulkanRun, ScreenshotRunsPresentVulkanFramesOnEveryShadingPath) {
    struct Case {
        const char* env;
        const char* line;   // a line the path logs
    };
    const Case cases[] = {
        {"", "[Quillmoor] info  Vulkan: "},
        {"KX_LEAN=0", "[Quillmoor] info  Vulkan: virtual geometry by mesh shaders (VK_EXT_mesh_shader)\n"},
        {"KX_SINGLE_TARGET=1 KX_MSAA=4", "[Quillmoor] info  Vulkan: 4x MSAA in the scene pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const fs::path out = root_ / "out.png";
        fs::remove(out);
        Result r = Run({kTower, "--vulkan", "--size", "640", "360", "--screenshot", out.string(), "--frames", "5"}, c.env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Saved screenshot " + out.string() + "\n")) << r.err;
        EXPECT_TRUE(Has(r.err, c.line)) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Vulkan validation on")) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        EXPECT_FALSE(Has(r.err, "OpenGL")) << "Vulkan drew the frames\n" << r.err;
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(stbi_info(out.string().c_str(), &w, &h, &n)) << r.err;
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 360);
        EXPECT_EQ(n, 3);
    }
}

// One settings file (the first run writes it) and one fixed camera for both renderers; the
// Vulkan picture's sky and floor, red tower and green block match OpenGL's on every shading path.
TEST_F(VulkanRun, TheTowerLevelLooksAsOnOpenGlByColourStatistics) {
    const std::vector<std::string> view = {kTower, "--size", "480", "270", "--camera", "3", "-12", "4", "100", "-12",
                                           "--frames", "5", "--screenshot"};
    const auto shot = [&](const std::string& renderer, const fs::path& out, const std::string& env) {
        std::vector<std::string> args = view;
        args.push_back(out.string());
        args.push_back(renderer);
        return Run(args, env);
    };
    const fs::path glOut = root_ / "gl.png";
    Result gl = shot("--opengl", glOut, "");
    ASSERT_EQ(gl.code, 0) << gl.err;
    const Picture reference(glOut);
    ASSERT_FALSE(reference.rgb.empty());
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto green = [](int r, int g, int b) { return g > 90 && g > 1.5 * r && g > 1.5 * b; };
    for (const char* env : {"", "KX_LEAN=0", "KX_SINGLE_TARGET=1 KX_MSAA=4"}) {
        SCOPED_TRACE(env);
        const fs::path out = root_ / "vk.png";
        Result vk = shot("--vulkan", out, env);
        ASSERT_EQ(vk.code, 0) << vk.err;
        EXPECT_FALSE(Has(vk.err, "Vulkan validation:")) << vk.err;
        const Picture picture(out);
        ASSERT_EQ(picture.w, reference.w);
        ASSERT_EQ(picture.h, reference.h);
        struct Band {
            const char* name;
            double top, bottom, left, right;
        };
        for (const Band& band : {Band{"sky", 0.0, 0.25, 0.0, 1.0}, Band{"floor", 0.85, 1.0, 0.25, 0.75}})
            ExpectBandLike(picture, reference, band.top, band.bottom, band.left, band.right, band.name);
        ExpectBlobLike(picture, reference, red, "red");
        ExpectBlobLike(picture, reference, green, "green");
    }
}

// A half-transparent blue pane in front of the red tower's lower half tints what it covers;
// KX_SKIP=blend leaves it out and the whole tower shows red on the grey floor.
TEST_F(VulkanRun, ABlendedPaneShowsAndKxSkipBlendLeavesItOut) {
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto blue = [](int r, int g, int b) { return b > 90 && b > 1.3 * r && b > 1.3 * g; };
    std::map<std::string, std::pair<double, double>> seen;   // red and blue coverage
    for (const char* env : {"", "KX_SKIP=blend"}) {
        const fs::path out = root_ / "pane.png";
        Result r = Run({kPane, "--vulkan", "--size", "480", "270", "--frames", "3", "--screenshot", out.string()}, env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        const Picture picture(out);
        seen[env] = {picture.Find(red).coverage, picture.Find(blue).coverage};
    }
    const auto [paneRed, paneBlue] = seen[""];
    const auto [skipRed, skipBlue] = seen["KX_SKIP=blend"];
    EXPECT_GT(skipRed, 0.005) << "the tower shows";
    EXPECT_LT(paneRed, 0.8 * skipRed) << "the pane covers part of the tower";
    EXPECT_GT(paneBlue, 0.01) << "the pane shows";
    EXPECT_LT(skipBlue, 0.001) << "nothing blue without it";
}

// A unit cube made three units tall by a shape key at full weight: Vulkan moves its vertices as
// OpenGL does (without the key it would cover a third as much).
TEST_F(VulkanRun, AShapeKeyStretchesTheBoxAsOnOpenGl) {
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.8 * g && r > 1.8 * b; };
    std::map<std::string, Picture::Blob> seen;
    for (const char* renderer : {"--vulkan", "--opengl"}) {
        const fs::path out = root_ / "keys.png";
        Result r = Run({kShapeKeys, renderer, "--size", "480", "270", "--camera-yup", "0", "2", "8", "-90", "-10",
                        "--frames", "3", "--screenshot", out.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        seen[renderer] = Picture(out).Find(red);
    }
    const Picture::Blob vk = seen["--vulkan"], gl = seen["--opengl"];
    ASSERT_GT(gl.coverage, 0.005);
    EXPECT_GT(vk.coverage, 0.8 * gl.coverage);
    EXPECT_LT(vk.coverage, 1.25 * gl.coverage);
    EXPECT_NEAR(vk.y, gl.y, 0.03);
}

// A clear glass pane in front of the red tower's lower half shows the tower through it (the copy
// of the scene behind it), distance fog turns the far green tower towards the sky's colour, and
// an area lamp lights its pool; all as OpenGL draws them.
TEST_F(VulkanRun, GlassFogAndAreaLampsLookAsOnOpenGl) {
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto green = [](int r, int g, int b) { return g > 90 && g > r + 20 && g + 10 > b; };
    const auto shot = [&](const std::string& level, const std::string& renderer, const std::string& env) {
        return Shot(level, renderer, env);
    };
    {
        const Picture gl = shot(kGlass, "--opengl", "");
        ASSERT_FALSE(gl.rgb.empty());
        // Also with MSAA, where the main pass stores its samples for the second half, and an HDR
        // format that takes no blits (one level behind the glass).
        for (const char* env : {"", "KX_SINGLE_TARGET=1 KX_MSAA=4 KX_PREPASS=1"}) {
            SCOPED_TRACE(std::string("glass ") + env);
            const Picture vk = shot(kGlass, "--vulkan", env);
            const Picture bare = shot(kGlass, "--vulkan", std::string("KX_SKIP=blend ") + env);
            ASSERT_FALSE(vk.rgb.empty() || bare.rgb.empty());
            ExpectBlobLike(vk, gl, red, "the tower");
            EXPECT_GE(vk.Find(red).coverage, 0.5 * bare.Find(red).coverage) << "the tower shows through the glass";
            // Behind the pane: the tower's lower half and the floor, as bright as on OpenGL.
            ExpectBandLike(vk, gl, 0.5, 0.6, 0.42, 0.58, "behind the pane");
        }
    }
    {
        SCOPED_TRACE("fog");
        const Picture gl = shot(kFog, "--opengl", ""), vk = shot(kFog, "--vulkan", "");
        ASSERT_FALSE(gl.rgb.empty() || vk.rgb.empty());
        // Fog takes the red towards the sky's grey-blue.
        const auto fogged = [](int r, int g, int b) { return r > 90 && r > g + 40 && r > b + 30; };
        ExpectBlobLike(vk, gl, fogged, "the near tower");
        ExpectBlobLike(vk, gl, green, "the far tower");
        for (const auto& [top, bottom] : {std::pair{0.0, 0.25}, std::pair{0.45, 0.55}, std::pair{0.85, 1.0}})
            ExpectBandLike(vk, gl, top, bottom, 0.0, 1.0, "rows from " + std::to_string(top));
        // The far tower is mostly fog: far less green than its lit colour would be.
        std::array<double, 3> far{0, 0, 0};
        int count = 0;
        for (int y = 0; y < vk.h; ++y)
            for (int x = 0; x < vk.w; ++x)
                if (const unsigned char* p = vk.At(x, y); green(p[0], p[1], p[2])) {
                    for (int k = 0; k < 3; ++k) far[k] += p[k];
                    ++count;
                }
        ASSERT_GT(count, 0);
        EXPECT_LT(far[1] / (far[0] + far[1] + far[2]), 0.45) << "the far tower's green share";
    }
    {
        // A rectangular area lamp facing down lights a warm pool on a dim floor.
        SCOPED_TRACE("area lamp");
        const Picture gl = shot(kArea, "--opengl", ""), vk = shot(kArea, "--vulkan", "");
        ASSERT_FALSE(gl.rgb.empty() || vk.rgb.empty());
        const auto pool = [](int r, int, int b) { return r > 130 && r >= b; };
        ExpectBlobLike(vk, gl, pool, "the lit pool");
        ExpectBandLike(vk, gl, 0.4, 0.5, 0.4, 0.55, "the pool");
    }
}

// Ambient occlusion from the depth pre-pass darkens the floor where the blocks and the tower
// stand on it, about as much of it as on OpenGL, with TAA and with MSAA (whose occlusion reads a
// one-sample pre-pass of its own); nothing gets lighter, the sky doesn't change, and where
// OpenGL's occlusion darkens the floor Vulkan's picture looks as OpenGL's.
TEST_F(VulkanRun, AmbientOcclusionDarkensTheFloorAtTheFeetOfTheBlocksAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    const auto shot = [&](const std::string& renderer, const std::string& aa, const std::string& env, bool ssao) {
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "{\"graphics\": {\"ssao\": " << (ssao ? "true" : "false") << ", \"aa\": \"" << aa
                                << "\"}}";
        const fs::path out = root_ / "ao.png";
        fs::remove(out);
        Result r = Run({kTower, renderer, "--size", "480", "270", "--camera", "3", "-12", "4", "100", "-12",
                        "--frames", "5", "--screenshot", out.string()},
                       env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return Picture(out);
    };
    struct Pair {
        Picture with, without;
    };
    struct Change {
        int darker = 0, lighter = 0, sky = 0;
        std::vector<bool> darkened;   // the pixels the occlusion darkened, row by row
    };
    const auto change = [](const Pair& p) {
        Change c;
        EXPECT_FALSE(p.with.rgb.empty());
        EXPECT_EQ(p.with.rgb.size(), p.without.rgb.size());
        if (p.with.rgb.empty() || p.with.rgb.size() != p.without.rgb.size()) return c;
        for (int y = 0; y < p.with.h; ++y)
            for (int x = 0; x < p.with.w; ++x) {
                const unsigned char *a = p.with.At(x, y), *b = p.without.At(x, y);
                const int d = (a[0] + a[1] + a[2]) - (b[0] + b[1] + b[2]);
                c.darker += d < -4;
                c.lighter += d > 4;
                c.sky += y < p.with.h / 4 && d != 0;
                c.darkened.push_back(d < -4);
            }
        return c;
    };
    // The mean colour of a picture over the pixels a mask picks.
    const auto meanOver = [](const Picture& p, const std::vector<bool>& mask) {
        std::array<double, 3> sum{0, 0, 0};
        int count = 0;
        for (size_t i = 0; i < mask.size() && i * 3 < p.rgb.size(); ++i)
            if (mask[i]) {
                for (int k = 0; k < 3; ++k) sum[k] += p.rgb[i * 3 + size_t(k)];
                ++count;
            }
        for (double& v : sum) v /= std::max(count, 1);
        return sum;
    };
    struct Case {
        const char *name, *aa, *vulkanEnv;
    };
    for (const Case& c : {Case{"TAA", "taa", ""}, Case{"MSAA", "msaa", "KX_SINGLE_TARGET=1 KX_MSAA=4"}}) {
        SCOPED_TRACE(c.name);
        const Pair gl{shot("--opengl", c.aa, "", true), shot("--opengl", c.aa, "", false)};
        const Pair vk{shot("--vulkan", c.aa, c.vulkanEnv, true), shot("--vulkan", c.aa, c.vulkanEnv, false)};
        const Change glChange = change(gl), vkChange = change(vk);
        ASSERT_GT(glChange.darker, 50) << "OpenGL's occlusion shows";
        EXPECT_GE(vkChange.darker, glChange.darker / 4) << "occluded pixels";
        EXPECT_LE(vkChange.darker, glChange.darker * 4) << "occluded pixels";
        EXPECT_LT(vkChange.lighter, vkChange.darker / 10 + 1) << "occlusion only darkens";
        EXPECT_EQ(vkChange.sky, 0);
        // Where OpenGL darkens: luminance within 0.6-1.6x of OpenGL's and chromaticity within
        // 0.06, as the other pictures agree; and darker than Vulkan's own picture without.
        const auto want = meanOver(gl.with, glChange.darkened), got = meanOver(vk.with, glChange.darkened);
        const double ratio = Luminance(got) / std::max(Luminance(want), 1.0);
        EXPECT_GE(ratio, 0.6);
        EXPECT_LE(ratio, 1.6);
        EXPECT_LE(ChromaticityDistance(got, want), 0.06);
        EXPECT_LT(Luminance(got), Luminance(meanOver(vk.without, glChange.darkened)) - 2.0) << "the corners darken";
    }
}

// A spot lamp's cookie: an all-white picture leaves the pool as bright as no cookie does, and a
// striped one shows its stripes across the pool with OpenGL's contrast.
TEST_F(VulkanRun, ASpotsCookieShapesItsPoolAsOnOpenGl) {
    const auto shot = [&](const std::string& level, const std::string& renderer) {
        return Shot(kCookies + level, renderer, "", 320, 180);
    };
    const Picture plain = shot("plain.glb", "--vulkan"), white = shot("white.glb", "--vulkan");
    const Picture striped = shot("striped.glb", "--vulkan"), glStriped = shot("striped.glb", "--opengl");
    for (const Picture* p : {&plain, &white, &striped, &glStriped}) ASSERT_FALSE(p->rgb.empty());
    const double pool = Luminance(plain.Mean(0.4, 0.6, 0.45, 0.55));
    EXPECT_GT(pool, 2.0 * Luminance(plain.Mean(0.0, 0.1, 0.0, 0.1))) << "the spot lights a pool";
    EXPECT_NEAR(Luminance(white.Mean(0.4, 0.6, 0.45, 0.55)), pool, 0.1 * pool) << "an all-white cookie";
    // Along the pool's middle row: the stripes' edges and their contrast.
    const auto across = [](const Picture& p, int& edges) {
        const int y = p.h / 2;
        double low = 255.0, high = 0.0;
        bool bright = false;
        edges = 0;
        for (int x = int(p.w * 0.43); x < int(p.w * 0.57); ++x) {
            const unsigned char* c = p.At(x, y);
            const double l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
            low = std::min(low, l);
            high = std::max(high, l);
            const bool now = l > 110.0;
            if (x > int(p.w * 0.43) && now != bright) ++edges;
            bright = now;
        }
        return high - low;
    };
    int vkEdges = 0, glEdges = 0;
    const double vkContrast = across(striped, vkEdges), glContrast = across(glStriped, glEdges);
    EXPECT_GE(vkEdges, 4) << "stripes";
    EXPECT_NEAR(vkEdges, glEdges, 2);
    EXPECT_GE(vkContrast, 0.6 * glContrast);
    int plainEdges = 0;
    across(plain, plainEdges);
    EXPECT_LE(plainEdges, 1) << "no stripes without the cookie";
}

// An alpha-tested fence in front of the red tower shows the tower through its gaps as OpenGL does:
// drawn directly, over a depth pre-pass that tested the cut-outs (then at equal depth), and over
// one that left them to the main pass.
TEST_F(VulkanRun, CutOutsShowWhatIsBehindThemWithAndWithoutTheDepthPrepass) {
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto shot = [&](const std::string& renderer, const std::string& env) {
        return Shot(kFence, renderer, env, 480, 270, 3);
    };
    const Picture gl = shot("--opengl", "");
    ASSERT_FALSE(gl.rgb.empty());
    for (const char* env : {"", "KX_PREPASS=1", "KX_PREPASS=1 KX_SKIP=maskprepass"}) {
        SCOPED_TRACE(env);
        const Picture vk = shot("--vulkan", env);
        ASSERT_FALSE(vk.rgb.empty());
        ExpectBlobLike(vk, gl, red, "the tower between the slats");
    }
}

// The physical sky drawn into the environment map gives OpenGL's sky colour and ground below the
// horizon; a sky picture that isn't there says so and the gradient stands in.
TEST_F(VulkanRun, ThePhysicalSkyLooksAsOnOpenGlAndAMissingSkyPictureIsNamed) {
    const std::vector<std::string> view = {"--size", "480", "270", "--frames", "5", "--screenshot"};
    const auto shot = [&](const std::string& level, const std::string& renderer, const fs::path& out) {
        std::vector<std::string> args = {level};
        args.insert(args.end(), view.begin(), view.end());
        args.push_back(out.string());
        args.push_back(renderer);
        return Run(args);
    };
    Result gl = shot(kSkyPhysical, "--opengl", root_ / "gl.png");
    ASSERT_EQ(gl.code, 0) << gl.err;
    Result vk = shot(kSkyPhysical, "--vulkan", root_ / "vk.png");
    ASSERT_EQ(vk.code, 0) << vk.err;
    EXPECT_FALSE(Has(vk.err, "Vulkan validation:")) << vk.err;
    const Picture want(root_ / "gl.png"), got(root_ / "vk.png");
    ASSERT_EQ(got.w, want.w);
    for (const auto& [top, bottom] : {std::pair{0.0, 0.2}, std::pair{0.2, 0.35}, std::pair{0.42, 0.48}}) {
        SCOPED_TRACE(top);
        const auto a = want.Mean(top, bottom, 0.0, 1.0), b = got.Mean(top, bottom, 0.0, 1.0);
        const double ratio = Luminance(b) / std::max(Luminance(a), 1.0);
        EXPECT_GE(ratio, 0.6);
        EXPECT_LE(ratio, 1.6);
        EXPECT_LE(ChromaticityDistance(a, b), 0.06);
    }
    const auto zenith = got.Mean(0.0, 0.1, 0.0, 1.0);
    EXPECT_GT(zenith[2], zenith[0] * 1.5) << "a blue sky above";

    Result missing = shot(kSkyMissing, "--vulkan", root_ / "missing.png");
    ASSERT_EQ(missing.code, 0) << missing.err;
    EXPECT_TRUE(Has(missing.err, "[Quillmoor] warn  Could not load sky texture ")) << missing.err;
    EXPECT_TRUE(Has(missing.err, "no_such_sky.hdr - using procedural sky\n")) << missing.err;
    EXPECT_FALSE(Has(missing.err, "Vulkan validation:")) << missing.err;
}

TEST_F(VulkanRun, APipelineThatCantBeMadeFallsBackToOpenGlOrEndsAVulkanRun) {
    const fs::path out = root_ / "fallback.png";
    Result fallback = Run({kTower, "--size", "640", "360", "--screenshot", out.string(), "--frames", "3"},
                          BrokenShaderDir("vk_mesh.frag"));
    EXPECT_EQ(fallback.code, 0) << fallback.err;
    const size_t missing = fallback.err.find("[Quillmoor] error Vulkan: a mesh or sprite pipeline couldn't be made\n");
    const size_t warned = fallback.err.find("[Quillmoor] warn  Vulkan didn't start on this PC; drawing with OpenGL instead\n");
    const size_t saved = fallback.err.find("[Quillmoor] info  Saved screenshot " + out.string());
    ASSERT_NE(missing, std::string::npos) << fallback.err;
    ASSERT_NE(warned, std::string::npos) << fallback.err;
    ASSERT_NE(saved, std::string::npos) << fallback.err;
    EXPECT_LT(missing, warned);
    EXPECT_LT(warned, saved);
    EXPECT_TRUE(Has(fallback.err, "[Quillmoor] info  OpenGL 4.5 (Core Profile) Mesa ")) << fallback.err;
    EXPECT_TRUE(fs::exists(out));
    // What the failed start made went with its device, the pipelines made beside the missing one too.
    EXPECT_FALSE(Has(fallback.err, "Vulkan validation:")) << fallback.err;

    Result strict = Run({kTower, "--vulkan", "--screenshot", (root_ / "none.png").string(), "--frames", "3"},
                        BrokenShaderDir("vk_tonemap.frag"));
    EXPECT_EQ(strict.code, 1) << strict.err;
    EXPECT_TRUE(Has(strict.err, "[Quillmoor] error Vulkan: one of the renderer's pipelines couldn't be made\n"))
        << strict.err;
    EXPECT_FALSE(Has(strict.err, "drawing with OpenGL instead")) << strict.err;
    EXPECT_FALSE(Has(strict.err, "Vulkan validation:")) << strict.err;
    EXPECT_FALSE(fs::exists(root_ / "none.png"));
}

// The catalogue's pipelines are made while the level is read: a level that can't be read draws
// the test scene once they are made, and a run that ends before its level (a script that can't
// be read) lets them finish and ends with its own message, the validation silent either way.
TEST_F(VulkanRun, ARunThatFailsWhileThePipelinesAreMadeEndsWithItsOwnMessage) {
    const fs::path out = root_ / "test_scene.png";
    const fs::path missing = root_ / "missing.glb";
    Result scene = Run({missing.string(), "--vulkan", "--size", "320", "180", "--frames", "3", "--screenshot", out.string()});
    EXPECT_EQ(scene.code, 0) << scene.err;
    EXPECT_TRUE(Has(scene.err, "[Quillmoor] error Couldn't load the level " + missing.string() + ": the test scene instead\n"))
        << scene.err;
    EXPECT_TRUE(Has(scene.err, " pipelines made in ")) << scene.err;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(Has(scene.err, "Vulkan validation:")) << scene.err;

    const fs::path script = root_ / "nope.lua";
    Result ended = Run({kTower, "--vulkan", "--size", "320", "180", "--script", script.string(), "--timeout", "20"});
    EXPECT_EQ(ended.code, 2) << ended.err;
    EXPECT_TRUE(Has(ended.err, "[Quillmoor] error The run did not finish as asked: the script " + script.string() +
                                   " can't be read\n"))
        << ended.err;
    EXPECT_FALSE(Has(ended.err, "First frame:")) << ended.err;
    EXPECT_FALSE(Has(ended.err, "Vulkan validation:")) << ended.err;
}

// A first start with nothing of the driver's cached (a fresh Mesa cache, no vulkan_pipelines.bin):
// the catalogue's pipelines are made while the level is read; what the start still needs when the
// level starts (the virtual-geometry set on a full-shading path) the start-up thread waits for,
// keeping the window answering, and the log says how far they are once a second of that wait,
// before it says they are all made. How long that wait is depends on
// the machine (the level may be read before or after the last pipeline is made): the lines are
// checked when there are any, and the progress callback itself by the pipeline batch's tests.
TEST_F(VulkanRun, AFirstStartSaysHowFarThePipelinesAreWhileTheyAreMade) {
    const fs::path out = root_ / "first.png", mesa = root_ / "fresh_mesa_cache";
    fs::create_directories(mesa);
    Result r = Run({kTower, "--vulkan", "--size", "480", "270", "--frames", "3", "--screenshot", out.string()},
                   "KX_LEAN=0 MESA_SHADER_CACHE_DIR=" + e2e::Quote(mesa.string()));
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t all = r.err.find(" pipelines made in ");
    ASSERT_NE(all, std::string::npos) << r.err;
    const size_t lineStart = r.err.rfind('\n', all) + 1;
    const int total = std::atoi(r.err.c_str() + lineStart + std::string("[Quillmoor] info  Vulkan: ").size());
    ASSERT_GT(total, 20) << r.err;
    // Each progress line before it counts fewer than all, and the counts never fall.
    int last = 0;
    for (size_t at = r.err.find(" of " + std::to_string(total) + " pipelines made\n"); at < all;
         at = r.err.find(" of " + std::to_string(total) + " pipelines made\n", at + 1)) {
        const size_t start = r.err.rfind("Vulkan: ", at) + 8;
        const int made = std::atoi(r.err.c_str() + start);
        EXPECT_LT(made, total);
        EXPECT_GE(made, last);
        last = made;
    }
    EXPECT_TRUE(Has(r.err, "Saved screenshot " + out.string())) << r.err;
}

// The pipelines no frame has drawn with yet are made while the frames go on: the second frame
// of a start on a user folder of its own shows the red tower where the 240th does, and the
// pipeline cache is written once the last pipeline is made, while the frames still go on (a
// watcher sees the file before the closing screenshot, which the run writes before it shuts down).
TEST_F(VulkanRun, TheLastPipelinesAreMadeWhileTheFramesGoOnAndThenTheCacheIsSaved) {
    const fs::path early = root_ / "early.png", late = root_ / "late.png";
    const fs::path cache = root_ / "home" / "user" / "Quillmoor" / "vulkan_pipelines.bin";
    Result first = Run({kTower, "--vulkan", "--size", "480", "270", "--frames", "2", "--screenshot", early.string()});
    ASSERT_EQ(first.code, 0) << first.err;
    fs::remove_all(root_ / "home" / "user");
    std::atomic<bool> running{true};
    bool savedWhileDrawing = false;
    std::thread watcher([&] {
        for (; running.load() && !fs::exists(late); std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            if (fs::exists(cache)) {
                savedWhileDrawing = !fs::exists(late);
                return;
            }
    });
    Result r = Run({kTower, "--vulkan", "--size", "480", "270", "--frames", "240", "--screenshot", late.string()});
    running = false;
    watcher.join();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(savedWhileDrawing) << r.err;
    EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
    const auto red = [](int r, int g, int b) { return r > 110 && r > g + 50 && r > b + 50; };
    ExpectBlobLike(Picture(early), Picture(late), red, "the red tower");
}

// A level's first start notes the pipelines its first frame read (one line for the level in
// vulkan_first_frame.txt); its next start makes those first and draws the same first picture,
// the file unchanged. A line written for another catalogue (its hash changed) is not used: that
// start makes the usual first set, draws the same picture and writes the level's line again.
TEST_F(VulkanRun, ALevelsNextStartMakesFirstWhatItsFirstFrameReadAndDrawsTheSamePicture) {
    const fs::path record = root_ / "home" / "user" / "Quillmoor" / "vulkan_first_frame.txt";
    const auto start = [&](const std::string& name) {
        const fs::path shot = root_ / (name + ".png");
        Result r = Run({kTower, "--vulkan", "--size", "480", "270", "--frames", "2", "--screenshot", shot.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return std::make_pair(r.err, Picture(shot));
    };
    const auto [firstLog, firstShot] = start("first");
    EXPECT_FALSE(Has(firstLog, "made first, those the level's first frame read last time")) << firstLog;
    const std::string written = e2e::Slurp(record);
    const std::string level = fs::absolute(kTower).lexically_normal().string();
    ASSERT_TRUE(Has(written, "\t" + level + "\n")) << written;
    const size_t space = written.find(' '), tab = written.find('\t');
    ASSERT_LT(space, tab) << written;
    const std::string places = written.substr(space + 1, tab - space - 1);
    const size_t read = size_t(std::count(places.begin(), places.end(), ',')) + 1;
    EXPECT_GE(read, 3u) << written;   // the lit meshes, the sky and the tone map at least

    const auto red = [](int r, int g, int b) { return r > 110 && r > g + 50 && r > b + 50; };
    const auto [secondLog, secondShot] = start("second");
    EXPECT_TRUE(Has(secondLog, "Vulkan: " + std::to_string(read) + " of ")) << secondLog;
    EXPECT_TRUE(Has(secondLog, "made first, those the level's first frame read last time")) << secondLog;
    EXPECT_EQ(e2e::Slurp(record), written);
    ExpectBlobLike(secondShot, firstShot, red, "the red tower");

    std::ofstream(record, std::ios::trunc) << "0" << written.substr(written.find(' '));
    const auto [otherLog, otherShot] = start("other");
    EXPECT_FALSE(Has(otherLog, "made first, those the level's first frame read last time")) << otherLog;
    EXPECT_EQ(e2e::Slurp(record), written);
    ExpectBlobLike(otherShot, firstShot, red, "the red tower");
}

TEST_F(VulkanRun, AGradingTableOfTheWrongSizeIsRefusedAndAnUnwritableShotFailsTheRun) {
    // The level names grade.png beside it: 256 x 256, not a strip.
    const fs::path out = root_ / "graded.png";
    Result graded = Run({kTowerLut, "--vulkan", "--size", "320", "180", "--screenshot", out.string(), "--frames", "3"});
    EXPECT_EQ(graded.code, 0) << graded.err;
    EXPECT_TRUE(Has(graded.err, "[Quillmoor] warn  Colour grading LUT ")) << graded.err;
    EXPECT_TRUE(Has(graded.err, "grade.png must be a 256x16 strip\n")) << graded.err;
    EXPECT_TRUE(fs::exists(out));

    const std::string nowhere = (root_ / "no" / "such" / "folder" / "out.png").string();
    Result unwritable = Run({kTower, "--vulkan", "--size", "320", "180", "--screenshot", nowhere, "--frames", "3"});
    EXPECT_EQ(unwritable.code, 2) << unwritable.err;
    EXPECT_TRUE(Has(unwritable.err, "[Quillmoor] error Could not write " + nowhere + "\n")) << unwritable.err;
    EXPECT_FALSE(Has(unwritable.err, "Saved screenshot")) << unwritable.err;
}

} // namespace

// With shadows on, the red tower's shadow darkens the floor beside it as much as on OpenGL and the
// picture agrees by colour statistics; a shadow resolution of 512 makes the cascades that size.
TEST_F(VulkanRun, TheTowersShadowDarkensTheFloorAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    const auto shot = [&](const std::string& renderer, const std::string& graphics, Result* result = nullptr) {
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "{\"graphics\": {\"shadows\": true" << graphics << "}}";
        const fs::path out = root_ / "shadow.png";
        fs::remove(out);
        Result r = Run({kTower, renderer, "--size", "480", "270", "--camera", "-1", "-7", "6", "90", "-35",
                        "--frames", "5", "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        if (result) *result = r;
        return Picture(out);
    };
    // The floor in the tower's shadow (left of its foot, towards the green block) over the lit
    // floor beside it.
    const auto shade = [](const Picture& p) {
        return Luminance(p.Mean(0.50, 0.54, 0.44, 0.48)) / std::max(Luminance(p.Mean(0.42, 0.46, 0.36, 0.40)), 1.0);
    };
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto green = [](int r, int g, int b) { return g > 90 && g > 1.5 * r && g > 1.5 * b; };
    const auto blue = [](int r, int g, int b) { return b > 90 && b > 1.5 * r && b > 1.3 * g; };
    const Picture gl = shot("--opengl", "");
    ASSERT_FALSE(gl.rgb.empty());
    for (const char* graphics : {"", ", \"render_scale\": 0.67"}) {
        SCOPED_TRACE(graphics);
        Result r;
        const Picture vk = shot("--vulkan", graphics, &r);
        ASSERT_EQ(vk.w, gl.w);
        EXPECT_LT(shade(vk), 0.85) << "the tower's shadow";
        EXPECT_NEAR(shade(vk), shade(gl), 0.15);
        for (const auto& [name, top, bottom, left, right] :
             {std::tuple{"sky", 0.0, 0.2, 0.0, 1.0}, std::tuple{"floor", 0.8, 1.0, 0.2, 0.8}})
            ExpectBandLike(vk, gl, top, bottom, left, right, name);
        ExpectBlobLike(vk, gl, red, "the tower");
        ExpectBlobLike(vk, gl, green, "the green block");
        ExpectBlobLike(vk, gl, blue, "the blue block");
    }
    Result r;
    shot("--vulkan", ", \"shadow_resolution\": 512", &r);
    EXPECT_TRUE(Has(r.err + r.out, "Vulkan: the sun's cascades 512 x 512")) << r.err;
}

// At the highest tier with full shading (make_level_mend.py's levels): the volumetric fog takes
// the pillars' red on Vulkan as on OpenGL, and at night scatters a lamp's light into a halo in the
// air round it as OpenGL's does; a glass pane between the sun and the floor leaves the floor as lit as the
// open floor beside it, where a grey pane of the same size shades it, on both renderers.
TEST_F(VulkanRun, AtTheHighestTierFogStaysAndGlassCastsNoShadowAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << kUltraSettings;
    const auto shot = [&](const std::string& level, const std::string& renderer) {
        return Shot(level, renderer, "KX_LEAN=0", 480, 270, 8);
    };
    // How much red is left of a pillar: its red over the mean of its green and blue.
    const auto redness = [](const Picture& p, double top, double bottom, double left, double right) {
        const std::array<double, 3> c = p.Mean(top, bottom, left, right);
        return c[0] - (c[1] + c[2]) / 2;
    };
    {
        SCOPED_TRACE("fog");
        const Picture gl = shot(kFogPillars, "--opengl"), vk = shot(kFogPillars, "--vulkan");
        ASSERT_EQ(vk.w, gl.w);
        for (const auto& [name, top, bottom, left, right] : {std::tuple{"near pillar", 0.42, 0.66, 0.355, 0.385},
                                                              std::tuple{"far pillar", 0.36, 0.58, 0.60, 0.625}}) {
            const double want = redness(gl, top, bottom, left, right), got = redness(vk, top, bottom, left, right);
            EXPECT_GT(want, 10.0) << name << " shows red on OpenGL";
            EXPECT_GE(got, 0.8 * want) << name;
            EXPECT_LE(got, 1.25 * want) << name;
        }
        EXPECT_LT(redness(vk, 0.36, 0.58, 0.60, 0.625), 0.6 * redness(vk, 0.42, 0.66, 0.355, 0.385))
            << "the far pillar is further in the fog";
    }
    {
        SCOPED_TRACE("lamp in the fog");
        const Picture gl = shot(kFogLamp, "--opengl"), vk = shot(kFogLamp, "--vulkan");
        ASSERT_EQ(vk.w, gl.w);
        // The air round the lamp (above the floor, beside the pillars) against the air far from it.
        const auto light = [](const Picture& p, double top, double bottom, double left, double right) {
            return Luminance(p.Mean(top, bottom, left, right));
        };
        for (const Picture* p : {&gl, &vk})
            EXPECT_GT(light(*p, 0.38, 0.46, 0.5, 0.56), light(*p, 0.05, 0.15, 0.02, 0.12) + 60)
                << (p == &gl ? "OpenGL" : "Vulkan") << ": the halo";
        for (const auto& [name, top, bottom, left, right] :
             {std::tuple{"halo", 0.38, 0.46, 0.5, 0.56}, std::tuple{"halo's edge", 0.2, 0.3, 0.4, 0.7},
              std::tuple{"dark air", 0.05, 0.15, 0.02, 0.12}, std::tuple{"near pillar", 0.42, 0.66, 0.355, 0.385}})
            ExpectBandLike(vk, gl, top, bottom, left, right, name);
    }
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(std::string("shadows ") + renderer);
        const Picture solid = shot(kSolidShadow, renderer), glass = shot(kGlassShadow, renderer);
        ASSERT_EQ(glass.w, solid.w);
        // The floor the grey pane shades: darker than the same floor mirrored across the picture.
        const auto light = [](const Picture& p, int x, int y) {
            const unsigned char* c = p.At(x, y);
            return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        };
        double shadedSolid = 0, openSolid = 0, underGlass = 0, openGlass = 0;
        int count = 0;
        for (int y = 0; y < solid.h; ++y)
            for (int x = 0; x < solid.w / 2; ++x) {
                const int mirror = solid.w - 1 - x;
                if (light(solid, x, y) >= 0.8 * light(solid, mirror, y)) continue;
                ++count;
                shadedSolid += light(solid, x, y);
                openSolid += light(solid, mirror, y);
                underGlass += light(glass, x, y);
                openGlass += light(glass, mirror, y);
            }
        ASSERT_GT(count, solid.w * solid.h / 200) << "the grey pane casts its shadow";
        EXPECT_LT(shadedSolid / openSolid, 0.8);
        EXPECT_GE(underGlass / openGlass, 0.9) << "no shadow under the glass pane";
        EXPECT_LE(underGlass / openGlass, 1.1);
    }
}

// At the highest tier, a level whose depth of field focuses a metre ahead (make_level_tower.py
// --dof) blurs the tower 10 m away on Vulkan as on OpenGL: its sides lose their sharp step while
// its colour stays.
TEST_F(VulkanRun, AtTheHighestTierDepthOfFieldBlursTheFarTowerAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << kUltraSettings;
    const auto shot = [&](const std::string& level, const std::string& renderer) {
        return Shot(level, renderer, "KX_LEAN=0", 480, 270, 8);
    };
    // The steepest step in red from one pixel to the next along the rows through the tower.
    const auto steepest = [](const Picture& p) {
        int step = 0;
        for (int y = p.h * 2 / 5; y < p.h / 2; ++y)
            for (int x = p.w * 2 / 5; x + 1 < p.w * 3 / 5; ++x)
                step = std::max(step, std::abs(int(p.At(x + 1, y)[0]) - int(p.At(x, y)[0])));
        return step;
    };
    const Picture sharp = shot(kTower, "--vulkan");
    const Picture gl = shot(kTowerDof, "--opengl"), vk = shot(kTowerDof, "--vulkan");
    ASSERT_EQ(vk.w, gl.w);
    const int sharpStep = steepest(sharp);
    ASSERT_GT(sharpStep, 40) << "the tower's sides stand out of the floor and sky";
    EXPECT_LT(steepest(gl), sharpStep / 2) << "OpenGL blurs the tower";
    EXPECT_LT(steepest(vk), sharpStep / 2) << "Vulkan blurs the tower";
    ExpectBandLike(vk, gl, 0.35, 0.55, 0.46, 0.54, "the blurred tower");
    ExpectBandLike(vk, gl, 0.0, 0.3, 0.0, 1.0, "the sky");
    ExpectBandLike(vk, gl, 0.8, 1.0, 0.0, 1.0, "the floor");
}

// At the high tier a level made in Blender with a 4 x 3 m kx_mirror quad on the floor and a red
// cube just beyond it (make_level_mirror.py) shows the cube upside down in the mirror's far half
// on Vulkan as on OpenGL, and nothing red beside it.
TEST_F(VulkanRun, AtTheHighTierTheFloorMirrorShowsTheRedCubeAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"graphics": {"preset": "high"}})";
    // The share of reddish pixels in a box of the picture (fractions of its sides).
    const auto redShare = [](const Picture& p, double top, double bottom, double left, double right) {
        int red = 0, count = 0;
        for (int y = int(top * p.h); y < int(bottom * p.h); ++y)
            for (int x = int(left * p.w); x < int(right * p.w); ++x, ++count) {
                const unsigned char* c = p.At(x, y);
                red += c[0] > c[1] + 15 && c[0] > c[2] + 15;
            }
        return double(red) / std::max(count, 1);
    };
    const Picture gl = Shot(kMirror, "--opengl", "KX_LEAN=0", 480, 270, 8);
    const Picture vk = Shot(kMirror, "--vulkan", "KX_LEAN=0", 480, 270, 8);
    ASSERT_EQ(vk.w, gl.w);
    for (const Picture* p : {&gl, &vk}) {
        SCOPED_TRACE(p == &gl ? "OpenGL" : "Vulkan");
        EXPECT_GE(redShare(*p, 0.42, 0.50, 0.48, 0.52), 0.9) << "the cube";
        EXPECT_GE(redShare(*p, 0.53, 0.60, 0.48, 0.52), 0.5) << "its reflection in the mirror's far half";
        EXPECT_EQ(redShare(*p, 0.53, 0.60, 0.40, 0.44), 0.0) << "the mirror beside it";
    }
    ExpectBandLike(vk, gl, 0.53, 0.60, 0.48, 0.52, "the reflected cube");
    ExpectBandLike(vk, gl, 0.53, 0.60, 0.40, 0.44, "the mirror beside it");
    ExpectBandLike(vk, gl, 0.0, 0.3, 0.0, 1.0, "the sky");
    ExpectBandLike(vk, gl, 0.8, 1.0, 0.0, 1.0, "the floor");
}

// At the highest tier, with the GI probes lighting the level (make_level_steel.py), a steel cube's
// front face shows the lit floor it reflects: nearly as bright as that floor (its own colour times
// the floor's light), not the sky's dark underside, on OpenGL and on both Vulkan shading paths, and
// the renderers agree.
TEST_F(VulkanRun, AtTheHighestTierASteelCubeReflectsTheLitFloorAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << kUltraSettings;
    // The cube's front face over the floor between it and the camera.
    const auto shine = [](const Picture& p) {
        return Luminance(p.Mean(0.45, 0.58, 0.45, 0.55)) / std::max(Luminance(p.Mean(0.70, 0.85, 0.40, 0.60)), 1.0);
    };
    const Picture gl = Shot(kSteel, "--opengl", "", 480, 270, 6);
    ASSERT_FALSE(gl.rgb.empty());
    EXPECT_GT(shine(gl), 0.75) << "OpenGL";
    EXPECT_LT(shine(gl), 1.0) << "OpenGL";
    for (const char* env : {"", "KX_LEAN=0"}) {
        SCOPED_TRACE(*env ? env : "lean shading");
        const Picture vk = Shot(kSteel, "--vulkan", env, 480, 270, 6);
        ASSERT_EQ(vk.w, gl.w);
        EXPECT_GT(shine(vk), 0.75);
        EXPECT_LT(shine(vk), 1.0);
        EXPECT_NEAR(shine(vk), shine(gl), 0.06);
        ExpectBandLike(vk, gl, 0.36, 0.38, 0.45, 0.55, "the cube's top");
        ExpectBandLike(vk, gl, 0.0, 0.3, 0.0, 1.0, "the sky");
    }
}

// At the highest tier twenty lamps that each reach the whole floor (make_level_mend.py's lamp
// grid), every other one casting shadows, light each its own coloured pool on Vulkan as on
// OpenGL: every pixel walks every lamp, plain and shadowed ones in their two loops and those past
// the sixteenth as the first, and no pool goes missing or takes another's colour.
TEST_F(VulkanRun, AtTheHighestTierTwentyLampsLightTheirPoolsAsOnOpenGl) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << kUltraSettings;
    const Picture gl = Shot(kLampGrid, "--opengl", "", 480, 270, 6), vk = Shot(kLampGrid, "--vulkan", "", 480, 270, 6);
    ASSERT_FALSE(gl.rgb.empty());
    ASSERT_EQ(vk.w, gl.w);
    // The floor seen from above and in front: a trapezoid from 0.30 to 0.92 of the height, wider
    // towards the bottom; five bands of four cells, one per row of lamps.
    for (int row = 0; row < 5; ++row) {
        const double top = 0.30 + 0.124 * row, bottom = top + 0.124, middle = (top + bottom) / 2;
        const double left = 0.35 - 0.16 * (middle - 0.30) / 0.62, right = 1.0 - left;
        for (int column = 0; column < 4; ++column) {
            const double a = left + (right - left) * column / 4, b = a + (right - left) / 4;
            ExpectBandLike(vk, gl, top, bottom, a, b, "row " + std::to_string(row) + ", cell " + std::to_string(column));
        }
    }
}

// TAA resolves the jittered frames into its history: the tower's sides get in-between colours
// that a frame without anti-aliasing never has.
TEST_F(VulkanRun, TaaSoftensTheTowersEdges) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    const auto blended = [&](const std::string& aa) {
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "{\"graphics\": {\"aa\": \"" << aa << "\"}}";
        const fs::path out = root_ / "edge.png";
        Result r = Run({kTower, "--vulkan", "--size", "480", "270", "--camera", "-1", "-7", "6", "90", "-35",
                        "--frames", "12", "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        const Picture p(out);
        int between = 0;
        for (int y = p.h * 2 / 9; y < p.h * 16 / 27; ++y)
            for (int x = p.w / 2; x < p.w * 4 / 7; ++x) {
                const unsigned char* c = p.At(x, y);
                between += !(c[0] > 150 && c[1] < 110) && c[1] <= 150;
            }
        return between;
    };
    const int off = blended("off"), taa = blended("taa");
    EXPECT_GT(taa, 2 * off + 10) << off;
}

// A level's lightmap lights its floor warm as on OpenGL; one wider than the device's images is
// refused and the floor takes the sky's light.
TEST_F(VulkanRun, TheLevelsLightmapLightsTheFloorAsOnOpenGl) {
    const std::string folder = std::string(KX_TEST_DATA_DIR) + "/lightmap/";
    const auto shot = [&](const std::string& level, const std::string& renderer, Result& r) {
        const fs::path out = root_ / "lightmap.png";
        fs::remove(out);
        r = Run({folder + level, renderer, "--size", "320", "180", "--frames", "5", "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return Picture(out);
    };
    Result r;
    const Picture gl = shot("lit.glb", "--opengl", r), vk = shot("lit.glb", "--vulkan", r);
    EXPECT_TRUE(Has(r.err + r.out, "Baked lighting: " + folder + "lightmap.hdr (16x16)")) << r.err;
    ExpectBandLike(vk, gl, 0.7, 1.0, 0.1, 0.9, "the lightmapped floor");
    const auto warm = [](const std::array<double, 3>& c) { return c[0] > c[2] + 20; };
    EXPECT_TRUE(warm(vk.Mean(0.7, 1.0, 0.1, 0.9)));
    const Picture refused = shot("huge.glb", "--vulkan", r);
    EXPECT_TRUE(Has(r.err + r.out, "Could not load lightmap " + folder + "huge.hdr")) << r.err;
    EXPECT_FALSE(warm(refused.Mean(0.7, 1.0, 0.1, 0.9)));
}

// The level's probe file (tests/data/make_level_probes.py: a 3 x 2 x 3 grid whose probes grow redder
// east, greener up and bluer south) answers light_probe on Vulkan as on OpenGL: between the probes
// the trilinear blend, at a probe its own light, outside the grid the nearest edge's.
TEST_F(VulkanRun, LightProbeAnswersTheLevelsProbesAsOnOpenGl) {
    const std::string level = std::string(KX_TEST_DATA_DIR) + "/probes/probed.glb";
    const fs::path script = root_ / "probe.lua";
    std::ofstream(script) << "local frames = 0\nfunction on_update(dt)\n    frames = frames + 1\n"
                             "    if frames ~= 3 then return end\n"
                             "    for _, p in ipairs({vec3(1, -1, 2), vec3(-4, 4, 0), vec3(40, 0, 9)}) do\n"
                             "        local c = light_probe(p)\n"
                             "        print('probe', c and string.format('%.4f %.4f %.4f', c.x, c.y, c.z) or 'nil')\n"
                             "    end\nend\n";
    std::vector<std::string> answers[2];
    const char* renderers[2] = {"--opengl", "--vulkan"};
    for (int i = 0; i < 2; ++i) {
        const fs::path out = root_ / "probe.png";
        const Result r = Run({level, renderers[i], "--size", "160", "90", "--script", script.string(), "--frames", "5",
                              "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        for (size_t at = r.err.find("lua: probe  "); at != std::string::npos; at = r.err.find("lua: probe  ", at + 1))
            answers[i].push_back(r.err.substr(at, r.err.find('\n', at) - at));
        ASSERT_EQ(answers[i].size(), 3u) << renderers[i] << "\n" << r.err;
    }
    // (1, -1, 2) in script axes is (1, 2, 1) in the engine's: a quarter of the way east from x = 0,
    // half way up, a quarter of the way south; band 0 times its 0.282095.
    EXPECT_EQ(answers[0][0], "lua: probe  0.4937 0.3526 0.5642");
    EXPECT_EQ(answers[0], answers[1]);
}

// A row of coloured kx_virtual spheres on a floor under the sun: lean (the clusters culled on the
// GPU and drawn by counted indirect draws) and with mesh shaders and the depth pre-pass (the clusters culled on the GPU, occlusion on,
// shadows from the culled casters), each sphere and the floor look as on OpenGL, where the
// clusters are culled on the GPU too and drawn by counted multi-draws, or by plain ones when the
// driver can't draw counts.
TEST_F(VulkanRun, ARowOfVirtualSpheresLooksAsOnOpenGlCulledOnTheGpuOrDrawnWhole) {
    const std::string level = std::string(KX_TEST_DATA_DIR) + "/virtual.glb";
    const Picture reference = Shot(level, "--opengl", "");
    ASSERT_FALSE(reference.rgb.empty());
    const std::vector<std::pair<const char*, std::function<bool(int, int, int)>>> balls = {
        {"red", [](int r, int g, int b) { return r > 90 && r > 1.6 * g && r > 1.6 * b; }},
        {"green", [](int r, int g, int b) { return g > 90 && g > 1.6 * r && g > 1.6 * b; }},
        {"blue", [](int r, int g, int b) { return b > 90 && b > 1.6 * r && b > 1.6 * g; }},
        {"yellow", [](int r, int g, int b) { return r > 90 && g > 90 && r > 1.6 * b && g > 1.6 * b; }},
        // The floor in the spheres' shadows: the sky's blue light alone.
        {"shadows", [](int r, int g, int b) { return r >= 100 && r < 160 && g > r && b > r + 30; }},
    };
    for (const char* env : {"", "KX_LEAN=0 KX_PREPASS=1"}) {
        SCOPED_TRACE(env);
        const Picture picture = Shot(level, "--vulkan", env);
        ASSERT_EQ(picture.w, reference.w);
        for (const auto& [name, picks] : balls) ExpectBlobLike(picture, reference, picks, name);
        ExpectBandLike(picture, reference, 0.8, 1.0, 0.2, 0.8, "floor");
    }
    SCOPED_TRACE("OpenGL by plain multi-draws");
    const Picture lean = Shot(level, "--vulkan", "");
    const Picture plain = Shot(level, "--opengl", "KX_NO_INDIRECT_COUNT=1");
    ASSERT_EQ(plain.w, lean.w);
    for (const auto& [name, picks] : balls) ExpectBlobLike(plain, lean, picks, name);
    ExpectBandLike(plain, lean, 0.8, 1.0, 0.2, 0.8, "floor");
}


// The sun's virtual shadow maps on the tower level with full shading and coarse cascades (a shadow
// resolution of 256): the pool is made once, the tower's shadow still darkens the floor as with
// the cascades alone, the picture agrees with theirs by colour statistics, and the virtual maps'
// edge of the tower's shadow is at least twice as sharp.
TEST_F(VulkanRun, TheSunsVirtualMapsShadowTheTowerLevelAsTheCascadesDoButSharper) {
    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    const auto shot = [&](bool virtualShadows, Result* result = nullptr) {
        fs::create_directories(settings.parent_path());
        std::ofstream(settings) << "{\"graphics\": {\"shadows\": true, \"ssao\": true, \"shadow_resolution\": 256, "
                                << "\"virtual_shadows\": " << (virtualShadows ? "true" : "false") << "}}";
        const fs::path out = root_ / (virtualShadows ? "virtual.png" : "cascades.png");
        fs::remove(out);
        Result r = Run({kTower, "--vulkan", "--size", "480", "270", "--camera", "-1", "-7", "6", "90", "-35",
                        "--frames", "8", "--screenshot", out.string()},
                       "KX_LEAN=0");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        if (result) *result = r;
        return Picture(out);
    };
    const auto shade = [](const Picture& p) {
        return Luminance(p.Mean(0.50, 0.54, 0.44, 0.48)) / std::max(Luminance(p.Mean(0.42, 0.46, 0.36, 0.40)), 1.0);
    };
    // The rows of the 10-90 % ramp from the lit floor into the tower's shadow, down a few columns
    // crossing the shadow's far edge.
    const auto ramp = [](const Picture& p) {
        int rows = 0;
        for (const double column : {0.448, 0.463, 0.479}) {
            std::vector<double> l;
            for (int y = int(0.437 * p.h); y < int(0.585 * p.h); ++y) {
                const unsigned char* c = p.At(int(column * p.w), y);
                l.push_back(0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]);
            }
            const size_t darkest = size_t(std::min_element(l.begin(), l.end()) - l.begin());
            const double lo = l[darkest], hi = *std::max_element(l.begin(), l.begin() + long(darkest) + 1);
            for (size_t i = 0; i < darkest; ++i) rows += l[i] > lo + 0.1 * (hi - lo) && l[i] < hi - 0.1 * (hi - lo);
        }
        return rows;
    };
    const auto red = [](int r, int g, int b) { return r > 90 && r > 1.5 * g && r > 1.5 * b; };
    const auto green = [](int r, int g, int b) { return g > 90 && g > 1.5 * r && g > 1.5 * b; };
    Result r;
    const Picture cascades = shot(false);
    const Picture maps = shot(true, &r);
    ASSERT_FALSE(cascades.rgb.empty());
    ASSERT_EQ(maps.w, cascades.w);
    const std::string log = r.err + r.out;
    const std::string line = "Vulkan: virtual shadow maps, a pool of 8192 x 8192 (4096 pages of 128)";
    EXPECT_TRUE(Has(log, line)) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "made once";
    EXPECT_LT(shade(maps), 0.85) << "the tower's shadow";
    EXPECT_NEAR(shade(maps), shade(cascades), 0.15);
    for (const auto& [name, top, bottom, left, right] :
         {std::tuple{"sky", 0.0, 0.2, 0.0, 1.0}, std::tuple{"floor", 0.8, 1.0, 0.2, 0.8}})
        ExpectBandLike(maps, cascades, top, bottom, left, right, name);
    ExpectBlobLike(maps, cascades, red, "the tower");
    ExpectBlobLike(maps, cascades, green, "the green block");
    const int sharp = ramp(maps), soft = ramp(cascades);
    EXPECT_GT(soft, 0);
    EXPECT_LE(2 * sharp, soft) << "virtual maps " << sharp << " rows, cascades " << soft;
}

// A cloud layer over the whole sky takes the sun off the tower level's floor on both renderers
// alike, where the same level without clouds has its floor in full sun.
TEST_F(VulkanRun, AnOvercastCloudLayerShadesTheSunlitFloorAsOnOpenGl) {
    const fs::path script = root_ / "overcast.lua";
    std::ofstream(script) << "set_clouds{mode = 'volumetric', cover = 1.3, shadows = 1}\n";
    const auto shot = [&](const std::string& renderer, bool overcast) {
        const fs::path out = root_ / "clouds.png";
        fs::remove(out);
        std::vector<std::string> args = {kTower, renderer, "--size", "320", "180", "--frames", "5", "--screenshot",
                                         out.string()};
        if (overcast) args.insert(args.end(), {"--script", script.string()});
        const Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return Picture(out);
    };
    const auto floor = [](const Picture& p) { return Luminance(p.Mean(0.8, 1.0, 0.2, 0.8)); };
    std::map<std::string, Picture> overcast;
    for (const std::string renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Picture clear = shot(renderer, false);
        const Picture cloudy = shot(renderer, true);
        ASSERT_EQ(cloudy.w, clear.w);
        EXPECT_LT(floor(cloudy), 0.85 * floor(clear)) << floor(cloudy) << " against " << floor(clear);
        overcast.emplace(renderer, cloudy);
    }
    ExpectBandLike(overcast.at("--vulkan"), overcast.at("--opengl"), 0.8, 1.0, 0.2, 0.8, "the floor under the clouds");
}

// The spread (standard deviation) of the luminance over rows [top, bottom) x columns [left, right).
double LuminanceSpread(const Picture& p, double top, double bottom, double left, double right) {
    double sum = 0, squares = 0;
    int count = 0;
    for (int y = int(top * p.h); y < int(bottom * p.h); ++y)
        for (int x = int(left * p.w); x < int(right * p.w); ++x, ++count) {
            const unsigned char* c = p.At(x, y);
            const double l = Luminance({double(c[0]), double(c[1]), double(c[2])});
            sum += l;
            squares += l * l;
        }
    const double mean = sum / std::max(count, 1);
    return std::sqrt(std::max(squares / std::max(count, 1) - mean * mean, 0.0));
}

// The mean over rows [top, bottom) x columns [left, right) of each pixel's largest channel difference.
double MeanPixelDifference(const Picture& a, const Picture& b, double top, double bottom, double left, double right) {
    double sum = 0;
    int count = 0;
    for (int y = int(top * a.h); y < int(bottom * a.h); ++y)
        for (int x = int(left * a.w); x < int(right * a.w); ++x, ++count) {
            const unsigned char *p = a.At(x, y), *q = b.At(x, y);
            int most = 0;
            for (int k = 0; k < 3; ++k) most = std::max(most, std::abs(int(p[k]) - int(q[k])));
            sum += most;
        }
    return sum / std::max(count, 1);
}

// Looking up into the tower level's sky: no cover draws the clear sky, scattered cumulus shows
// over it and an overcast layer greys the whole sky over; the two renderers draw the same clouds,
// with the ray-marched layer and with lean shading's fainter flat one.
TEST_F(VulkanRun, TheSkyShowsTheCloudCoverOnBothRenderers) {
    const std::string look = "camera.cut()\ncamera.set(vec3(0, -10, 2), vec3(0, -20, 9))\n";
    const std::map<std::string, std::string> weathers = {
        {"clear", look},
        {"no cover", look + "set_clouds{mode = 'volumetric', cover = 0}\n"},
        {"scattered", look + "set_clouds{mode = 'volumetric', cover = 0.7}\n"},
        {"overcast", look + "set_clouds{mode = 'volumetric', cover = 1.3, type = 'stratus'}\n"},
    };
    const auto shot = [&](const std::string& renderer, const std::string& weather, const std::string& env) {
        const fs::path script = root_ / "weather.lua", out = root_ / "sky.png";
        std::ofstream(script) << weathers.at(weather);
        fs::remove(out);
        const Result r = Run({kTower, renderer, "--size", "320", "180", "--frames", "5", "--screenshot", out.string(),
                              "--script", script.string()},
                             env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        return Picture(out);
    };
    struct Shading {
        const char* env;
        double overcastDiffers;   // mean of each pixel's largest channel difference from the clear sky
        bool patchy;              // broken cloud spreads the sky's luminance more than an overcast
        bool greyer;              // the overcast is nearer grey than the clear sky (the march's thick
                                  // layer is lit from below by the blue zenith alone)
    };
    // Below the sun's glow at the top left.
    const double top = 0.3, bottom = 1.0, left = 0.3, right = 1.0;
    const std::array<double, 3> white{1.0, 1.0, 1.0};
    for (const Shading& shading : {Shading{"KX_LEAN=1", 6.0, false, true}, Shading{"KX_LEAN=0", 10.0, true, false}}) {
        const std::string env = shading.env;
        std::map<std::string, std::map<std::string, Picture>> pictures;
        for (const std::string renderer : {"--opengl", "--vulkan"}) {
            SCOPED_TRACE(env + " " + renderer);
            for (const auto& [weather, script] : weathers) pictures[weather].emplace(renderer, shot(renderer, weather, env));
            const Picture& clear = pictures["clear"].at(renderer);
            const Picture& none = pictures["no cover"].at(renderer);
            const Picture& scattered = pictures["scattered"].at(renderer);
            const Picture& overcast = pictures["overcast"].at(renderer);
            ASSERT_GT(clear.w, 0);
            for (const Picture* p : {&none, &scattered, &overcast}) ASSERT_EQ(p->w, clear.w);
            EXPECT_LT(MeanPixelDifference(none, clear, 0.0, 1.0, 0.0, 1.0), 0.5) << "no cover: the clear sky";
            const double patchy = MeanPixelDifference(scattered, clear, top, bottom, left, right);
            const double grey = MeanPixelDifference(overcast, clear, top, bottom, left, right);
            EXPECT_GT(patchy, 3.0) << "scattered clouds show";
            EXPECT_GT(grey, shading.overcastDiffers) << "an overcast sky is not the clear one";
            if (shading.greyer) {
                EXPECT_LT(ChromaticityDistance(overcast.Mean(top, bottom, left, right), white),
                          ChromaticityDistance(clear.Mean(top, bottom, left, right), white))
                    << "overcast is greyer than the blue sky";
            }
            if (shading.patchy) {
                EXPECT_GT(LuminanceSpread(scattered, top, bottom, left, right),
                          LuminanceSpread(overcast, top, bottom, left, right) + 3.0)
                    << "broken cloud against an even overcast";
            }
        }
        for (const auto& [weather, byRenderer] : pictures)
            for (const double rowTop : {0.0, 0.25, 0.5, 0.75})
                ExpectBandLike(byRenderer.at("--vulkan"), byRenderer.at("--opengl"), rowTop, rowTop + 0.25, 0.0, 1.0,
                               env + " " + weather + " rows from " + std::to_string(rowTop));
    }
}
