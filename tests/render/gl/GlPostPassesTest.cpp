// Ambient occlusion, bloom, temporal anti-aliasing, motion blur and volumetric fog on small
// synthetic inputs, read back.
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "GlPostFixture.h"
#include "render/Clusters.h"
#include "render/GlAoBloom.h"
#include "render/GlLightGrid.h"
#include "render/GlFogTonemap.h"
#include "render/GlTaa.h"
#include "scene/WorldSettings.h"

namespace kx {
namespace {

bool Finite(const glm::vec4& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

class GlPostPasses : public gltest::GlPostContext {
protected:
    void TearDown() override {
        if (ok_)
            for (Shader* s : {&a_, &b_}) s->Release();
        GlPostContext::TearDown();
    }

    // The fog passes (a_ marches, b_ applies) for `level` seen through `viewProj`: sky depth
    // everywhere, a 16 x 16 fog texture and a 32 x 32 target (a fresh one unless given).
    FogPassInputs FogInputs(const WorldSettings& level, const glm::mat4& viewProj, uint32_t target = 0) {
        FogPassInputs in;
        in.march = &a_;
        in.apply = &b_;
        in.fullscreen_vao = vao_;
        in.fog_texture = Texture(GL_RGBA16F, 16, 16, nullptr, true);
        in.fog_fbo = Framebuffer(in.fog_texture);
        in.target_fbo = Framebuffer(target ? target : Texture(GL_RGBA16F, 32, 32));
        in.render_size = {32, 32};
        in.depth_texture = DepthTexture(32, 32, std::vector<float>(32 * 32, 1.0f));
        in.view_proj = viewProj;
        in.level = &level;
        return in;
    }

    // The occlusion (a_ samples, b_ blurs) of a 64 x 64 pre-pass depth seen through `proj`: the
    // blurred 32 x 32 result.
    std::vector<glm::vec4> BlurredOcclusion(const std::vector<float>& depth, const glm::mat4& proj) {
        AoPassInputs in;
        in.ssao = &a_;
        in.blur = &b_;
        in.fullscreen_vao = vao_;
        in.render_size = {64, 64};
        in.depth_texture = DepthTexture(64, 64, depth);
        in.raw_texture = Texture(GL_RGBA16F, 32, 32, nullptr, true);
        in.raw_fbo = Framebuffer(in.raw_texture);
        const uint32_t blurred = Texture(GL_RGBA16F, 32, 32);
        in.blurred_fbo = Framebuffer(blurred);
        in.projection = proj;
        RunAmbientOcclusion(in);
        return Read(blurred, 32, 32);
    }

    Shader a_, b_;
};

// ---- ambient occlusion ----

enum class Surface { Sky, Wall, Crease };

// Pre-pass depth of a camera at the origin looking down -z at a wall 5 m away, or at a valley
// whose bottom runs down the middle of the view (its sides rise towards the camera).
std::vector<float> SurfaceDepth(Surface s, int size, const glm::mat4& proj, float tanHalf) {
    std::vector<float> depth(static_cast<size_t>(size) * size, 1.0f);
    if (s == Surface::Sky) return depth;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / float(size) * 2.0f - 1.0f;
            const glm::vec3 dir(ndc * tanHalf, -1.0f);
            const float t = s == Surface::Wall ? 5.0f : 5.0f / (1.0f + 0.8f * std::abs(dir.x));
            const glm::vec4 clip = proj * glm::vec4(dir * t, 1.0f);
            depth[static_cast<size_t>(y) * size + x] = clip.z / clip.w * 0.5f + 0.5f;
        }
    return depth;
}

TEST_F(GlPostPasses, AmbientOcclusionDarkensACreaseAndLeavesFlatAndEmptyPixelsLit) {
    Link(a_, "ssao.frag");
    Link(b_, "blur.frag");
    const glm::mat4 proj = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f);
    const float tanHalf = std::tan(glm::radians(30.0f));
    auto occlusion = [&](Surface s) { return BlurredOcclusion(SurfaceDepth(s, 64, proj, tanHalf), proj); };
    for (const glm::vec4& v : occlusion(Surface::Sky)) ASSERT_FLOAT_EQ(v.r, 1.0f);
    const auto wall = occlusion(Surface::Wall);
    EXPECT_GT(wall[16 * 32 + 16].r, 0.9f);
    EXPECT_GT(wall[4 * 32 + 28].r, 0.9f);
    const auto crease = occlusion(Surface::Crease);
    const float bottom = std::min(crease[16 * 32 + 15].r, crease[16 * 32 + 16].r);
    const float side = crease[16 * 32 + 4].r;
    EXPECT_GT(side, 0.85f);
    EXPECT_LT(bottom, side - 0.1f);
}

// The same wall and valley (the valley's sides z = -5 + 0.8 |x| in view space) seen through any
// projection: each pixel's ray, from the inverse projection, meets the surface where its view depth
// settles (a few steps of the surface's own equation along the ray).
std::vector<float> SurfaceDepthThrough(Surface s, int size, const glm::mat4& proj) {
    std::vector<float> depth(static_cast<size_t>(size) * size, 1.0f);
    if (s == Surface::Sky) return depth;
    const glm::mat4 inverse = glm::inverse(proj);
    auto unproject = [&](glm::vec2 ndc, float z) {
        const glm::vec4 p = inverse * glm::vec4(ndc, z, 1.0f);
        return glm::vec3(p) / p.w;
    };
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / float(size) * 2.0f - 1.0f;
            const glm::vec3 near = unproject(ndc, -1.0f), far = unproject(ndc, 1.0f);
            auto along = [&](float z) { return near + (far - near) * ((z - near.z) / (far.z - near.z)); };
            float z = -5.0f;
            for (int step = 0; step < 40 && s == Surface::Crease; ++step) z = -5.0f + 0.8f * std::abs(along(z).x);
            const glm::vec4 clip = proj * glm::vec4(along(z), 1.0f);
            depth[static_cast<size_t>(y) * size + x] = clip.z / clip.w * 0.5f + 0.5f;
        }
    return depth;
}

