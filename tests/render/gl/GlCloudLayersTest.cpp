// The sky's cloud layers run on the GPU by a compute dispatch and read back: the programs' cover
// against its CPU twins at the same points, and the layers along view rays (clear under no cover,
// none along the horizon or beyond the far distance, dark without light, a fixed march however
// thick the layer, the lean flat layer).
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "ComputeKernel.h"
#include "GlPostFixture.h"
#include "gameplay/Clouds.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"

namespace kx::gltest {
namespace {

// The kernel reads the six cloud vectors from the first six inputs; each work group then takes
// its own inputs behind them.
std::string CloudKernel(const std::string& body, bool lean) {
    // The text ends inside main, after i is declared; the body is pasted there and the closing
    // brace added behind it. A body can therefore use points, results, frame and i, and must leave
    // its own braces balanced.
    std::string s = "#version 450 core\n#define VK_SET 0\n";
    // Has to come before clouds.glsl is included, as a define placed after it could not change how
    // that code is compiled.
    if (lean) s += "#define KX_LEAN 1\n";
    s += R"(layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Points { vec4 points[]; };
layout(std430, binding = 1) writeonly buffer Results { vec4 results[]; };
struct FrameValues { vec4 clouds0, clouds1, clouds2, clouds3, clouds4, clouds5; };
FrameValues frame;
layout(binding = 2) uniform sampler2D uTextures[1];
#define TEXTURE_SLOT(i) 0
#include "clouds.glsl"
void main() {
    frame.clouds0 = points[0]; frame.clouds1 = points[1]; frame.clouds2 = points[2];
    frame.clouds3 = points[3]; frame.clouds4 = points[4]; frame.clouds5 = points[5];
    const uint i = gl_WorkGroupID.x;
)" + body + "}\n";
    return s;
}

// Cover, cirrus and the sunlight let through, at a point (x, y, z).
const char* kCoverBody = R"(
    const vec3 p = points[6 + i].xyz;
    results[i] = vec4(CloudColumn(CloudCoverNoise(p.xz)), CirrusCover(p.xz, false),
                      CloudShadow(p, normalize(vec3(0.3, 1.0, 0.2))), 0.0);
)";

// Along the ray from eye (input 6 + 2i) in dir (input 7 + 2i): the cumulus and the cirrus, lit by
// a white sun towards (0.3, 1, 0.2) (its strength in the eye's w) and a blue ambient (in dir's w).
const char* kRayBody = R"(
    const vec4 eye = points[6 + 2 * i], dir = points[7 + 2 * i];
    const vec3 L = normalize(vec3(0.3, 1.0, 0.2));
    const vec3 sun = vec3(eye.w), ambient = vec3(0.2, 0.3, 0.5) * dir.w;
    results[2 * i] = CloudsAlong(eye.xyz, normalize(dir.xyz), L, sun, ambient, 0.5);
    results[2 * i + 1] = CirrusAlong(eye.xyz, normalize(dir.xyz), L, sun, ambient);
)";

// Gives each test a GL context with the cloud noise bound, and a Run that takes world settings to
// shader results. The tests differ only in settings, rays or points, and in which body they run.
class GlCloudLayers : public GlPostContext {
protected:
    void SetUp() override {
        GlPostContext::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so without
        // this check the GL calls below would run with no usable context.
        if (HasFatalFailure() || IsSkipped()) return;
        noise_ = Clouds::NoiseTexture();
        ASSERT_TRUE(noise_ && noise_->gl_name);
        // Unit 2 is where the kernel's sampler is bound by its layout. Unit 0 is made active again
        // afterwards, so that later texture binds don't replace the noise.
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, noise_->gl_name);
        glActiveTexture(GL_TEXTURE0);
    }

    // Evaluates the settings into the six cloud vectors, puts the inputs behind them and
    // dispatches one group for each point or ray. lean goes both to Evaluate and to the shader's
    // define, so the two sides agree. A failed kernel is reported here with its log and gives an
    // empty vector, so callers assert the size before indexing.
    std::vector<glm::vec4> Run(const WorldSettings& w, const char* body, const std::vector<glm::vec4>& inputs,
                               size_t outputs, bool lean = false) {
        const std::array<glm::vec4, 6> clouds = Clouds::Evaluate(w, lean, 0, 0);
        std::vector<glm::vec4> points(clouds.begin(), clouds.end());
        points.insert(points.end(), inputs.begin(), inputs.end());
        std::string log;
        // A ray group writes two results, cumulus then cirrus, and a cover group one: 4 outputs
        // are 2 rays. The body is recognised by its pointer, not its text, so pass kRayBody itself
        // and not a copy.
        const unsigned groups = static_cast<unsigned>(outputs / (body == kRayBody ? 2 : 1));
        std::vector<glm::vec4> r = RunGlKernel(CloudKernel(body, lean), points, outputs, groups, log);
        EXPECT_FALSE(r.empty()) << log;
        return r;
    }

    // Held for the whole test so the texture object stays alive while its GL name is bound.
    std::shared_ptr<kx::Texture> noise_;
};

