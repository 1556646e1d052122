// Screenshot runs of Blender-made particle levels on both renderers: an orange emitter before a
// near-black wall glows above itself (additive and alpha-blended alike), the Vulkan pictures
// agree with the OpenGL ones, skipping the pass leaves the empty stage, a Vulkan frame makes the
// particle pipelines only when it has particles (and then draws them from the first frame), and
// particles falling onto a collide floor stay above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kLevels = std::string(KX_TEST_DATA_DIR) + "/level_particles/";
constexpr int kW = 480, kH = 270;

struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* At(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
    // The mean colour of rows [y0, y1) x columns [x0, x1).
    std::array<double, 3> Mean(int x0, int x1, int y0, int y1) const {
        std::array<double, 3> sum{0, 0, 0};
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++n)
                for (int k = 0; k < 3; ++k) sum[k] += At(x, y)[k];
        for (double& v : sum) v /= std::max(n, 1);
        return sum;
    }
    // The lowest row holding a lit (particle) pixel; -1 for none.
    int LowestLitRow() const {
        for (int y = h - 1; y >= 0; --y)
            for (int x = 0; x < w; ++x)
                if (At(x, y)[0] > 60) return y;
        return -1;
    }
    int LitPixels(int y0, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < w; ++x) n += At(x, y)[0] > 60 ? 1 : 0;
        return n;
    }
};

double Luminance(const std::array<double, 3>& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

class ParticlesRun : public e2e::WindowedTest {
protected:
    ParticlesRun() : WindowedTest("kx_particles_") {}

    Shot Take(const std::string& level, const std::string& renderer, const std::string& env = "", int frames = 30) {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        const std::string validation = renderer == "--vulkan" ? "KX_VK_VALIDATION=1 " : "";
        Result r = RunWindowed({kLevels + level, renderer, "--size", std::to_string(kW), std::to_string(kH), "--frames",
                                std::to_string(frames), "--screenshot", out.string()},
                               validation + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        Shot s;
        int n = 0;
        if (stbi_uc* px = stbi_load(out.string().c_str(), &s.w, &s.h, &n, 3)) {
            s.rgb.assign(px, px + size_t(s.w) * size_t(s.h) * 3);
            stbi_image_free(px);
        }
        EXPECT_EQ(s.w, kW) << level << " " << renderer;
        return s;
    }
};

// The emitter sits at the picture's centre; its particles rise into the band above it.
constexpr int kX0 = 200, kX1 = 280, kY0 = 95, kY1 = 140;

TEST_F(ParticlesRun, AnOrangeEmitterGlowsAboveItselfOnBothRenderers) {
    std::array<double, 3> seen[2][2];
    const char* const renderers[2] = {"--opengl", "--vulkan"};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(renderers[r]);
        const Shot none = Take("none.glb", renderers[r]);
        if (none.rgb.empty()) continue;
        const auto stage = none.Mean(kX0, kX1, kY0, kY1);
        EXPECT_LT(Luminance(stage), 12.0) << "the wall is near black";
        const char* const levels[2] = {"glow.glb", "blend.glb"};
        for (int l = 0; l < 2; ++l) {
            SCOPED_TRACE(levels[l]);
            const Shot lit = Take(levels[l], renderers[r]);
            if (lit.rgb.empty()) continue;
            const auto region = lit.Mean(kX0, kX1, kY0, kY1);
            seen[r][l] = region;
            EXPECT_GE(Luminance(region) - Luminance(stage), 15.0);
            EXPECT_GE(region[0] - stage[0], 15.0) << "redder";
            // Orange: the additive core adds up to white, its edges stay orange.
            EXPECT_GT(region[0], region[2] + 3.0) << "orange, not blue";
            // Nothing below the emitter: they rise.
            const auto below = lit.Mean(kX0, kX1, 180, 260);
            EXPECT_LT(Luminance(below), Luminance(stage) + 5.0);
        }
    }
    // Vulkan's pictures agree with OpenGL's by their colour statistics.
    for (int l = 0; l < 2; ++l) {
        const double gl = Luminance(seen[0][l]), vk = Luminance(seen[1][l]);
        EXPECT_GE(vk, 0.6 * gl) << l;
        EXPECT_LE(vk, 1.6 * gl) << l;
        const double sg = std::max(seen[0][l][0] + seen[0][l][1] + seen[0][l][2], 1.0);
        const double sv = std::max(seen[1][l][0] + seen[1][l][1] + seen[1][l][2], 1.0);
        EXPECT_NEAR(seen[1][l][0] / sv, seen[0][l][0] / sg, 0.06) << l;
    }
    // Skipping the pass on Vulkan leaves the empty stage.
    const Shot skipped = Take("glow.glb", "--vulkan", "KX_SKIP=particles");
    if (!skipped.rgb.empty()) {
        EXPECT_LT(Luminance(skipped.Mean(kX0, kX1, kY0, kY1)), 12.0);
    }
}

// The pipelines a Vulkan run's first frame read, as the debug log names them once its second
// frame starts: the last run's line of the user folder's log.
std::string FirstFrameReads(const fs::path& root) {
    const std::string log = e2e::Slurp(root / "home" / "user" / "Quillmoor" / "log.txt");
    const std::string mark = "Vulkan: the first frame read ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// A Vulkan frame makes only the pipelines it draws or dispatches with: the stage's first frame,
// without an emitter, reads no particle pipeline; the emitter's reads the simulation's and the
// sprites' (waiting while they are made) and its first picture shows the particles already.
TEST_F(ParticlesRun, VulkansFirstFrameReadsTheParticlePipelinesOnlyWithAnEmitterAndDrawsIt) {
    for (const bool emitter : {false, true}) {
        const std::string level = emitter ? "glow.glb" : "none.glb";
        SCOPED_TRACE(level);
        const Shot second = Take(level, "--vulkan", "", 2);
        const std::string reads = FirstFrameReads(root_);
        ASSERT_TRUE(Has(reads, "vk_tonemap.frag")) << reads;
        EXPECT_EQ(Has(reads, "particle_sim.comp"), emitter) << reads;
        EXPECT_EQ(Has(reads, "vk_particle.frag"), emitter) << reads;
        EXPECT_FALSE(Has(reads, "particle_keys.comp") || Has(reads, "particle_sort.comp")) << "additive: no sort\n"
                                                                                          << reads;
        const Shot first = Take(level, "--vulkan", "", 1);
        if (first.rgb.empty()) continue;
        EXPECT_EQ(first.LitPixels(kY0, kY1) > 0, emitter);
    }
}

// The emitter at 1.5 m drops its particles onto a floor at 0.6 m: at 3 m from the eye that
// height shows near row 193, and a particle 0.25 m nearer a few rows lower.
TEST_F(ParticlesRun, ParticlesStayAboveTheirCollideFloor) {
    constexpr int kFloorRow = 203;
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Shot bounce = Take("bounce.glb", renderer), die = Take("die.glb", renderer);
        if (bounce.rgb.empty() || die.rgb.empty()) continue;
        EXPECT_GT(bounce.LitPixels(150, kFloorRow), 0) << "they reached the floor";
        EXPECT_LE(bounce.LowestLitRow(), kFloorRow);
        EXPECT_GE(bounce.LowestLitRow(), 180);
        EXPECT_LE(die.LowestLitRow(), kFloorRow);
        // Bouncing particles gather at the floor; dying ones leave it.
        EXPECT_GT(bounce.LitPixels(175, kFloorRow), die.LitPixels(175, kFloorRow));
    }
}

} // namespace