// The occlusion takes a sample's view depth from the depth through the projection's own terms:
// with the frame's sub-pixel jitter and with an orthographic camera, a flat wall stays lit and a
// valley darkens at its bottom, as through the plain perspective.
TEST_F(GlPostPasses, AmbientOcclusionHoldsThroughJitteredAndOrthographicProjections) {
    Link(a_, "ssao.frag");
    Link(b_, "blur.frag");
    glm::mat4 jittered = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f);
    jittered[2][0] += 0.6f / 64.0f;   // the jitter's offset of 0.3 and -0.2 texels
    jittered[2][1] -= 0.4f / 64.0f;
    const struct {
        const char* name;
        glm::mat4 proj;
    } cases[] = {{"jittered perspective", jittered}, {"orthographic", glm::ortho(-3.0f, 3.0f, -3.0f, 3.0f, 0.1f, 100.0f)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto occlusion = [&](Surface s) { return BlurredOcclusion(SurfaceDepthThrough(s, 64, c.proj), c.proj); };
        const auto wall = occlusion(Surface::Wall);
        for (int at : {16 * 32 + 16, 4 * 32 + 28, 28 * 32 + 3}) EXPECT_GT(wall[at].r, 0.9f) << "pixel " << at;
        const auto crease = occlusion(Surface::Crease);
        const float bottom = std::min(crease[16 * 32 + 15].r, crease[16 * 32 + 16].r);
        const float side = crease[16 * 32 + 4].r;
        EXPECT_GT(side, 0.85f);
        EXPECT_LT(bottom, side - 0.05f);   // the orthographic valley darkens less (0.9 against 1)
    }
}

