// Screen-space reflections, the subsurface blur of skin and depth of field on small crafted
// inputs, read back.
#include <algorithm>
#include <cmath>
#include <optional>

#include <glm/gtc/matrix_transform.hpp>

#include "GlPostFixture.h"
#include "render/GlAoBloom.h"
#include "render/GlScreenEffects.h"

namespace kx {
namespace {

// The depth a perspective projection stores for a point at linear distance `z`.
float StoredDepth(float z, float near, float far) { return (far - near * far / z) / (far - near); }

class GlScreenEffects : public gltest::GlPostContext {
protected:
    void TearDown() override {
        if (ok_)
            for (Shader* s : {&a_, &b_, &c_}) s->Release();
        GlPostContext::TearDown();
    }
    Shader a_, b_, c_;
};

// ---- screen-space reflections ----

// A G-buffer ray-cast on the CPU: a floor (y = 0, up to z = -12) below a red block standing on it
// (x -1..1, y 0..1.5, z -2.5..-2), sky beyond, seen from (0, 1, 3); optionally a thick panel
// near the camera that hides the block but not the floor in front of it.
struct ReflectionScene {
    static constexpr int kSize = 96;
    float floor_roughness = 0.0f;
    bool panel = false;           // hides the block from the camera
    bool block_faces_away = false;// the block's stored normals point into it

    glm::mat4 view_proj = glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 100.0f) *
                          glm::lookAt(glm::vec3(0, 1, 3), glm::vec3(0, 0.4f, -2), glm::vec3(0, 1, 0));
    std::vector<glm::vec4> colour, normal, specular, weight;
    std::vector<float> depth;

    static std::optional<float> HitBox(glm::vec3 o, glm::vec3 d, glm::vec3 lo, glm::vec3 hi, glm::vec3& n) {
        float t0 = 0.0f, t1 = 1e30f;
        int axis = -1;
        float side = 0.0f;
        for (int a = 0; a < 3; ++a) {
            if (std::abs(d[a]) < 1e-9f) {
                if (o[a] < lo[a] || o[a] > hi[a]) return std::nullopt;
                continue;
            }
            float ta = (lo[a] - o[a]) / d[a], tb = (hi[a] - o[a]) / d[a];
            float s = -1.0f;
            if (ta > tb) {
                std::swap(ta, tb);
                s = 1.0f;
            }
            if (ta > t0) {
                t0 = ta;
                axis = a;
                side = s;
            }
            t1 = std::min(t1, tb);
        }
        if (t0 > t1 || axis < 0) return std::nullopt;
        n = glm::vec3(0.0f);
        n[axis] = side;
        return t0;
    }
    static glm::vec2 OctEncode(glm::vec3 n) {
        n /= std::abs(n.x) + std::abs(n.y) + std::abs(n.z);
        if (n.z < 0.0f) {
            const glm::vec2 s(n.x >= 0.0f ? 1.0f : -1.0f, n.y >= 0.0f ? 1.0f : -1.0f);
            return (1.0f - glm::abs(glm::vec2(n.y, n.x))) * s;
        }
        return {n.x, n.y};
    }
    void Build() {
        const glm::mat4 inv = glm::inverse(view_proj);
        const glm::vec3 eye(0, 1, 3);
        const size_t n = kSize * kSize;
        colour.assign(n, glm::vec4(0.3f, 0.5f, 0.9f, 1.0f));   // sky
        normal.assign(n, glm::vec4(0.0f));
        specular.assign(n, glm::vec4(0.0f));
        weight.assign(n, glm::vec4(0.0f));
        depth.assign(n, 1.0f);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / float(kSize) * 2.0f - 1.0f;
                const glm::vec4 farPoint = inv * glm::vec4(ndc, 1.0f, 1.0f);
                const glm::vec3 dir = glm::normalize(glm::vec3(farPoint) / farPoint.w - eye);
                struct Box {
                    glm::vec3 lo, hi, colour;
                    float roughness;
                    int kind;
                };
                const Box boxes[3] = {{{-30, -1, -12}, {30, 0, 30}, {0.5f, 0.5f, 0.5f}, floor_roughness, 0},
                                      {{-1, 0, -2.5f}, {1, 1.5f, -2}, {0.9f, 0.05f, 0.05f}, 0.6f, 1},
                                      {{-3, 0.62f, 0.6f}, {3, 3, 1.0f}, {0.2f, 0.8f, 0.2f}, 0.6f, 2}};
                float best = 1e30f;
                const Box* hit = nullptr;
                glm::vec3 hitN(0.0f);
                for (const Box& b : boxes) {
                    if (b.kind == 2 && !panel) continue;
                    glm::vec3 nn;
                    const auto t = HitBox(eye, dir, b.lo, b.hi, nn);
                    if (t && *t < best) {
                        best = *t;
                        hit = &b;
                        hitN = nn;
                    }
                }
                if (!hit) continue;
                const size_t i = static_cast<size_t>(y) * kSize + x;
                const glm::vec4 clip = view_proj * glm::vec4(eye + dir * best, 1.0f);
                depth[i] = clip.z / clip.w * 0.5f + 0.5f;
                colour[i] = glm::vec4(hit->colour, 1.0f);
                if (hit->kind == 1 && block_faces_away) hitN = -hitN;
                normal[i] = glm::vec4(OctEncode(hitN), 0.0f, 0.0f);
                specular[i] = glm::vec4(0.05f, 0.05f, 0.05f, hit->roughness);
                weight[i] = glm::vec4(0.8f, 0.8f, 0.8f, 0.0f);
            }
    }
    // The half-size texel under a world point.
    glm::ivec2 HalfTexel(glm::vec3 p) const {
        const glm::vec4 c = view_proj * glm::vec4(p, 1.0f);
        const glm::vec2 uv = glm::vec2(c) / c.w * 0.5f + 0.5f;
        return glm::ivec2(uv * float(kSize / 2));
    }
};

