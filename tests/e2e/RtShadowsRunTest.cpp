// Ray-traced shadows in real runs on Vulkan under the validation layers. The pillar level
// (tests/data/make_level_pillar.py: a dark pillar 2 m across 15 m before the camera, a low sun
// from the left): with a 10 m shadow distance the raster path casts no shadow there, the traced
// one lays the pillar's long shadow across the lit floor. The tower level's point lamp, traced for
// the depth pre-pass's pixels, lights and shadows the floor as its shadow tiles do, with full and
// lean shading and with MSAA. Seen steeply from above (make_level_tower.py --glossy --above), the polished floor
// before the red tower shows the tower's reflection only when it is traced: the tower stands
// beyond the top of the picture, where the screen-space reflections can't find it.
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

constexpr int kW = 320, kH = 180;

double Luma(const e2e::Picture& p, int x, int y) {
    const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
    return 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
}

// The floor where the pillar's shadow lies (the darkest pixel of each column of that band, on
// average) over the lit floor nearer the camera in the same columns.
double ShadowOverLit(const e2e::Picture& p) {
    double shadow = 0, lit = 0;
    int columns = 0, litCount = 0;
    for (int x = p.w * 50 / 100; x < p.w * 70 / 100; ++x, ++columns) {
        double darkest = 255;
        for (int y = p.h * 45 / 100; y < p.h * 58 / 100; ++y) darkest = std::min(darkest, Luma(p, x, y));
        shadow += darkest;
        for (int y = p.h * 68 / 100; y < p.h * 80 / 100; ++y, ++litCount) lit += Luma(p, x, y);
    }
    return (shadow / std::max(columns, 1)) / std::max(1.0, lit / std::max(litCount, 1));
}

class RtShadowsRun : public e2e::WindowedTest {
public:
    RtShadowsRun() : WindowedTest("kx_rtshadows_") {}