// A flat floor 1 m below a camera that looks 4 degrees down, out to 200 m, in a 1280 x 720 frame:
// nothing occludes it. A half-size pixel's centre lies between four depth texels; read by
// rounding, the pixel's own depth and its neighbours' would come from texels that change from
// row to row, tilting the normal and darkening the floor in horizontal stripes.
TEST_F(GlPostPasses, AFloorSeenAtAGrazingAngleStaysLitRowAfterRow) {
    Link(a_, "ssao.frag");
    Link(b_, "blur.frag");
    constexpr int kW = 1280, kH = 720;
    const glm::mat4 proj = glm::perspective(glm::radians(60.0f), float(kW) / kH, 0.1f, 1000.0f);
    const float tanHalf = std::tan(glm::radians(30.0f)), pitch = glm::radians(-4.0f);
    std::vector<float> depth(size_t(kW) * kH, 1.0f);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / glm::vec2(kW, kH) * 2.0f - 1.0f;
            const glm::vec3 eye(ndc.x * tanHalf * kW / kH, ndc.y * tanHalf, -1.0f);
            // The camera's ray turned down by the pitch, in the floor's frame.
            const float down = -(eye.y * std::cos(pitch) + eye.z * std::sin(pitch));
            const float t = down > 0.0f ? 1.0f / down : -1.0f;
            if (t < 0.0f || t * std::sqrt(glm::dot(eye, eye)) > 200.0f) continue;
            const glm::vec4 clip = proj * glm::vec4(eye * t, 1.0f);
            depth[size_t(y) * kW + x] = clip.z / clip.w * 0.5f + 0.5f;
        }
    AoPassInputs in;
    in.ssao = &a_;
    in.blur = &b_;
    in.fullscreen_vao = vao_;
    in.render_size = {kW, kH};
    in.depth_texture = DepthTexture(kW, kH, depth);
    in.raw_texture = Texture(GL_RGBA16F, kW / 2, kH / 2, nullptr, true);
    in.raw_fbo = Framebuffer(in.raw_texture);
    const uint32_t blurred = Texture(GL_RGBA16F, kW / 2, kH / 2);
    in.blurred_fbo = Framebuffer(blurred);
    in.projection = proj;
    RunAmbientOcclusion(in);
    const auto ao = Read(blurred, kW / 2, kH / 2);
    int floorRows = 0;
    for (int y = 0; y < kH / 2; ++y) {
        if (depth[size_t(2 * y) * kW + kW / 2] >= 1.0f) continue;   // above the floor's far edge
        ++floorRows;
        float lowest = 1.0f;
        for (int x = 2; x < kW / 2 - 2; ++x) lowest = std::min(lowest, ao[size_t(y) * (kW / 2) + x].r);
        EXPECT_GT(lowest, 0.97f) << "row " << y;
    }
    EXPECT_GT(floorRows, kH / 6) << "the floor fills the lower half";
}

// ---- bloom ----

class GlPostBloom : public GlPostPasses {
protected:
    void SetUp() override {
        GlPostPasses::SetUp();
        if (HasFatalFailure()) return;   // no window: nothing to set up
        Link(a_, "bloom_down.frag");
        Link(b_, "bloom_up.frag");
        for (int s : {32, 16, 8}) {
            const uint32_t t = Texture(GL_R11F_G11F_B10F, s, s, nullptr, true);
            textures.push_back(t);
            fbos.push_back(Framebuffer(t));
            sizes.emplace_back(s, s);
        }
    }
    std::vector<glm::vec4> Glow(const std::vector<glm::vec4>& source) {
        BloomPassInputs in;
        in.down = &a_;
        in.up = &b_;
        in.fullscreen_vao = vao_;
        in.source = Texture(GL_RGBA16F, 64, 64, source, true);
        in.source_size = {64, 64};
        in.fbos = &fbos;
        in.textures = &textures;
        in.sizes = &sizes;
        EXPECT_TRUE(RunBloom(in));
        return Read(textures[0], 32, 32);
    }
    std::vector<uint32_t> textures, fbos;
    std::vector<glm::ivec2> sizes;
};

TEST_F(GlPostBloom, BrightPixelSpreadsAndIsDamped) {
    auto source = Filled(64, 64, glm::vec4(0, 0, 0, 1));
    source[32 * 64 + 32] = glm::vec4(20.0f, 20.0f, 20.0f, 1.0f);
    const auto glow = Glow(source);
    EXPECT_GT(glow[16 * 32 + 16].r, 0.01f);
    int lit = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (glow[y * 32 + x].r > 1e-4f) {
                ++lit;
                EXPECT_LE(std::abs(x - 16) + std::abs(y - 16), 24);
            }
    EXPECT_GE(lit, 25);   // wider than the pixel's own 2 x 2 footprint
    EXPECT_EQ(glow[0].r, 0.0f);

    source[32 * 64 + 32] = glm::vec4(60000.0f, 60000.0f, 60000.0f, 1.0f);
    // Weighted by 1 / (1 + luma) and clamped to 500 before the smaller levels are added back.
    for (const glm::vec4& v : Glow(source)) ASSERT_LE(v.r, 600.0f);
}