class GlReflections : public GlScreenEffects {
protected:
    // Traces the scene; returns the half-size trace result.
    std::vector<glm::vec4> Trace(ReflectionScene& s) {
        s.Build();
        const int n = ReflectionScene::kSize, h = n / 2;
        ReflectionPassInputs in;
        in.trace = &a_;
        in.blur = &b_;
        in.composite = &c_;
        in.fullscreen_vao = vao_;
        in.render_size = {n, n};
        in.trace_texture = Texture(GL_RGBA16F, h, h, nullptr, true);
        in.trace_fbo = Framebuffer(in.trace_texture);
        in.blur_texture = Texture(GL_RGBA16F, h, h, nullptr, true);
        in.blur_fbo = Framebuffer(in.blur_texture);
        in.target_fbo = Framebuffer(Texture(GL_RGBA16F, n, n));
        in.colour = Texture(GL_RGBA16F, n, n, s.colour, true);
        in.depth = DepthTexture(n, n, s.depth);
        in.normal_motion = Texture(GL_RGBA16F, n, n, s.normal);
        in.specular = Texture(GL_RGBA16F, n, n, s.specular);
        in.reflection_weight = Texture(GL_RGBA16F, n, n, s.weight);
        in.view_proj = s.view_proj;
        in.camera_position = glm::vec3(0, 1, 3);
        in.camera_forward = glm::normalize(glm::vec3(0, 0.4f, -2) - glm::vec3(0, 1, 3));
        RunReflections(in);
        return Read(in.trace_texture, h, h);
    }
    void SetUp() override {
        GlScreenEffects::SetUp();
        if (HasFatalFailure()) return;
        Link(a_, "ssr.frag");
        Link(b_, "ssr_blur.frag");
        Link(c_, "ssr_composite.frag");
    }
};