// Cirrus, drift, wind, scale, thickness and density stay at the defaults of WorldSettings; tests
// that need others set them on the result.
WorldSettings Cumulus(float cover, CloudMode mode = CloudMode::Volumetric) {
    WorldSettings w;
    w.clouds = mode;
    w.cloud_cover = cover;
    w.cloud_type = CloudType::Cumulus;
    return w;
}

TEST_F(GlCloudLayers, TheProgramsCoverMatchesTheCpuAtTheSamePoints) {
    struct Case {
        const char* what;
        float cover, cirrus;
        glm::vec2 drift, cirrusDrift, wind;
        float scale;
    };
    // Each case moves a different part of the lookup: cover, drift, noise scale, or the cirrus
    // pattern's turn with the wind, including a zero wind that has no direction to normalise.
    const Case cases[] = {
        {"half cover, no drift", 0.5f, 0.0f, {0, 0}, {0, 0}, {6, 2}, 1.0f},
        {"full cover, drifted", 1.0f, 0.0f, {1234.5f, -987.0f}, {0, 0}, {6, 2}, 1.0f},
        {"light cover, a fine noise", 0.3f, 0.0f, {40, 70}, {0, 0}, {6, 2}, 0.2f},
        {"cirrus turned to a diagonal wind", 0.6f, 0.7f, {0, 0}, {500.0f, 250.0f}, {3, -4}, 1.0f},
        {"thin cirrus with no wind", 0.4f, 0.3f, {10, 20}, {-3000.0f, 80.0f}, {0, 0}, 0.5f},
    };
    // 48 points on a slanted line, x from -23000 to about 22933 and z from 15000 to about -13844,
    // with heights of 2 to 32 m. The uneven steps keep them from falling at the same place in the
    // noise each time.
    std::vector<glm::vec4> points;
    for (int k = 0; k < 48; ++k)
        points.push_back(glm::vec4(-23000.0f + 977.3f * k, 2.0f + 5.0f * (k % 7), 15000.0f - 613.7f * k, 0.0f));
    // Must stay the same direction as the one written in kCoverBody, or the two shadows would be
    // cast along different lines.
    const glm::vec3 towardsSun = glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorldSettings w = Cumulus(c.cover);
        w.cloud_drift = c.drift;
        w.cloud_scale = c.scale;
        w.cirrus_cover = c.cirrus;
        w.cirrus_drift = c.cirrusDrift;
        w.cloud_wind = c.wind;
        const std::vector<glm::vec4> gpu = Run(w, kCoverBody, points, points.size());
        ASSERT_EQ(gpu.size(), points.size());
        float spread = 0.0f;
        for (size_t k = 0; k < points.size(); ++k) {
            const glm::vec3 p(points[k]);
            // The GPU filters the noise in hardware and the CPU twin in code, so they agree
            // closely but not bit for bit. Near a clear sky a cover error of 0.003 already changes
            // exp(-14 x cover) by about 0.04, hence the wider limit for the sunlight.
            EXPECT_NEAR(gpu[k].x, Clouds::CoverAt(w, p.x, p.z), 0.02f) << "cover at point " << k;
            EXPECT_NEAR(gpu[k].y, Clouds::CirrusCoverAt(w, p.x, p.z), 0.02f) << "cirrus at point " << k;
            // The sunlight is exp(-14 x cover) over a thick layer: the filter's rounding counts more.
            EXPECT_NEAR(gpu[k].z, Clouds::ShadowAt(w, p, towardsSun), 0.05f) << "sunlight at point " << k;
            spread = std::max(spread, std::fabs(gpu[k].x - gpu[0].x));
        }
        // Agreement means little if the cover is the same everywhere, so the points must differ.
        // Full cover is left out, since it may be even across all of them.
        if (c.cover < 1.0f) {
            EXPECT_GT(spread, 0.2f) << "the points fall on both cloud and clear sky";
        }
    }
}

