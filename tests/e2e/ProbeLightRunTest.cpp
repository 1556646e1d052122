// Probe lighting in real runs of the red wall level (tests/data/make_level_gi.py: a light grey
// floor before a red wall 10 m long, lit face on by a low sun): with "gi" on, the floor before
// the wall turns redder than with it off, the run logs its probe layout and the statistics count
// the probes; with it off they stay zero. Vulkan, under the validation layers, shows the same
// picture as OpenGL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

constexpr int kW = 320, kH = 180;

// The floor just before the wall's foot: its share of red in r + g + b.
double FloorRedShare(const e2e::Picture& p) {
    double r = 0, sum = 0;
    for (int y = p.h * 53 / 100; y < p.h * 59 / 100; ++y)
        for (int x = p.w * 27 / 100; x < p.w * 73 / 100; ++x) {
            const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            if (x > p.w * 45 / 100 && x < p.w * 55 / 100) continue;   // the player's body
            r += q[0];
            sum += q[0] + q[1] + q[2];
        }
    return r / std::max(1.0, sum);
}

class ProbeLightRun : public e2e::WindowedTest {
public:
    ProbeLightRun() : WindowedTest("kx_probelight_") {}

    e2e::Picture Shoot(const std::string& renderer, bool gi, std::string& log, const std::string& env = "",
                       const std::string& extra = "", int frames = 22) {
        const std::string name = renderer.substr(2) + (gi ? "_gi" : "_plain") + (extra.empty() ? "" : "_extra");
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{aa = 'off', gi = " << (gi ? "true" : "false") << extra << "} end\n"
                              << "    if frame == 20 then local s = render_stats()\n"
                              << "        print('probes', s.gi_probes, 'fitted', tostring(s.gi_fitted), 'traced', "
                              << "s.gi_traced, 'budget', s.gi_budget) end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/gi_wall.glb", renderer, "--size",
                                      std::to_string(kW), std::to_string(kH), "--script", script.string(), "--frames",
                                      std::to_string(frames), "--screenshot", shot.string()},
                                     env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        log = r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

// The red wall's bleed on one renderer; returns the picture with the probes.
e2e::Picture Bleeds(ProbeLightRun& run, const std::string& renderer, const std::string& env = "") {
    std::string log;
    const e2e::Picture plain = run.Shoot(renderer, false, log, env);
    EXPECT_TRUE(Has(log, "lua: probes  0  fitted  false  traced  0  budget  0")) << log;
    EXPECT_FALSE(Has(log, "GI: ")) << log;
    const e2e::Picture lit = run.Shoot(renderer, true, log, env);
    EXPECT_FALSE(Has(log, "lobal illumination isn't available")) << log;
    EXPECT_FALSE(Has(log, "GI isn't available")) << log;
    EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
    // The level is 24 m across: one fitted grid, every probe traced at once.
    EXPECT_TRUE(Has(log, "GI: 18 x 5 x 18 probes, 1.5 m apart, 1536 updated a frame")) << log;
    EXPECT_TRUE(Has(log, "lua: probes  1620  fitted  true  traced  1536  budget  1536")) << log;
    if (plain.rgb.empty() || lit.rgb.empty()) {
        ADD_FAILURE() << "no picture";
        return lit;
    }
    const double without = FloorRedShare(plain), with = FloorRedShare(lit);
    EXPECT_GT(with, without + 0.015) << "red share " << with << " with probes, " << without << " without";
    EXPECT_GT(lit.Find(0).pixels, 1000) << "the wall reads red";
    return lit;
}

TEST_F(ProbeLightRun, OpenGlAndVulkanBleedTheWallsRedOntoTheFloorAlike) {
    const e2e::Picture gl = Bleeds(*this, "--opengl");
    const e2e::Picture vk = Bleeds(*this, "--vulkan", "KX_VK_VALIDATION=1");
    ASSERT_FALSE(gl.rgb.empty());
    ASSERT_FALSE(vk.rgb.empty());
    EXPECT_NEAR(FloorRedShare(gl), FloorRedShare(vk), 0.01);
    const e2e::Blob a = gl.Find(0), b = vk.Find(0);
    EXPECT_NEAR(a.pixels, b.pixels, a.pixels / 10 + 5) << "the red wall";
}

// Cascades asked for over the small level: three round the camera, traced at the compute
// tracer's budget on each renderer, Vulkan naming the missing ray-tracing hardware.
TEST_F(ProbeLightRun, CascadesAreLaidOutRoundTheCameraOnBothRenderers) {
    struct Case {
        const char* renderer;
        const char* line;
    } cases[] = {
        {"--opengl", "GI: 3 cascades of 24 x 12 x 24 probes round the camera, 2.0 m apart at first, up to 384 a frame\n"},
        {"--vulkan", "GI: 3 cascades of 24 x 12 x 24 probes round the camera, 2.0 m apart at first, up to 768 a frame"
                     " (no ray tracing hardware)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer);
        std::string log;
        Shoot(c.renderer, true, log, "", ", gi_cascades = 3, rt_hardware = false", 3);
        EXPECT_TRUE(Has(log, c.line)) << log;
    }
}

} // namespace