TEST_F(GlReflections, ASmoothFloorReflectsTheBlockWhereItsRaysHitIt) {
    struct Case {
        const char* name;
        float roughness;
        bool panel, faces_away, reflects;
    };
    for (const Case& c : {Case{"mirror-smooth floor", 0.0f, false, false, true},
                          Case{"floor of roughness 0.25", 0.25f, false, false, false},
                          Case{"block hidden behind a thick panel", 0.0f, true, false, false},
                          Case{"block seen from behind its faces", 0.0f, false, true, false}}) {
        SCOPED_TRACE(c.name);
        ReflectionScene s;
        s.floor_roughness = c.roughness;
        s.panel = c.panel;
        s.block_faces_away = c.faces_away;
        const auto trace = Trace(s);
        const int h = ReflectionScene::kSize / 2;
        // Floor points in front of the block reflect it; one off to the side reflects the sky.
        for (const float z : {-1.0f, 0.0f}) {
            const glm::ivec2 p = s.HalfTexel({0.0f, 0.0f, z});
            const glm::vec4 v = trace[static_cast<size_t>(p.y) * h + p.x];
            if (c.reflects) {
                EXPECT_GT(v.a, 0.2f) << "z " << z;
                EXPECT_GT(v.r, 0.7f) << "z " << z;
                EXPECT_LT(v.g, 0.2f) << "z " << z;
            } else {
                EXPECT_EQ(v, glm::vec4(0.0f)) << "z " << z;
            }
        }
        const glm::ivec2 side = s.HalfTexel({1.5f, 0.0f, 0.5f});
        ASSERT_TRUE(side.x >= 0 && side.x < h && side.y >= 0 && side.y < h);
        EXPECT_EQ(trace[static_cast<size_t>(side.y) * h + side.x].a, 0.0f) << "the sky is not hit";
        EXPECT_EQ(trace[static_cast<size_t>(h - 1) * h + h / 2], glm::vec4(0.0f)) << "a sky pixel";
    }
}

// The composite swaps the specular ambient light for the reflection times its weight, by the
// confidence; skin and pixels without a reflection keep their colour.
TEST_F(GlReflections, CompositeReplacesTheSpecularAmbientByTheWeightedReflection) {
    struct Case {
        const char* name;
        glm::vec4 reflection, specular;
        float want;
    };
    const float colour = 0.5f, weight = 0.6f;
    for (const Case& c : {Case{"half confidence", {0.8f, 0.8f, 0.8f, 0.5f}, {0.1f, 0.1f, 0.1f, 0.0f},
                               colour + 0.5f * (0.8f * weight - 0.1f)},
                          Case{"full confidence", {0.2f, 0.2f, 0.2f, 1.0f}, {0.4f, 0.4f, 0.4f, 0.0f},
                               colour + 0.2f * weight - 0.4f},
                          Case{"never below zero", {0.0f, 0.0f, 0.0f, 1.0f}, {0.9f, 0.9f, 0.9f, 0.0f}, 0.0f},
                          Case{"no reflection", {0.8f, 0.8f, 0.8f, 0.0f}, {0.1f, 0.1f, 0.1f, 0.0f}, colour},
                          Case{"skin", {0.8f, 0.8f, 0.8f, 1.0f}, {0.1f, 0.1f, 0.1f, -0.01f}, colour}}) {
        SCOPED_TRACE(c.name);
        const uint32_t out = Texture(GL_RGBA16F, 4, 4);
        glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer(out));
        glViewport(0, 0, 4, 4);
        c_.Use();
        const uint32_t inputs[4] = {Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(glm::vec3(colour), 1))),
                                    Texture(GL_RGBA16F, 4, 4, Filled(4, 4, c.reflection)),
                                    Texture(GL_RGBA16F, 4, 4, Filled(4, 4, c.specular)),
                                    Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(glm::vec3(weight), 0)))};
        for (int u = 0; u < 4; ++u) {
            glActiveTexture(GL_TEXTURE0 + u);
            glBindTexture(GL_TEXTURE_2D, inputs[u]);
        }
        glActiveTexture(GL_TEXTURE0);
        DrawFullscreenTriangle(vao_);
        const glm::vec4 v = Read(out, 4, 4)[5];
        EXPECT_NEAR(v.r, c.want, 2e-3f);
        EXPECT_EQ(v.a, 1.0f);
    }
}