// A ray from the eye (sun strength in w) along dir (ambient strength in w).
struct Ray {
    const char* what;
    glm::vec4 eye, dir;
};

// Ray k has its cumulus in slot 2k and its cirrus in 2k + 1. In a result rgb is the light the
// layer adds and w the share of the sky behind that still shows, so (0, 0, 0, 1) means no cloud at
// all.
TEST_F(GlCloudLayers, TheLayersAlongViewRaysFollowTheCover) {
    const glm::vec4 ground(0.0f, 2.0f, 0.0f, 3.0f);
    // The low ray climbs 0.03 m for each metre along, only about 900 m in 30 km, so it reaches the
    // layer too far away to be drawn.
    const Ray rays[] = {
        {"straight up", ground, {0, 1, 0, 1}},
        {"up and aside", {5000.0f, 2.0f, -7000.0f, 3.0f}, {0.3f, 1.0f, 0.1f, 1.0f}},
        {"along the horizon from below", ground, {1, 0, 0, 1}},
        {"a low ray meeting the layer past 30 km", ground, {1, 0.03f, 0, 1}},
        {"straight up without light", {0, 2, 0, 0}, {0, 1, 0, 0}},
    };
    std::vector<glm::vec4> in;
    for (const Ray& r : rays) in.insert(in.end(), {r.eye, r.dir});
    const size_t n = std::size(rays);

    const std::vector<glm::vec4> overcast = Run(Cumulus(1.0f), kRayBody, in, 2 * n);
    ASSERT_EQ(overcast.size(), 2 * n);
    for (size_t k : {0u, 1u}) {
        SCOPED_TRACE(rays[k].what);
        EXPECT_LT(overcast[2 * k].w, 0.3f) << "a full cover hides the sky behind it";
        EXPECT_GT(overcast[2 * k].r, 0.05f) << "and is lit";
        EXPECT_GT(overcast[2 * k].b, overcast[2 * k].r * 0.5f) << "grey or white, not coloured";
    }
    EXPECT_EQ(overcast[4], glm::vec4(0, 0, 0, 1)) << rays[2].what << " sees no cloud";
    EXPECT_EQ(overcast[6], glm::vec4(0, 0, 0, 1)) << rays[3].what << ": nothing beyond the far distance";
    // How much the cloud blocks must not depend on the light: with sun and ambient both 0, w stays
    // low while the colour is exactly black.
    EXPECT_LT(overcast[8].w, 0.3f) << rays[4].what << ": the cloud still blocks";
    EXPECT_EQ(glm::vec3(overcast[8]), glm::vec3(0.0f)) << rays[4].what << ": and is dark";

    // The same rays with no cover must give the neutral result exactly, the odd cirrus slots
    // included.
    const std::vector<glm::vec4> clear = Run(Cumulus(0.0f), kRayBody, in, 2 * n);
    ASSERT_EQ(clear.size(), 2 * n);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(clear[2 * k], glm::vec4(0, 0, 0, 1)) << rays[k].what << ": no cover, no cloud";
        EXPECT_EQ(clear[2 * k + 1], glm::vec4(0, 0, 0, 1)) << rays[k].what << ": no cirrus";
    }
}

