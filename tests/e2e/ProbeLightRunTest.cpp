// Probe lighting in real runs of the red wall level (tests/data/make_level_gi.py: a light grey
// floor before a red wall 10 m long, lit face on by a low sun): with "gi" on, the floor before
// the wall turns redder than with it off, the run logs its probe layout and the statistics count
// the probes; with it off they stay zero. Vulkan, under the validation layers, shows the same
// picture as OpenGL. In the closed room of thin walls (tests/data/make_level_gi_room.py) the
// probes keep the bright lamp's light inside: no spots on the roof or along the wall's foot. At
// the highest tier Vulkan's first frame reads only the tracer its probes' rays go through.
#include <gtest/gtest.h>

#include <algorithm>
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
                       const std::string& extra = "", int frames = 22, const std::string& level = "gi_wall") {
        const std::string name =
            level + "_" + renderer.substr(2) + (gi ? "_gi" : "_plain") + (extra.empty() ? "" : "_extra");
        const fs::path script = root_ / (name + ".lua");
        std::ofstream(script) << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                              << "    if frame == 1 then graphics{aa = 'off', gi = " << (gi ? "true" : "false") << extra << "} end\n"
                              << "    if frame == 20 then local s = render_stats()\n"
                              << "        print('probes', s.gi_probes, 'fitted', tostring(s.gi_fitted), 'traced', "
                              << "s.gi_traced, 'budget', s.gi_budget) end\n"
                              << "end\n";
        const fs::path shot = root_ / (name + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/" + level + ".glb", renderer, "--size",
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

// The pipelines the last Vulkan run's first frame read, as the debug log of the run's user
// folder names them once its second frame starts.
std::vector<std::string> FirstFrameReads(const fs::path& root) {
    const std::string log = e2e::Slurp(root / "home" / "user" / "Quillmoor Tests" / "log.txt");
    const size_t at = log.rfind("Vulkan: the first frame read ");
    if (at == std::string::npos) return {};
    const size_t from = log.find(": ", log.find(" pipelines", at)) + 2;
    const std::string list = log.substr(from, log.find('\n', from) - from);
    std::vector<std::string> names;
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(", ", start), list.size());
        names.push_back(list.substr(start, comma - start));
        start = comma + 2;
    }
    return names;
}

// At the highest tier Vulkan's first frame reads the probes' pipelines and, of the two tracers,
// only the one their rays go through: ray queries on this device, the compute tracer with
// "rt_hardware" off. Either way that first frame's floor already takes the wall's red.
TEST_F(ProbeLightRun, VulkansFirstFrameAtTheHighestTierReadsOnlyTheTracerItTracesWith) {
    const auto shoot = [&](bool gi, std::string& log, const std::string& extra) {
        // Saved anew each run: a run saves what its script changed.
        const fs::path folder = root_ / "home" / "user" / "Quillmoor Tests";
        fs::create_directories(folder);
        std::ofstream(folder / "settings.json", std::ios::trunc) << e2e::kUltraSettings;
        const e2e::Picture shot = Shoot("--vulkan", gi, log, "KX_VK_VALIDATION=1", extra, 2);
        EXPECT_TRUE(Has(log, "Graphics quality: ultra (saved settings)")) << log;
        EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
        return shot;
    };
    std::string log;
    const e2e::Picture plain = shoot(false, log, "");
    const struct Case {
        const char* extra;
        const char* tracer;
        const char* other;
    } cases[] = {
        {"", "ddgi_trace.comp (RT_HARDWARE)", "ddgi_trace.comp"},
        {", rt_hardware = false", "ddgi_trace.comp", "ddgi_trace.comp (RT_HARDWARE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracer);
        const e2e::Picture lit = shoot(true, log, c.extra);
        EXPECT_TRUE(Has(log, "Vulkan: hardware ray tracing (ray queries) on ")) << log;
        EXPECT_TRUE(Has(log, "GI: 18 x 5 x 18 probes, 1.5 m apart, 1536 updated a frame")) << log;
        const std::vector<std::string> reads = FirstFrameReads(root_);
        std::string listed;
        for (const std::string& name : reads) listed += name + "; ";
        const auto times = [&](const std::string& name) { return std::count(reads.begin(), reads.end(), name); };
        for (const char* name : {c.tracer, "ddgi_relocate.comp", "ddgi_irradiance.comp", "ddgi_distance.comp"})
            EXPECT_EQ(times(name), 1) << name << " in " << listed;
        EXPECT_EQ(times(c.other), 0) << listed;
        ASSERT_FALSE(plain.rgb.empty());
        ASSERT_FALSE(lit.rgb.empty());
        const double without = FloorRedShare(plain), with = FloorRedShare(lit);
        EXPECT_GT(with, without + 0.015) << "red share " << with << " with probes, " << without << " without";
    }
}

// The mean brightness of the 3 x 3 pixel blocks in a box of the picture (given in hundredths of
// its width and height), and the brightest of them.
struct Patch {
    double mean = 0, brightest = 0;
};

Patch Brightness(const e2e::Picture& p, int x0, int x1, int y0, int y1) {
    Patch patch;
    int blocks = 0;
    for (int y = p.h * y0 / 100; y + 3 <= p.h * y1 / 100; y += 3)
        for (int x = p.w * x0 / 100; x + 3 <= p.w * x1 / 100; x += 3) {
            double sum = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx) {
                    const unsigned char* q = &p.rgb[(static_cast<size_t>(y + dy) * p.w + x + dx) * 3];
                    sum += 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
                }
            patch.mean += sum / 9;
            patch.brightest = std::max(patch.brightest, sum / 9);
            ++blocks;
        }
    patch.mean /= std::max(blocks, 1);
    return patch;
}

// The room's walls are 0.1 m boxes, a lamp shines at its ceiling from inside and the evening
// outside is dark: seen from outside, the roof over the ceiling's joints and the ground along the
// wall's foot stay at the wall's own level, with no brighter spot where a probe inside sits.
TEST_F(ProbeLightRun, ThinWallsKeepTheRoomsLightInsideOnBothRenderers) {
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        std::string log;
        const e2e::Picture shot = Shoot(renderer, true, log, "KX_VK_VALIDATION=1", "", 40, "gi_room");
        EXPECT_TRUE(Has(log, "GI: 18 x 4 x 18 probes, 1.5 m apart")) << log;
        EXPECT_FALSE(Has(log, "Vulkan validation:")) << log;
        ASSERT_FALSE(shot.rgb.empty());
        const Patch wall = Brightness(shot, 37, 63, 41, 65);
        const Patch roof = Brightness(shot, 40, 60, 28, 37);
        const Patch foot = Brightness(shot, 36, 64, 69, 72);
        EXPECT_GT(wall.mean, 5.0) << "the wall is drawn";
        // When the probes behind the ceiling keep the weight the distance bound leaves them, the
        // roof's spots reach 1.6 times the wall's mean; with those weights crushed, 1.1.
        EXPECT_LT(roof.brightest, wall.mean * 1.3) << "roof " << roof.brightest << ", wall " << wall.mean;
        EXPECT_LT(foot.brightest, wall.mean * 1.3) << "foot " << foot.brightest << ", wall " << wall.mean;
        EXPECT_LT(roof.brightest, roof.mean * 1.25) << "a spot on the roof: " << roof.brightest << " / " << roof.mean;
        EXPECT_LT(foot.brightest, foot.mean * 1.25) << "a spot at the foot: " << foot.brightest << " / " << foot.mean;
    }
}

} // namespace