// ---- subsurface scattering ----

// A strip of skin (x < 16) beside a dark background: a red-lit stripe at x = 4 spreads, red
// furthest; a highlight at x = 10 stays on its pixel; the background keeps its colour.
TEST_F(GlScreenEffects, SubsurfaceBlursSkinLightButNotItsHighlightsNorTheBackground) {
    Link(a_, "sss.frag");
    const int w = 32, h = 4;
    const glm::vec3 skin(0.6f, 0.4f, 0.3f), highlight(0.5f), background(0.05f, 0.05f, 0.4f);
    std::vector<glm::vec4> colour(w * h), specular(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (x >= 16) {
                colour[i] = glm::vec4(background, 1.0f);
                specular[i] = glm::vec4(0.0f, 0.0f, 0.0f, 0.5f);
                continue;
            }
            glm::vec3 c = x == 4 ? glm::vec3(1.0f) : skin;
            glm::vec3 s(0.0f);
            if (x == 10) s = highlight;
            colour[i] = glm::vec4(c + s, 1.0f);
            specular[i] = glm::vec4(s, -0.01f);   // 1 cm of scattering
        }
    const float near = 0.1f, far = 100.0f;
    SubsurfacePassInputs in;
    in.sss = &a_;
    in.fullscreen_vao = vao_;
    in.render_size = {w, h};
    in.across_texture = Texture(GL_RGBA16F, w, h, nullptr, true);
    in.across_fbo = Framebuffer(in.across_texture);
    const uint32_t result = Texture(GL_RGBA16F, w, h, colour, true);
    in.down_fbo = Framebuffer(result);
    in.colour = Texture(GL_RGBA16F, w, h, colour, true);
    in.specular = Texture(GL_RGBA16F, w, h, specular);
    in.depth = DepthTexture(w, h, std::vector<float>(w * h, StoredDepth(0.5f, near, far)));
    in.near_plane = near;
    in.far_plane = far;
    in.pixels_per_metre = 200.0f;   // 1 cm at 0.5 m: 4 pixels
    RunSubsurface(in);
    const auto out = Read(result, w, h);
    auto at = [&](int x) { return glm::vec3(out[static_cast<size_t>(1) * w + x]); };
    // The lit stripe spreads to its neighbours, red further than blue.
    EXPECT_LT(at(4).r, 0.99f);
    const glm::vec3 gain = at(6) - skin;
    EXPECT_GT(gain.r, 0.02f);
    EXPECT_GT(gain.r, gain.b * 1.5f);
    // The highlight stays sharp: on its pixel, none of it beside it (give or take the linear
    // filtering of the colour between a tap's two pixels).
    EXPECT_NEAR(at(10).g, skin.g + highlight.g, 0.05f);
    EXPECT_NEAR(at(11).g, skin.g, 0.02f);
    EXPECT_NEAR(at(9).g, skin.g, 0.02f);
    // The skin's edge takes its own light for the background taps, and the background is untouched.
    EXPECT_NEAR(at(15).b, skin.b, 0.01f);
    for (int x = 16; x < w; ++x)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(at(x)[k], background[k], 1e-3f) << x;
}

// ---- depth of field ----