TEST_F(GlPostBloom, NonFinitePixelDoesNotSpread) {
    auto source = Filled(64, 64, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
    source[20 * 64 + 20] = glm::vec4(NAN, NAN, NAN, 1.0f);
    source[40 * 64 + 41] = glm::vec4(INFINITY, 0.0f, 0.0f, 1.0f);
    for (const glm::vec4& v : Glow(source)) ASSERT_TRUE(Finite(v));
}

TEST_F(GlPostBloom, EmptyPyramidDrawsNothing) {
    std::vector<uint32_t> none;
    std::vector<glm::ivec2> noSizes;
    BloomPassInputs in;
    in.down = &a_;
    in.up = &b_;
    in.fbos = &none;
    in.textures = &none;
    in.sizes = &noSizes;
    EXPECT_FALSE(RunBloom(in));
}

// The nine bilinear taps of the 3 x 3 tent, one texel apart, with clamped edges: what the
// upsample must add onto the larger level whatever taps it takes.
glm::vec4 NineTapTent(const std::vector<glm::vec4>& src, glm::ivec2 size, glm::vec2 uv) {
    auto texel = [&](int x, int y) {
        return src[static_cast<size_t>(std::clamp(y, 0, size.y - 1)) * size.x + std::clamp(x, 0, size.x - 1)];
    };
    auto bilinear = [&](glm::vec2 p) {
        const glm::vec2 q = p * glm::vec2(size) - 0.5f;
        const glm::vec2 i = glm::floor(q), f = q - i;
        const int x = static_cast<int>(i.x), y = static_cast<int>(i.y);
        return glm::mix(glm::mix(texel(x, y), texel(x + 1, y), f.x), glm::mix(texel(x, y + 1), texel(x + 1, y + 1), f.x),
                        f.y);
    };
    glm::vec4 sum(0.0f);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            sum += bilinear(uv + glm::vec2(dx, dy) / glm::vec2(size)) * float((2 - std::abs(dx)) * (2 - std::abs(dy)));
    return sum / 16.0f;
}

TEST_F(GlPostBloom, UpsampleAddsTheTentOfTheSmallerLevel) {
    // Exact halves, an odd larger side (45 -> 22 as at 1280 x 720) and a level of one row.
    const struct { glm::ivec2 from, to; } cases[] = {{{8, 8}, {16, 16}}, {{6, 5}, {13, 11}}, {{9, 1}, {18, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x << "x" << c.from.y << " -> " << c.to.x << "x" << c.to.y);
        std::vector<glm::vec4> src;
        for (int y = 0; y < c.from.y; ++y)
            for (int x = 0; x < c.from.x; ++x)
                src.emplace_back(float((x * 7 + y * 3) % 5), float(x == 2 && y == 0) * 8.0f, float(y), 1.0f);
        const uint32_t small = Texture(GL_RGBA32F, c.from.x, c.from.y, src, true);
        const uint32_t large = Texture(GL_RGBA32F, c.to.x, c.to.y);
        glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer(large));
        glViewport(0, 0, c.to.x, c.to.y);
        b_.Use();
        b_.SetVec2("uTexel", 1.0f / float(c.from.x), 1.0f / float(c.from.y));
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, small);
        DrawFullscreenTriangle(vao_);
        const auto got = Read(large, c.to.x, c.to.y);
        for (int y = 0; y < c.to.y; ++y)
            for (int x = 0; x < c.to.x; ++x) {
                const glm::vec4 want = NineTapTent(src, c.from, (glm::vec2(x, y) + 0.5f) / glm::vec2(c.to));
                const glm::vec4 v = got[static_cast<size_t>(y) * c.to.x + x];
                for (int k = 0; k < 3; ++k) ASSERT_NEAR(v[k], want[k], 0.005f) << "pixel " << x << ", " << y;
            }
    }
}

