#pragma once
// The OpenGL frame drawn in a hidden window: the suite's window and context, a renderer built at a
// quality tier drawing a scene for some frames, the back buffer read as a picture, and what the
// frame tests measure in pictures (where a world point lands, brightness, differences).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <stb_image.h>

#include "../../render_data/gl/GlWindowFixture.h"
#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace kx::frame_test {

constexpr int kWidth = 320;
constexpr int kHeight = 180;

inline Camera LookAt(glm::vec3 from, glm::vec3 to) {
    Camera c;
    c.position = from;
    const glm::vec3 d = glm::normalize(to - from);
    c.yaw = glm::degrees(std::atan2(d.z, d.x));
    c.pitch = glm::degrees(std::asin(d.y));
    c.fov = 60.0f;
    c.near_plane = 0.1f;
    c.far_plane = 300.0f;
    return c;
}

struct Rgb {
    std::vector<uint8_t> pixels;   // rows top to bottom
    int width = 0, height = 0;
    glm::vec3 At(int x, int y) const {
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
};

inline Rgb LoadPng(const std::string& path) {
    Rgb out;
    int n = 0;
    stbi_uc* data = stbi_load(path.c_str(), &out.width, &out.height, &n, 3);
    if (!data) return out;
    out.pixels.assign(data, data + static_cast<size_t>(out.width) * out.height * 3);
    stbi_image_free(data);
    return out;
}

class GlFrameTest : public gltest::GlWindowSuiteOf<kWidth, kHeight> {
protected:
    // Unlike the suites of single calls, a whole frame is not held to leaving no OpenGL error:
    // the mirror pass still leaves an invalid operation behind.
    void TearDown() override {}

    // Builds a renderer at a quality tier, draws `frames` frames of the scene and reads the
    // window's back buffer (top row first).
    // `stats` (when given) receives the last frame's statistics and `hadSun` whether it had a sun.
    // `configure` (when given) changes the settings after the tier is applied; `inspect` (when
    // given) sees the renderer after the last frame; `beforeFrame` (when given) is called with the
    // renderer and the frame's index before each frame, and may change the scene.
    Rgb Draw(Scene& scene, const Camera& camera, int tier, bool lean, int frames, RenderStats* stats = nullptr,
             bool* hadSun = nullptr, const std::function<void(Renderer&)>& configure = {},
             const std::function<void(const Renderer&)>& inspect = {},
             const std::function<void(Renderer&, int)>& beforeFrame = {}) {
        Renderer r;
        r.ApplyQuality(tier);
        r.lean = lean;
        if (configure) configure(r);
        EXPECT_TRUE(r.BuildPrograms());
        scene.UpdateWorldTransforms();
        for (int i = 0; i < frames; ++i) {
            if (beforeFrame) {
                beforeFrame(r, i);
                scene.UpdateWorldTransforms();
            }
            r.Render(scene, camera, {kWidth, kHeight}, 1.0f / 60.0f);
        }
        glFinish();
        Rgb out;
        out.width = kWidth;
        out.height = kHeight;
        const std::vector<uint8_t> bottomUp = ReadBackBufferRgb(kWidth, kHeight);
        out.pixels.resize(bottomUp.size());
        for (int y = 0; y < kHeight; ++y)
            std::copy_n(bottomUp.begin() + static_cast<ptrdiff_t>(y) * kWidth * 3, kWidth * 3,
                        out.pixels.begin() + static_cast<ptrdiff_t>(kHeight - 1 - y) * kWidth * 3);
        if (stats) *stats = r.Stats();
        if (hadSun) *hadSun = r.frame.has_sun;
        if (inspect) inspect(r);
        r.Shutdown();
        return out;
    }

    static void Dump(const Rgb& img, const std::string& name) {
        const char* dir = std::getenv("KX_DUMP_FRAMES");
        if (!dir || !*dir) return;
        WritePngRgb(std::string(dir) + "/" + name, img.pixels, img.width, img.height, false);
    }

};

// The pixel a world point lands on (top row 0), for the reference camera at the test size.
inline glm::ivec2 PixelOf(const Camera& camera, glm::vec3 world) {
    const float aspect = static_cast<float>(kWidth) / kHeight;
    const glm::vec4 c = camera.ProjectionMatrix(aspect) * camera.ViewMatrix() * glm::vec4(world, 1.0f);
    const glm::vec2 ndc = glm::vec2(c) / c.w;
    return {static_cast<int>((ndc.x * 0.5f + 0.5f) * kWidth), static_cast<int>((0.5f - ndc.y * 0.5f) * kHeight)};
}

// The mean of `value` (of a pixel's colour) over the square of pixels within `radius` of p that
// lie in the picture.
template <typename Value> float PatchMean(const Rgb& img, glm::ivec2 p, int radius, Value value) {
    float sum = 0.0f;
    int n = 0;
    for (int y = p.y - radius; y <= p.y + radius; ++y)
        for (int x = p.x - radius; x <= p.x + radius; ++x) {
            if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
            sum += value(img.At(x, y));
            ++n;
        }
    return n ? sum / static_cast<float>(n) : 0.0f;
}

inline float Brightness(const Rgb& img, glm::ivec2 p, int radius = 2) {
    return PatchMean(img, p, radius, [](glm::vec3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; });
}

struct Difference {
    double mean = 0.0;        // mean absolute channel difference, 0 .. 255
    double far_share = 0.0;   // share of pixels with a channel more than 48 apart
};

inline Difference Compare(const Rgb& a, const Rgb& b) {
    Difference d;
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) {
        d.mean = 255.0;
        d.far_share = 1.0;
        return d;
    }
    double sum = 0.0;
    size_t far = 0;
    const size_t n = static_cast<size_t>(a.width) * a.height;
    for (size_t i = 0; i < n; ++i) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(int(a.pixels[i * 3 + c]) - int(b.pixels[i * 3 + c]));
            sum += diff;
            worst = std::max(worst, diff);
        }
        if (worst > 48) ++far;
    }
    d.mean = sum / static_cast<double>(n * 3);
    d.far_share = static_cast<double>(far) / static_cast<double>(n);
    return d;
}

} // namespace kx::frame_test