class GlFocus : public GlScreenEffects {
protected:
    static constexpr float kNear = 0.1f, kFar = 300.0f;
    // A 100 x 100 depth: 8 m everywhere but 3 m under the tap right of the centre (sky: all far).
    float Focus(float previous, float fixed, float dt, bool reset, bool sky = false) {
        std::vector<float> depth(100 * 100, sky ? 1.0f : StoredDepth(8.0f, kNear, kFar));
        if (!sky)
            for (int y : {49, 50})
                for (int x : {52, 53}) depth[y * 100 + x] = StoredDepth(3.0f, kNear, kFar);
        FocusPassInputs in;
        in.focus = &a_;
        in.fullscreen_vao = vao_;
        const uint32_t target = Texture(GL_R32F, 1, 1);
        in.target_fbo = Framebuffer(target);
        in.depth = DepthTexture(100, 100, depth);
        in.previous_focus = Texture(GL_R32F, 1, 1, {glm::vec4(previous, 0, 0, 1)});
        in.near_plane = kNear;
        in.far_plane = kFar;
        in.fixed_distance = fixed;
        in.dt = dt;
        in.reset = reset;
        RunFocus(in);
        return Read(target, 1, 1)[0].r;
    }
};

TEST_F(GlFocus, FixedFocusIsTakenAtOnceAndAutomaticFocusEasesAtSixPerSecond) {
    Link(a_, "focus.frag");
    struct Case {
        const char* name;
        float previous, fixed, dt;
        bool reset, sky;
        float want;
    };
    const float ease = 10.0f + (3.0f - 10.0f) * (1.0f - std::exp(-6.0f / 60.0f));
    const float longFrame = 10.0f + (3.0f - 10.0f) * (1.0f - std::exp(-0.6f));
    for (const Case& c : {Case{"fixed", 10.0f, 4.5f, 1.0f / 60.0f, false, false, 4.5f},
                          Case{"automatic after a reset: the nearest tap", 10.0f, 0.0f, 1.0f / 60.0f, true, false, 3.0f},
                          Case{"automatic: one frame's ease", 10.0f, 0.0f, 1.0f / 60.0f, false, false, ease},
                          Case{"a long frame eases as 0.1 s", 10.0f, 0.0f, 2.0f, false, false, longFrame},
                          Case{"nothing drawn: the far distance", 10.0f, 0.0f, 0.0f, true, true, kFar}}) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(Focus(c.previous, c.fixed, c.dt, c.reset, c.sky), c.want, c.want * 2e-3f);
    }
}

class GlDepthOfField : public GlScreenEffects {
protected:
    struct Blurred {
        std::vector<glm::vec4> half, out;
    };
    // The depth of field over `colour` and `distance` (metres) at the output size, focused at
    // `focus` metres through a 60-degree lens at `fstop`.
    Blurred Run(glm::ivec2 size, const std::vector<glm::vec4>& colour, const std::vector<float>& distance, float focus,
                float fstop) {
        const float near = 0.1f, far = 300.0f;
        std::vector<float> depth(distance.size());
        for (size_t i = 0; i < depth.size(); ++i) depth[i] = StoredDepth(distance[i], near, far);
        const glm::ivec2 half = glm::max(size / 2, glm::ivec2(1));
        DepthOfFieldPassInputs in;
        in.blur = &a_;
        in.composite = &b_;
        in.fullscreen_vao = vao_;
        in.output_size = size;
        in.half_texture = Texture(GL_RGBA16F, half.x, half.y, nullptr, true);
        in.half_fbo = Framebuffer(in.half_texture);
        const uint32_t out = Texture(GL_RGBA16F, size.x, size.y);
        in.target_fbo = Framebuffer(out);
        in.colour = Texture(GL_RGBA16F, size.x, size.y, colour, true);
        in.depth = DepthTexture(size.x, size.y, depth);
        in.focus = Texture(GL_R32F, 1, 1, {glm::vec4(focus, 0, 0, 1)});
        in.near_plane = near;
        in.far_plane = far;
        in.lens = DofLensOf(60.0f, fstop);
        RunDepthOfField(in);
        return {Read(in.half_texture, half.x, half.y), Read(out, size.x, size.y)};
    }
    void SetUp() override {
        GlScreenEffects::SetUp();
        if (HasFatalFailure()) return;
        Link(a_, "dof.frag");
        Link(b_, "dof_composite.frag");
    }
};