// The downsample's thirteen bilinear taps (clamped edges) with the first level's luma-weighted
// groups or the fixed weights of the others: what a level must hold whatever texels it reads.
glm::vec3 ThirteenTapDown(const std::vector<glm::vec4>& src, glm::ivec2 size, glm::vec2 uv, bool first) {
    auto texel = [&](int x, int y) {
        return glm::vec3(src[static_cast<size_t>(std::clamp(y, 0, size.y - 1)) * size.x + std::clamp(x, 0, size.x - 1)]);
    };
    auto tap = [&](float ox, float oy) {
        const glm::vec2 q = (uv + glm::vec2(ox, oy) / glm::vec2(size)) * glm::vec2(size) - 0.5f;
        const glm::vec2 i = glm::floor(q), f = q - i;
        const int x = static_cast<int>(i.x), y = static_cast<int>(i.y);
        return glm::mix(glm::mix(texel(x, y), texel(x + 1, y), f.x), glm::mix(texel(x, y + 1), texel(x + 1, y + 1), f.x),
                        f.y);
    };
    const glm::vec3 a = tap(-2, -2), b = tap(0, -2), c = tap(2, -2), d = tap(-1, -1), e = tap(1, -1), f = tap(-2, 0),
                    g = tap(0, 0), h = tap(2, 0), i = tap(-1, 1), j = tap(1, 1), k = tap(-2, 2), l = tap(0, 2),
                    m = tap(2, 2);
    if (!first) return g * 0.125f + (a + c + k + m) * 0.03125f + (b + f + h + l) * 0.0625f + (d + e + i + j) * 0.125f;
    const glm::vec3 groups[5] = {(d + e + i + j) * 0.25f, (a + b + f + g) * 0.25f, (b + c + g + h) * 0.25f,
                                 (f + g + k + l) * 0.25f, (g + h + l + m) * 0.25f};
    glm::vec3 sum(0.0f);
    float weights = 0.0f;
    for (int n = 0; n < 5; ++n) {
        const float w = (n == 0 ? 0.5f : 0.125f) / (1.0f + glm::dot(groups[n], glm::vec3(0.2126f, 0.7152f, 0.0722f)));
        sum += groups[n] * w;
        weights += w;
    }
    return glm::min(sum / weights, glm::vec3(500.0f));
}

TEST_F(GlPostBloom, DownsampleHoldsTheThirteenTapsOfItsSource) {
    // Exact halves (each tap on a texel corner, edges included), an odd source side (45 -> 22 as
    // at 1280 x 720) and a source of one row; the first level and the others.
    const struct { glm::ivec2 from, to; bool first; } cases[] = {
        {{16, 12}, {8, 6}, true}, {{16, 12}, {8, 6}, false}, {{13, 11}, {6, 5}, true}, {{18, 1}, {9, 1}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x << "x" << c.from.y << " -> " << c.to.x << "x" << c.to.y
                                        << (c.first ? " first" : ""));
        std::vector<glm::vec4> src;
        for (int y = 0; y < c.from.y; ++y)
            for (int x = 0; x < c.from.x; ++x)
                src.emplace_back(float((x * 7 + y * 3) % 5), float(x == 2 && y == 0) * 8.0f, float(y % 4) * 0.5f, 1.0f);
        const uint32_t large = Texture(GL_RGBA32F, c.from.x, c.from.y, src, true);
        const uint32_t small = Texture(GL_RGBA32F, c.to.x, c.to.y);
        glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer(small));
        glViewport(0, 0, c.to.x, c.to.y);
        a_.Use();
        a_.SetVec2("uTexel", 1.0f / float(c.from.x), 1.0f / float(c.from.y));
        a_.SetInt("uFirst", c.first ? 1 : 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, large);
        DrawFullscreenTriangle(vao_);
        const auto got = Read(small, c.to.x, c.to.y);
        for (int y = 0; y < c.to.y; ++y)
            for (int x = 0; x < c.to.x; ++x) {
                const glm::vec3 want = ThirteenTapDown(src, c.from, (glm::vec2(x, y) + 0.5f) / glm::vec2(c.to), c.first);
                const glm::vec4 v = got[static_cast<size_t>(y) * c.to.x + x];
                for (int k = 0; k < 3; ++k) ASSERT_NEAR(v[k], want[k], 0.005f) << "pixel " << x << ", " << y;
            }
    }
}

// ---- temporal anti-aliasing ----