// Extreme thickness and density must not lead to overflow, NaN or an endless march. The eye is 500
// km up, inside the layer, so even the horizontal ray travels through cloud, unlike the one from
// the ground in the test above.
TEST_F(GlCloudLayers, AHugeLayerStillMarchesAFixedCourse) {
    WorldSettings w = Cumulus(1.3f);
    w.cloud_thickness = 1e6f;
    w.cloud_density = 1e6f;
    // From the middle of the layer, up and along it.
    const std::vector<glm::vec4> in = {{0, 5e5f, 0, 3}, {0.2f, 1, 0, 1}, {0, 5e5f, 0, 3}, {1, 0, 0, 1}};
    const std::vector<glm::vec4> r = Run(w, kRayBody, in, 4);
    ASSERT_EQ(r.size(), 4u);
    // Slots 0 and 2 are the cumulus of the two rays; the cirrus slots are not looked at.
    for (size_t k : {0u, 2u}) {
        for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(r[k][c])) << "ray " << k / 2 << " channel " << c;
        EXPECT_GE(r[k].w, 0.0f);
        EXPECT_LT(r[k].w, 0.05f) << "a dense layer blocks the view";
    }
}

// Compares three runs on the same two rays: the flat mode, the volumetric mode compiled lean, and
// the full march. Lean must equal flat, and the march must differ from it.
TEST_F(GlCloudLayers, LeanShadingDrawsTheFlatLayer) {
    const std::vector<glm::vec4> in = {{0, 2, 0, 3}, {0, 1, 0, 1}, {4000, 2, 900, 3}, {-0.2f, 1, 0.4f, 1}};
    const std::vector<glm::vec4> flat = Run(Cumulus(1.0f, CloudMode::Layer), kRayBody, in, 4);
    const std::vector<glm::vec4> lean = Run(Cumulus(1.0f, CloudMode::Volumetric), kRayBody, in, 4, true);
    const std::vector<glm::vec4> march = Run(Cumulus(1.0f, CloudMode::Volumetric), kRayBody, in, 4);
    ASSERT_EQ(flat.size(), 4u);
    ASSERT_EQ(lean.size(), 4u);
    ASSERT_EQ(march.size(), 4u);
    // If both rays missed the layer, lean and flat would match as empty sky and prove nothing.
    EXPECT_LT(std::min(flat[0].w, flat[2].w), 0.5f) << "the rays meet the flat layer";
    for (size_t k : {0u, 2u}) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(lean[k][c], flat[k][c], 1e-5f) << "ray " << k / 2;
        // Shows that the lean setting is what picks the flat layer: if the march gave the same
        // picture, the match above would hold without it.
        EXPECT_GT(std::fabs(march[k].w - flat[k].w) + std::fabs(march[k].r - flat[k].r), 1e-4f)
            << "the march is a picture of its own";
    }
}

TEST_F(GlCloudLayers, CirrusShowsOnlyAboveTheHorizon) {
    WorldSettings w = Cumulus(0.0f);
    w.clouds = CloudMode::None;
    w.cirrus_cover = 1.0f;
    // Nine rays, so 18 results: eight lean gradually away from straight up, and the ninth is
    // almost level, with a height of 0.003 after normalising. Its cirrus is slot 17.
    std::vector<glm::vec4> in;
    for (int k = 0; k < 8; ++k) in.insert(in.end(), {{3000.0f * k, 2, 0, 3}, {0.1f * k, 1, 0.05f * k, 1}});
    in.insert(in.end(), {{0, 2, 0, 3}, {1, 0.003f, 0, 1}});
    const std::vector<glm::vec4> r = Run(w, kRayBody, in, 18);
    ASSERT_EQ(r.size(), 18u);
    // The cirrus has thin places even at full cover, so only the most opaque of the eight rays has
    // to show it.
    float least = 1.0f;
    for (int k = 0; k < 8; ++k) least = std::min(least, r[2 * k + 1].w);
    EXPECT_LT(least, 0.9f) << "a full cirrus cover shows overhead";
    EXPECT_EQ(r[17], glm::vec4(0, 0, 0, 1)) << "nothing below 0.004 of height";
}

} // namespace
} // namespace kx::gltest
