// The reference path tracer in real runs of the red tower level (tests/data/make_level_tower.py
// --mild: a grey floor, a red tower, coloured blocks, a sun of Blender's default strength and a
// lamp) at 320 x 180 with two bounces:
// the traced picture starts noisy, converges while nothing moves, and agrees with the raster
// frame on the floor's brightness and colour; the tower reads red.
#include <gtest/gtest.h>

#include <cmath>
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

// The floor in front of the blocks: its mean colour and its pixel-to-pixel noise.
struct Floor {
    double r = 0, g = 0, b = 0, noise = 0;
    double Brightness() const { return (r + g + b) / 3.0; }
    double Share(double c) const { return c / std::max(1.0, r + g + b); }
};

Floor Measure(const e2e::Picture& p) {
    Floor f;
    int n = 0, pairs = 0;
    const int x0 = p.w / 8, x1 = p.w * 7 / 8, y0 = p.h * 78 / 100, y1 = p.h * 97 / 100;
    auto luma = [&](int x, int y) {
        const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
        return 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
    };
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            f.r += q[0];
            f.g += q[1];
            f.b += q[2];
            ++n;
            if (x + 1 < x1) {
                f.noise += std::fabs(luma(x, y) - luma(x + 1, y));
                ++pairs;
            }
        }
    f.r /= n;
    f.g /= n;
    f.b /= n;
    f.noise /= std::max(1, pairs);
    return f;
}

class PathTraceRun : public e2e::WindowedTest {
protected:
    PathTraceRun() : WindowedTest("kx_pathtrace_") {}

    // The picture after `frames` frames, path traced when `traced`; the run's log in `log`.
    e2e::Picture Shoot(const std::string& renderer, bool traced, int frames, std::string& log,
                       const std::string& env = "", const std::string& extra = "") {
        const std::string name = renderer.substr(2) + (traced ? "_traced_" : "_raster_") + std::to_string(frames) +
                                 (extra.empty() ? "" : "_" + std::to_string(std::hash<std::string>{}(extra) % 1000));
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{aa = 'off'"
                              << (traced ? ", path_tracing = true, path_bounces = 2" : "") << extra << "} end\n"
                              << "    if frame == " << frames << " then print('samples', render_stats().path_samples, "
                              << "'hardware', tostring(render_stats().rt_hardware)) end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/tower_mild.glb", renderer, "--size",
                                      std::to_string(kW), std::to_string(kH), "--script", script.string(), "--frames",
                                      std::to_string(frames), "--screenshot", shot.string()},
                                     env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        log = r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }

    // The traced picture converges on the raster one's floor; returns the converged picture.
    e2e::Picture Converges(const std::string& renderer, const std::string& env = "", const std::string& extra = "") {
        std::string log;
        const e2e::Picture raster = Shoot(renderer, false, 3, log, env);
        const e2e::Picture early = Shoot(renderer, true, 3, log, env, extra);
        EXPECT_FALSE(Has(log, "ath tracing isn't available")) << log;
        const e2e::Picture late = Shoot(renderer, true, 24, log, env, extra);
        EXPECT_FALSE(Has(log, "ath tracing isn't available")) << log;
        EXPECT_FALSE(Has(log, "lua: samples  0")) << log;
        if (raster.rgb.empty() || early.rgb.empty() || late.rgb.empty()) {
            ADD_FAILURE() << "no picture";
            return late;
        }
        const Floor a = Measure(raster), b = Measure(early), c = Measure(late);
        EXPECT_GT(b.noise, 3.0 * a.noise + 2.0) << "raster " << a.noise << ", traced " << b.noise;
        EXPECT_LT(c.noise, 0.6 * b.noise) << "after 3 frames " << b.noise << ", after 24 " << c.noise;
        const double ratio = c.Brightness() / std::max(1.0, a.Brightness());
        EXPECT_GT(ratio, 0.5) << c.Brightness() << " against " << a.Brightness();
        EXPECT_LT(ratio, 2.0) << c.Brightness() << " against " << a.Brightness();
        EXPECT_NEAR(c.Share(c.r), a.Share(a.r), 0.08);
        EXPECT_NEAR(c.Share(c.g), a.Share(a.g), 0.08);
        EXPECT_NEAR(c.Share(c.b), a.Share(a.b), 0.08);
        EXPECT_GT(late.Find(0).pixels, 100) << "the tower reads red";
        return late;
    }
};