class GlPostTaa : public GlPostPasses {
protected:
    void SetUp() override {
        GlPostPasses::SetUp();
        if (HasFatalFailure()) return;   // no window: nothing to set up
        Link(a_, "taa.frag");
        for (int i = 0; i < 2; ++i) {
            history[i] = Texture(GL_RGBA16F, 16, 16, nullptr, true);
            fbo[i] = Framebuffer(history[i]);
        }
        motion = Texture(GL_RGBA16F, 16, 16, Filled(16, 16, glm::vec4(0.0f)));
        depth = DepthTexture(16, 16, std::vector<float>(256, 0.5f));
    }
    // One resolve of `current` into the other history; returns it.
    std::vector<glm::vec4> Resolve(const std::vector<glm::vec4>& current, bool reset) {
        TaaPassInputs in;
        in.taa = &a_;
        in.fullscreen_vao = vao_;
        in.output_size = in.render_size = {16, 16};
        in.current = Texture(GL_RGBA16F, 16, 16, current, true);
        in.history = history[index];
        in.target_fbo = fbo[1 - index];
        in.normal_motion = motion;
        in.depth = depth;
        in.inv_cur_view_proj = inv_cur_view_proj;
        in.prev_view_proj = prev_view_proj;
        in.reset = reset;
        RunTaa(in);
        index = 1 - index;
        return Read(history[index], 16, 16);
    }
    static std::vector<glm::vec4> Checker(int phase) {
        std::vector<glm::vec4> out(256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) out[y * 16 + x] = glm::vec4(glm::vec3((x + y + phase) % 2 ? 0.8f : 0.2f), 1);
        return out;
    }
    uint32_t history[2] = {}, fbo[2] = {}, motion = 0, depth = 0;
    glm::mat4 inv_cur_view_proj{1.0f}, prev_view_proj{1.0f};
    int index = 0;
};

TEST_F(GlPostTaa, ConvergesOnAStaticImage) {
    for (const char* defines : {"", "#define KX_LEAN 1\n"}) {
        SCOPED_TRACE(defines);
        a_.Release();
        Link(a_, "taa.frag", defines);
        // The jitter makes a fine pattern flip from frame to frame; the history settles between.
        const auto first = Resolve(Checker(0), true);
        EXPECT_NEAR(first[8 * 16 + 8].r, 0.2f, 1e-3f);   // a reset takes the frame as it is
        EXPECT_NEAR(first[8 * 16 + 8].a, 0.2f, 1e-3f);   // luminance in alpha
        float last = first[8 * 16 + 8].r, flicker = 1.0f;
        for (int frame = 1; frame <= 40; ++frame) {
            const float now = Resolve(Checker(frame), false)[8 * 16 + 8].r;
            flicker = std::abs(now - last);
            last = now;
        }
        EXPECT_LT(flicker, 0.15f * 0.6f);
        EXPECT_GT(last, 0.3f);
        EXPECT_LT(last, 0.7f);
    }
}

TEST_F(GlPostTaa, SkyFollowsTheCameraThroughBothMatrices) {
    // All sky (depth 1, no motion written): last frame saw the far plane half a screen to the
    // right, through a projection that squeezes x (which a product taken in the other order
    // would turn into a quarter screen).
    depth = DepthTexture(16, 16, std::vector<float>(256, 1.0f));
    const glm::mat4 squeeze = glm::scale(glm::mat4(1.0f), glm::vec3(0.5f, 1.0f, 1.0f));
    inv_cur_view_proj = squeeze;
    prev_view_proj = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.0f, 0.0f)) * glm::inverse(squeeze);
    Resolve(Filled(16, 16, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f)), true);
    const auto out = Resolve(Checker(0), false);
    // Column 10 (uv 0.66) came from off the screen: it restarts from this frame's 0.2.
    EXPECT_NEAR(out[8 * 16 + 10].r, 0.2f, 1e-3f);
    // Column 5 (uv 0.34) came from column 13: it leans on last frame's 0.5.
    EXPECT_GT(out[8 * 16 + 5].r, 0.35f);
    EXPECT_LT(out[8 * 16 + 5].r, 0.65f);
}

TEST_F(GlPostTaa, NonFiniteCurrentPixelEntersTheHistoryAsBlack) {
    auto frame = Filled(16, 16, glm::vec4(0.4f, 0.4f, 0.4f, 1.0f));
    Resolve(frame, true);
    frame[5 * 16 + 5] = glm::vec4(NAN, 1.0f, 1.0f, 1.0f);
    frame[9 * 16 + 3] = glm::vec4(INFINITY, 1.0f, 1.0f, 1.0f);
    const auto out = Resolve(frame, true);
    EXPECT_EQ(glm::vec3(out[5 * 16 + 5]), glm::vec3(0.0f));
    for (int i = 0; i < 5; ++i) {
        for (const glm::vec4& v : Resolve(frame, false)) ASSERT_TRUE(Finite(v));
    }
}