// A green square in focus at 2 m in front of a black-and-white checker at 20 m: the checker
// blurs to grey, the square stays green up to its edge.
TEST_F(GlDepthOfField, ASharpForegroundStaysSharpInFrontOfABlurredBackground) {
    const int n = 200;
    std::vector<glm::vec4> colour(n * n);
    std::vector<float> distance(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const size_t i = static_cast<size_t>(y) * n + x;
            const bool square = x >= 80 && x < 120 && y >= 80 && y < 120;
            colour[i] = square ? glm::vec4(0, 1, 0, 1) : glm::vec4(glm::vec3(float((x / 2 + y / 2) % 2)), 1);
            distance[i] = square ? 2.0f : 20.0f;
        }
    const Blurred b = Run({n, n}, colour, distance, 2.0f, 0.2f);
    auto out = [&](int x, int y) { return b.out[static_cast<size_t>(y) * n + x]; };
    // The background: the largest circle (output height x 0.02 = 4 pixels) and grey.
    EXPECT_NEAR(b.half[20 * 100 + 20].a, 4.0f, 1e-3f);
    for (int x = 20; x < 24; ++x) EXPECT_NEAR(out(x, 20).r, 0.5f, 0.15f) << x;
    // The square: in focus, and its blur a pixel inside its edge is untouched by the checker
    // behind it, whose own wide circles would reach that far.
    EXPECT_NEAR(b.half[50 * 100 + 50].a, 0.0f, 1e-3f);
    EXPECT_GT(b.half[50 * 100 + 40].g, 0.95f);
    EXPECT_LT(b.half[50 * 100 + 40].r, 0.05f);
    for (const glm::ivec2 p : {glm::ivec2(100, 100), glm::ivec2(82, 100), glm::ivec2(100, 117)}) {
        EXPECT_NEAR(out(p.x, p.y).g, 1.0f, 0.02f) << p.x << ", " << p.y;
        EXPECT_NEAR(out(p.x, p.y).r, 0.0f, 0.02f) << p.x << ", " << p.y;
    }
}

TEST_F(GlDepthOfField, TheLargestCircleIsTwoHundredthsOfTheOutputHeight) {
    // At 1080 pixels high a circle far beyond the largest stops at 21.6 pixels.
    const glm::ivec2 size(8, 1080);
    std::vector<glm::vec4> colour(size.x * size.y, glm::vec4(0.5f));
    const Blurred b = Run(size, colour, std::vector<float>(colour.size(), 200.0f), 0.5f, 0.1f);
    EXPECT_NEAR(b.half[270 * 4 + 2].a, 21.6f, 0.02f);
}

// The composite takes the blur by the circle of confusion: sharp below half a pixel, blurred from
// two and a half.
TEST_F(GlDepthOfField, CompositeMixesByTheCircleOfConfusion) {
    struct Case {
        float coc, want;
    };
    for (const Case c : {Case{0.0f, 0.2f}, Case{0.5f, 0.2f}, Case{1.5f, 0.5f}, Case{2.5f, 0.8f}, Case{6.0f, 0.8f}}) {
        SCOPED_TRACE(c.coc);
        const uint32_t out = Texture(GL_RGBA16F, 4, 4);
        glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer(out));
        glViewport(0, 0, 4, 4);
        b_.Use();
        const uint32_t sharp = Texture(GL_RGBA16F, 4, 4, Filled(4, 4, glm::vec4(0.2f, 0.2f, 0.2f, 1)));
        const uint32_t blurred = Texture(GL_RGBA16F, 2, 2, Filled(2, 2, glm::vec4(0.8f, 0.8f, 0.8f, c.coc)), true);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, blurred);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, sharp);
        DrawFullscreenTriangle(vao_);
        const glm::vec4 v = Read(out, 4, 4)[5];
        EXPECT_NEAR(v.r, c.want, 2e-3f);
        EXPECT_EQ(v.a, 1.0f);
    }
}

} // namespace
} // namespace kx