TEST_F(PathTraceRun, OpenGlConvergesOnTheRasterFloor) { Converges("--opengl"); }

} // namespace

namespace {

// Vulkan under the validation layers: the same convergence, validation silent. With the device
// made without ray queries the compute tracer traces, and the shader check reports the five
// hardware variants.
TEST_F(PathTraceRun, VulkanConvergesWithTheValidationSilentOnRayQueriesAndComputeAlike) {
    const e2e::Picture hardware = Converges("--vulkan", "KX_VK_VALIDATION=1");
    std::string log;
    Shoot("--vulkan", true, 3, log, "KX_VK_VALIDATION=1");
    EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
    EXPECT_TRUE(Has(log, "Vulkan validation on")) << log;
    EXPECT_TRUE(Has(log, "Vulkan: hardware ray tracing (ray queries) on ")) << log;
    EXPECT_TRUE(Has(log, "hardware  true")) << log;
    // The compute tracer gives the same picture.
    const e2e::Picture compute = Shoot("--vulkan", true, 24, log, "KX_VK_VALIDATION=1", ", rt_hardware = false");
    EXPECT_TRUE(Has(log, "hardware  false")) << log;
    EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
    ASSERT_FALSE(compute.rgb.empty());
    const Floor a = Measure(hardware), b = Measure(compute);
    EXPECT_NEAR(a.Brightness(), b.Brightness(), 0.05 * a.Brightness());
    EXPECT_NEAR(a.Share(a.r), b.Share(b.r), 0.01);
    const e2e::Blob ha = hardware.Find(0), hb = compute.Find(0);
    EXPECT_NEAR(ha.pixels, hb.pixels, ha.pixels / 10 + 5) << "the red tower";
}

// A level exported from Blender whose white ground carries a red and green checker picture:
// traced on Vulkan (ray queries and the compute tracer alike) the squares show, so the picture
// reached the tracer's texture layers.
TEST_F(PathTraceRun, VulkanTracesTheGroundsCheckerPicture) {
    for (const char* hardware : {"true", "false"}) {
        const fs::path script = root_ / (std::string("checker_") + hardware + ".lua");
        std::ofstream(script) << "function on_update(dt) graphics{aa = 'off', path_tracing = true, "
                              << "path_bounces = 2, rt_hardware = " << hardware << "} end\n";
        const fs::path shot = root_ / (std::string("checker_") + hardware + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/level_textures/maps/textured.gltf", "--vulkan",
                                      "--size", std::to_string(kW), std::to_string(kH), "--camera", "0", "-8", "5",
                                      "90", "-30", "--script", script.string(), "--frames", "8", "--screenshot",
                                      shot.string()},
                                     "", e2e::ValidatedWait());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "ath tracing isn't available")) << r.err;
        const e2e::Picture p = e2e::LoadPicture(shot.string());
        ASSERT_FALSE(p.rgb.empty());
        EXPECT_GT(p.Find(0).pixels, p.w * p.h / 10) << "red squares, rt_hardware " << hardware;
        EXPECT_GT(p.Find(1).pixels, p.w * p.h / 10) << "green squares, rt_hardware " << hardware;
    }
}

TEST_F(PathTraceRun, WithoutRayQueriesTheHardwareShadersAreCheckedAndTheComputeTracerTraces) {
    std::string log;
    const e2e::Picture p = Shoot("--vulkan", true, 3, log, "KX_RT_HARDWARE=0 KX_RT_SHADER_CHECK=1");
    for (const char* name : {"pathtrace.comp", "ddgi_trace.comp", "rt_shadows.comp", "rt_reflections.comp",
                             "rt_lamp_shadows.comp"})
        EXPECT_TRUE(Has(log, std::string("Hardware ray tracing shader ") + name + ": compiles")) << log;
    EXPECT_TRUE(Has(log, "lua: samples  2")) << log;  // two traced frames before the third update
    EXPECT_GT(p.Find(0).pixels, 100) << "the tower reads red";
}

} // namespace