// ---- motion blur ----

TEST_F(GlPostPasses, MotionBlurSmearsMovingPixelsOnly) {
    Link(a_, "motion_blur.frag");
    const int n = 128;
    std::vector<glm::vec4> colour = Filled(n, n, glm::vec4(0, 0, 0, 1));
    for (int y = 0; y < n; ++y) colour[y * n + 64] = colour[y * n + 65] = glm::vec4(1, 1, 1, 1);
    const uint32_t colourTex = Texture(GL_RGBA16F, n, n, colour);   // nearest: no bilinear edge
    const uint32_t depth = DepthTexture(n, n, std::vector<float>(n * n, 0.5f));
    struct Case {
        const char* name;
        float background, stripe;   // motion along x in UV
        bool smeared;
    };
    const Case cases[] = {{"still", 0.0f, 0.0f, false}, {"all moving", 0.05f, 0.05f, true},
                          {"sharp stripe on a moving background", 0.05f, 0.0f, false}};
    for (const Case& c : cases) {
        std::vector<glm::vec4> motion = Filled(n, n, glm::vec4(0, 0, c.background, 0));
        for (int y = 0; y < n; ++y) motion[y * n + 64].z = motion[y * n + 65].z = c.stripe;
        MotionBlurPassInputs in;
        in.blur = &a_;
        in.fullscreen_vao = vao_;
        const uint32_t out = Texture(GL_RGBA16F, n, n);
        in.target_fbo = Framebuffer(out);
        in.output_size = {n, n};
        in.colour = colourTex;
        in.normal_motion = Texture(GL_RGBA16F, n, n, motion);
        in.depth = depth;
        in.shutter = 1.0f;
        RunMotionBlur(in);
        const auto result = Read(out, n, n);
        const float beside = result[64 * n + 67].r;
        if (c.smeared)
            EXPECT_GT(beside, 0.05f) << c.name;
        else
            EXPECT_LT(beside, 1e-3f) << c.name;
        EXPECT_GT(result[64 * n + 64].r, 0.3f) << c.name;
    }
}

// ---- volumetric fog ----

TEST_F(GlPostPasses, FogAlongSkyRaysReachesTheMaximumDistance) {
    Link(a_, "volumetric.frag");
    Link(b_, "volumetric_apply.frag");
    const glm::mat4 proj = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f);
    const glm::mat4 view = glm::lookAt(glm::vec3(0.0f), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    struct Case {
        float density;
        bool none;
    };
    for (const Case c : {Case{0.05f, false}, Case{1e-7f, true}}) {
        WorldSettings level;
        level.fog_volumetric = true;
        level.fog = c.density;
        level.fog_height = 1000.0f;   // the camera is below the base: the density is constant
        level.fog_distance = 50.0f;
        const uint32_t scene = Texture(GL_RGBA16F, 32, 32, Filled(32, 32, glm::vec4(0.5f, 0.5f, 0.5f, 1.0f)));
        FogPassInputs in = FogInputs(level, proj * view, scene);
        in.sky_sh0 = glm::vec3(1.0f / 0.282095f);   // ambient light 1
        DrawVolumetricFog(in);
        const auto fog = Read(in.fog_texture, 16, 16);
        const auto lit = Read(scene, 32, 32);
        if (c.none) {
            for (const glm::vec4& v : fog) ASSERT_EQ(v, glm::vec4(0, 0, 0, 1));
            for (const glm::vec4& v : lit) ASSERT_NEAR(v.r, 0.5f, 1e-3f);
            continue;
        }
        // 32 steps of t = length x f^2 end between (31/32)^2 and 1 of the way to 50 m.
        const float last = (31.0f / 32.0f) * (31.0f / 32.0f);
        const float tMin = std::exp(-c.density * 50.0f), tMax = std::exp(-c.density * 50.0f * last);
        for (const glm::vec4& v : fog) {
            ASSERT_GE(v.a, tMin - 2e-3f);
            ASSERT_LE(v.a, tMax + 2e-3f);
            ASSERT_NEAR(v.r, 1.0f - v.a, 3e-3f);   // ambient 1 scattered in as the light goes out
        }
        for (const glm::vec4& v : lit) {
            ASSERT_GE(v.r, 1.0f - 0.5f * tMax - 3e-3f);
            ASSERT_LE(v.r, 1.0f - 0.5f * tMin + 3e-3f);
        }
    }
}

