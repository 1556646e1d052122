// Encoding a 1280 x 720 screenshot: the engine's PNG writer (zlib's fastest level) beside stb's
// writer, which screenshots used before. The picture is made to look like a rendered frame: a
// sky gradient, shaded discs on a floor and dither noise on every pixel (harder to pack than
// the engine's own frames). KX_PNG_BENCH_PICTURE names a real screenshot to encode instead.
//   bench/ratios.py build/bench/bench_ScreenshotPngBench quillmoor stb
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "SameWork.h"
#include "render/GlScreenshot.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::vector<uint8_t> RenderedLookingPicture() {
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    if (const char* file = std::getenv("KX_PNG_BENCH_PICTURE")) {
        int w = 0, h = 0, channels = 0;
        stbi_uc* pixels = stbi_load(file, &w, &h, &channels, 3);
        if (pixels && w == kWidth && h == kHeight) std::copy_n(pixels, rgb.size(), rgb.begin());
        stbi_image_free(pixels);
        if (w == kWidth && h == kHeight) return rgb;
    }
    uint32_t noise = 7;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            float r, g, b;
            if (y < kHeight / 2) {
                const float t = static_cast<float>(y) / (kHeight / 2);
                r = 0.55f + 0.3f * t, g = 0.65f + 0.25f * t, b = 0.85f + 0.1f * t;
            } else {
                const float cx = std::fmod(static_cast<float>(x), 90.0f) - 45.0f;
                const float cy = std::fmod(static_cast<float>(y), 70.0f) - 35.0f;
                const float d = std::sqrt(cx * cx + cy * cy) / 30.0f;
                const int cell = (x / 90 + y / 70) % 3;
                const float shade = d < 1.0f ? 1.0f - 0.6f * d * d : 0.8f;
                r = d < 1.0f ? (cell == 0 ? 0.9f : 0.2f) * shade : shade;
                g = d < 1.0f ? (cell == 1 ? 0.8f : 0.2f) * shade : shade;
                b = d < 1.0f ? (cell == 2 ? 0.9f : 0.2f) * shade : shade * 1.02f;
            }
            noise = noise * 1664525u + 1013904223u;
            const float dither = static_cast<float>(noise >> 30) - 1.5f;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
            p[0] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, r * 255.0f + dither)));
            p[1] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, g * 255.0f + dither)));
            p[2] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, b * 255.0f + dither)));
        }
    return rgb;
}

// What a file decodes to, for the pair's check: both must give back the picture they were given
// (the engine's rows as a read-back gives them, bottom up; stb's as stored).
std::string Decoded(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgb, bool bottomUp) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 3);
    bool same = pixels && w == kWidth && h == kHeight;
    const size_t row = static_cast<size_t>(kWidth) * 3;
    for (int y = 0; same && y < kHeight; ++y) {
        const uint8_t* given = &rgb[static_cast<size_t>(bottomUp ? kHeight - 1 - y : y) * row];
        same = std::equal(given, given + row, pixels + static_cast<size_t>(y) * row);
    }
    stbi_image_free(pixels);
    return same ? "the picture given" : "another picture (" + std::to_string(w) + " x " + std::to_string(h) + ")";
}

void Quillmoor(benchmark::State& state) {
    const std::vector<uint8_t> rgb = RenderedLookingPicture();
    std::vector<uint8_t> png;
    for (auto _ : state) {
        kx::EncodePngRgb(rgb.data(), kWidth, kHeight, true, png);
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(png.size());
    bench::SameWork(state, "ScreenshotPng", Decoded(png, rgb, true));
}

void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

void Stb(benchmark::State& state) {
    const std::vector<uint8_t> rgb = RenderedLookingPicture();
    std::vector<uint8_t> png;
    for (auto _ : state) {
        png.clear();
        stbi_write_png_to_func(AppendBytes, &png, kWidth, kHeight, 3, rgb.data(), kWidth * 3);
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(png.size());
    bench::SameWork(state, "ScreenshotPng", Decoded(png, rgb, false));
}

} // namespace

BENCHMARK(Quillmoor)->Name("ScreenshotPng/1280x720/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(Stb)->Name("ScreenshotPng/1280x720/stb")->Unit(benchmark::kMillisecond);