    // A run of `level` at 320 x 180 with the graphics settings given; at frame 10 it prints
    // "traced" and the statistics named in `report`.
    e2e::Picture Shoot(const std::string& level, const std::string& name, const std::string& settings,
                       std::string& log, const std::string& env = "KX_VK_VALIDATION=1",
                       const std::string& report = "tostring(s.rt_shadows), s.rt_lamp_shadows",
                       const std::string& aa = "off", int width = kW, int height = kH) {
        // A window wider than the suite's display gets a display of its own, of its size.
        const bool own = width > 1280 || height > 720;
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{aa = '" << aa << "', ssao = true, " << settings
                              << "} end\n"
                              << "    if frame == 10 then local s = render_stats()\n"
                              << "        print('traced', " << report << ") end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const std::vector<std::string> args = {std::string(KX_TEST_DATA_DIR) + "/" + level, "--vulkan", "--size",
                                               std::to_string(width), std::to_string(height), "--script",
                                               script.string(), "--frames", "16", "--screenshot", shot.string()};
        e2e::RunOptions o;
        o.display = true;
        o.env = own ? env + " KX_OWN_DISPLAY_SCREEN=" + std::to_string(width + 64) + "x" + std::to_string(height + 64) + "x24"
                    : env;
        o.wrapper = own ? e2e::kOwnDisplayWrapper : e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::ValidatedWait();
        const Result r = RunProcess(e2e::Bin(), args, o);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        log = r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

TEST_F(RtShadowsRun, TracedSunShadowReachesPastTheShadowDistance) {
    std::string log;
    const e2e::Picture raster = Shoot("pillar.glb", "raster", "shadow_distance = 10, rt_shadows = false", log);
    EXPECT_TRUE(Has(log, "lua: traced  false  0")) << log;
    ASSERT_FALSE(raster.rgb.empty());
    EXPECT_GE(ShadowOverLit(raster), 0.95) << "no raster shadow beyond 10 m";
    // Ray queries, then the compute tracer, and with MSAA (the ambient occlusion's pre-pass depth).
    struct Case {
        const char *name, *hardware, *env;
    };
    for (const Case& c : {Case{"queries", "true", "KX_VK_VALIDATION=1"}, Case{"compute", "false", "KX_VK_VALIDATION=1"},
                          Case{"msaa", "false", "KX_VK_VALIDATION=1 KX_SINGLE_TARGET=1 KX_MSAA=4"}}) {
        SCOPED_TRACE(c.name);
        const e2e::Picture traced =
            Shoot("pillar.glb", std::string("traced_") + c.name,
                  std::string("shadow_distance = 10, rt_shadows = true, rt_hardware = ") + c.hardware, log, c.env);
        EXPECT_TRUE(Has(log, "lua: traced  true  0")) << log;
        ASSERT_FALSE(traced.rgb.empty());
        EXPECT_LT(ShadowOverLit(traced), 0.85) << "the pillar's traced shadow";
    }
}

TEST_F(RtShadowsRun, TracedLampShadowsAgreeWithTheLampsShadowTiles) {
    std::string log;
    const std::string full = "KX_VK_VALIDATION=1 KX_LEAN=0";
    const e2e::Picture tiles = Shoot("tower.glb", "tiles", "shadows = true, rt_lamp_shadows = false", log, full);
    EXPECT_TRUE(Has(log, "lua: traced  false  0")) << log;
    const e2e::Picture traced = Shoot("tower.glb", "lamps", "shadows = true, rt_lamp_shadows = true", log, full);
    EXPECT_TRUE(Has(log, "lua: traced  false  1")) << log << "the point lamp holds a traced slot";
    ASSERT_EQ(tiles.rgb.size(), traced.rgb.size());
    ASSERT_FALSE(tiles.rgb.empty());
    double difference = 0;
    for (size_t i = 0; i < tiles.rgb.size(); ++i) difference += std::abs(int(tiles.rgb[i]) - int(traced.rgb[i]));
    EXPECT_LT(difference / double(tiles.rgb.size()), 1.5) << "the traced mask keeps the lamp's light and shadow";
}

// The night level (make_level_tower.py --night): the point lamp alone lights the floor, and the
// green block between it and the floor behind lays its shadow there. Pixels of the lit floor are
// those brighter than 40 without shadows; the shadow is where the lamp's shadow tiles leave less
// than 60 % of that light, the open floor where they leave over 90 %.
struct LampShadowAreas {
    int shadow = 0, shadowDark = 0, open = 0, openLit = 0;
};

LampShadowAreas CompareWithTheTiles(const e2e::Picture& none, const e2e::Picture& tiles, const e2e::Picture& traced) {
    LampShadowAreas a;
    for (int y = 0; y < none.h; ++y)
        for (int x = 0; x < none.w; ++x) {
            const double unshadowed = Luma(none, x, y), tiled = Luma(tiles, x, y), ray = Luma(traced, x, y);
            if (unshadowed <= 40.0) continue;
            if (tiled < 0.6 * unshadowed) {
                ++a.shadow;
                a.shadowDark += ray < 0.75 * unshadowed;
            } else if (tiled > 0.9 * unshadowed) {
                ++a.open;
                a.openLit += ray > 0.8 * unshadowed;
            }
        }
    return a;
}

// Full and lean shading, and MSAA (on one scene target, with full shading): the traced lamp
// shadow lies where the shadow tiles put it and leaves the open floor lit.
TEST_F(RtShadowsRun, TracedLampShadowFallsWhereTheTilesPutItOnEveryShadingPath) {
    struct Path {
        const char *name, *env;
    };
    for (const Path& path : {Path{"full", "KX_LEAN=0"}, Path{"lean", "KX_LEAN=1"},
                             Path{"msaa", "KX_LEAN=0 KX_SINGLE_TARGET=1 KX_MSAA=4"}}) {
        SCOPED_TRACE(path.name);
        std::string log;
        const std::string env = std::string("KX_VK_VALIDATION=1 ") + path.env;
        const std::string night = "tower_night.glb", name = path.name;
        const e2e::Picture none = Shoot(night, "lamp_none_" + name, "shadows = false, rt_lamp_shadows = false", log, env);
        const e2e::Picture tiles = Shoot(night, "lamp_tiles_" + name, "shadows = true, rt_lamp_shadows = false", log, env);
        EXPECT_TRUE(Has(log, "lua: traced  false  0")) << log;
        const e2e::Picture traced = Shoot(night, "lamp_traced_" + name, "shadows = true, rt_lamp_shadows = true", log, env);
        EXPECT_TRUE(Has(log, "lua: traced  false  1")) << log << "the point lamp holds a traced slot";
        ASSERT_FALSE(none.rgb.empty());
        ASSERT_EQ(none.rgb.size(), tiles.rgb.size());
        ASSERT_EQ(none.rgb.size(), traced.rgb.size());
        const LampShadowAreas a = CompareWithTheTiles(none, tiles, traced);
        EXPECT_GT(a.shadow, kW * kH / 100) << "the block's shadow from the lamp";
        EXPECT_GT(a.open, kW * kH / 10) << "the floor the lamp reaches";
        EXPECT_GE(a.shadowDark, a.shadow * 8 / 10) << "traced dark where the block stands before the lamp";
        EXPECT_GE(a.openLit, a.open * 9 / 10) << "traced lit where nothing stands before the lamp";
    }
}

// At a render width past a quarter of the device's largest image (16,384 on lavapipe) the mask's
// four blocks go two by two: the lamp still casts its traced shadow behind the block.
TEST_F(RtShadowsRun, TracedLampShadowsReachRenderWidthsPastAQuarterOfTheLargestImage) {
    constexpr int kWide = 4160, kLow = 160;
    std::string log;
    const std::string env = "KX_VK_VALIDATION=1 KX_LEAN=0", night = "tower_night.glb";
    const e2e::Picture none = Shoot(night, "wide_none", "shadows = false, rt_lamp_shadows = false", log, env,
                                    "tostring(s.rt_shadows), s.rt_lamp_shadows", "off", kWide, kLow);
    const e2e::Picture tiles = Shoot(night, "wide_tiles", "shadows = true, rt_lamp_shadows = false", log, env,
                                     "tostring(s.rt_shadows), s.rt_lamp_shadows", "off", kWide, kLow);
    const e2e::Picture traced = Shoot(night, "wide_traced", "shadows = true, rt_lamp_shadows = true", log, env,
                                      "tostring(s.rt_shadows), s.rt_lamp_shadows, s.render_width", "off", kWide, kLow);
    EXPECT_TRUE(Has(log, "lua: traced  false  1  4160")) << log;
    EXPECT_FALSE(Has(log, "ray-traced lamp shadows are off")) << log;
    ASSERT_EQ(none.w, kWide);
    ASSERT_EQ(none.rgb.size(), tiles.rgb.size());
    ASSERT_EQ(none.rgb.size(), traced.rgb.size());
    const LampShadowAreas a = CompareWithTheTiles(none, tiles, traced);
    EXPECT_GT(a.shadow, 200) << "the block's shadow from the lamp";
    EXPECT_GE(a.shadowDark, a.shadow * 8 / 10) << "traced dark where the block stands before the lamp";
    EXPECT_GE(a.openLit, a.open * 9 / 10) << "traced lit where nothing stands before the lamp";
}

// Red pixels in the middle columns of the picture's top quarter, where the floor mirrors the tower.
int RedAtTheTop(const e2e::Picture& p) {
    int red = 0;
    for (int y = 0; y < p.h / 4; ++y)
        for (int x = p.w / 2 - 3; x <= p.w / 2 + 3; ++x) {
            const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            red += q[0] > q[1] + 30 && q[0] > q[2] + 30;
        }
    return red;
}

// On full and lean shading alike: with the denoiser the hits take the level's lamp; without
// it, the sky's light. Lean shading's denoised picture is full shading's.
TEST_F(RtShadowsRun, TracedReflectionsShowTheTowerBeyondTheTopOfThePicture) {
    e2e::Picture fullDenoised;
    const std::string report = "tostring(s.rt_reflections), tostring(s.rt_denoised), tostring(s.rt_reflection_lamps)";
    struct Path {
        const char *name, *env;
    };
    for (const Path& path : {Path{"full", "KX_LEAN=0"}, Path{"lean", "KX_LEAN=1"}}) {
        SCOPED_TRACE(path.name);
        std::string log;
        const std::string env = std::string("KX_VK_VALIDATION=1 ") + path.env;
        const e2e::Picture screen =
            Shoot("tower_above.glb", std::string("screen_") + path.name, "ssr = true, rt_reflections = false", log, env, report, "taa");
        EXPECT_TRUE(Has(log, "lua: traced  false  false  false")) << log;
        ASSERT_FALSE(screen.rgb.empty());
        EXPECT_EQ(RedAtTheTop(screen), 0) << "the screen-space reflections can't see the tower";
        struct Case {
            const char *name, *settings, *printed;
        };
        for (const Case& k : {Case{"denoised", "rt_denoise = true", "lua: traced  true  true  true"},
                              Case{"blurred", "rt_denoise = false", "lua: traced  true  false  false"}}) {
            SCOPED_TRACE(k.settings);
            const e2e::Picture traced = Shoot("tower_above.glb", std::string(k.name) + "_" + path.name,
                                              std::string("ssr = true, rt_reflections = true, ") + k.settings, log, env,
                                              report, "taa");
            EXPECT_TRUE(Has(log, k.printed)) << log;
            ASSERT_FALSE(traced.rgb.empty());
            EXPECT_GT(RedAtTheTop(traced), 7 * screen.h / 4 / 3) << "the tower's reflection in the floor";
            if (std::string(k.name) != "denoised") continue;
            if (fullDenoised.rgb.empty()) {
                fullDenoised = traced;
            } else {
                ASSERT_EQ(traced.rgb.size(), fullDenoised.rgb.size());
                EXPECT_LT(e2e::MeanDifference(traced, fullDenoised), 1.5) << "denoised as with full shading";
            }
        }
    }
}

} // namespace