TEST_F(GlPostPasses, SunShaftsFollowTheCascadeShadowMap) {
    Link(a_, "volumetric.frag");
    Link(b_, "volumetric_apply.frag");
    const glm::mat4 proj = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f);
    const glm::mat4 view = glm::lookAt(glm::vec3(0.0f), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    // Each cascade in turn sees the scene from straight above; its quarter of the atlas is occluded
    // over x < 0 and open over x >= 0. The other quarters are all occluded.
    for (int cascade = 0; cascade < 4; ++cascade) {
        SCOPED_TRACE(cascade);
        const int atlas = 64, quarter = atlas / 2;
        const int ox = (cascade % 2) * quarter, oy = (cascade / 2) * quarter;
        std::vector<float> depth(atlas * atlas, 0.0f);
        for (int y = 0; y < quarter; ++y)
            for (int x = quarter / 2; x < quarter; ++x) depth[(oy + y) * atlas + ox + x] = 1.0f;
        const uint32_t shadow = DepthTexture(atlas, atlas, depth);
        glBindTexture(GL_TEXTURE_2D, shadow);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);

        WorldSettings level;
        level.fog_volumetric = true;
        level.fog = 0.05f;
        level.fog_height = 1000.0f;
        level.fog_distance = 40.0f;
        level.fog_anisotropy = 0.0f;
        FogPassInputs in = FogInputs(level, proj * view);
        in.has_sun = true;
        in.sun_direction = glm::vec3(0.0f, -1.0f, 0.0f);
        in.sun_color = glm::vec3(10.0f);
        in.cascade_matrix[cascade] = glm::ortho(-60.0f, 60.0f, -60.0f, 60.0f, 1.0f, 300.0f) *
                                     glm::lookAt(glm::vec3(0, 100, 0), glm::vec3(0.0f), glm::vec3(0, 0, -1));
        // This cascade is the first whose split lies beyond the view depth.
        for (int i = 0; i < 4; ++i) in.cascade_splits[i] = i < cascade ? 0.0f : 1000.0f;
        in.sun_shadow_texture = shadow;
        DrawVolumetricFog(in);
        const auto fog = Read(in.fog_texture, 16, 16);
        for (int y : {3, 8, 12}) {
            EXPECT_LT(fog[y * 16 + 2].r, 1e-4f) << "left of the view lies in the shadow";
            EXPECT_GT(fog[y * 16 + 13].r, 0.01f) << "right of the view is lit by the sun";
        }
    }
}

TEST_F(GlPostPasses, FogGlowsAroundTheLampsOfEachPixelsCluster) {
    Link(a_, "volumetric.frag");
    Link(b_, "volumetric_apply.frag");
    LightClusters grid;
    ::testing::internal::CaptureStderr();
    const bool linked = grid.Init();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(linked) << log;
    const glm::mat4 proj = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f);
    const glm::mat4 view = glm::lookAt(glm::vec3(0.0f), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    GpuLight lamp;
    lamp.pos_range = glm::vec4(0.0f, 0.0f, -5.0f, 2.0f);
    lamp.color = glm::vec4(200.0f, 200.0f, 200.0f, 0.0f);
    const float tanHalf = std::tan(glm::radians(30.0f));
    BuildLightClusters(grid, {lamp}, view, glm::vec2(tanHalf), glm::vec2(0.0f), 0.1f, 100.0f);

    for (float lampScale : {1.0f, 0.0f}) {
        WorldSettings level;
        level.fog_volumetric = true;
        level.fog = 0.05f;
        level.fog_height = 1000.0f;
        level.fog_distance = 50.0f;
        level.fog_lamps = lampScale;
        FogPassInputs in = FogInputs(level, proj * view);
        in.clusters = &grid;
        DrawVolumetricFog(in);
        const auto fog = Read(in.fog_texture, 16, 16);
        const float centre = fog[8 * 16 + 8].r, corner = fog[0].r;
        EXPECT_EQ(corner, 0.0f) << "a ray that misses the lamp's sphere gets none of its light";
        if (lampScale > 0.0f)
            EXPECT_GT(centre, 0.01f);
        else
            EXPECT_EQ(centre, 0.0f);
    }
    grid.Release();
}

} // namespace
} // namespace kx
