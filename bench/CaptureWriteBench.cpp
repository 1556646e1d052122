// Writing a script's capture: a 1920 x 1080 frame shrunk to 800 x 450 and written as a PNG with a
// 256-wide thumbnail, through the engine's WriteCapture, beside Debian's stb_image_resize shrinking
// the same frame to the same two sizes and libpng's png_write_image writing them. The frame
// looks like a rendered one (a sky gradient, shaded discs on a floor, dither on every pixel).
//   bench/ratios.py build/bench/bench_CaptureWriteBench quillmoor libpng --repetitions 3
#include <benchmark/benchmark.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <stb_image_resize.h>
#include <unistd.h>

#include "script/CaptureFiles.h"

namespace {

// Both smaller sizes keep the frame's 16:9 shape: 1920 / 2.4 = 800 and 1080 / 2.4 = 450, then 800
// / 3.125 = 256 and 450 / 3.125 = 144. The engine's job is given widths only, so a change of width
// needs the matching height here.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kShotWidth = 800, kShotHeight = 450, kThumbWidth = 256, kThumbHeight = 144;

// The noise starts from the same seed on every call, so both benchmarks compress identical bytes.
std::vector<uint8_t> RenderedLookingFrame() {
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    uint32_t noise = 7;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            float r, g, b;
            if (y < kHeight / 2) {
                const float t = static_cast<float>(y) / (kHeight / 2);
                r = 0.55f + 0.3f * t, g = 0.65f + 0.25f * t, b = 0.85f + 0.1f * t;
            } else {
                // The floor repeats in cells of 90 x 70 pixels with a disc of radius 30 at each
                // centre. As 30 is less than half of either side, neighbouring discs never touch.
                const float cx = std::fmod(static_cast<float>(x), 90.0f) - 45.0f;
                const float cy = std::fmod(static_cast<float>(y), 70.0f) - 35.0f;
                const float d = std::sqrt(cx * cx + cy * cy) / 30.0f;
                // Shade falls from 1.0 at a disc's centre to 0.4 at its rim, then jumps to the
                // floor's flat 0.8, which gives the resizer and the compressor a hard edge.
                const float shade = d < 1.0f ? 1.0f - 0.6f * d * d : 0.8f;
                r = shade * 0.9f, g = shade * (d < 1.0f ? 0.3f : 0.8f), b = shade * 0.7f;
            }
            // The unsigned multiply wraps modulo 2^32, which is well defined.
            noise = noise * 1664525u + 1013904223u;
            // The top two bits give 0 to 3, so the dither is -1.5, -0.5, 0.5 or 1.5. The low bits
            // of such a generator repeat after short periods and would show as a pattern.
            const float dither = static_cast<float>(noise >> 30) - 1.5f;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
            // One dither value serves all three channels, so it shifts brightness more than hue.
            // The clamp keeps the float within a byte's range, since converting one outside it is
            // undefined.
            p[0] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, r * 255.0f + dither)));
            p[1] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, g * 255.0f + dither)));
            p[2] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, b * 255.0f + dither)));
        }
    return rgb;
}

// The process id keeps two runs at once out of each other's files.
std::string Folder() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kx_capture_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

void Quillmoor(benchmark::State& state) {
    const std::vector<uint8_t> frame = RenderedLookingFrame();
    const std::string dir = Folder();
    for (auto _ : state) {
        kx::CaptureJob job;
        job.path = dir + "/shot.png";
        job.thumb_path = dir + "/shot_thumb.png";
        job.width = kShotWidth;
        job.thumb_width = kThumbWidth;
        // The job is moved into WriteCapture, so each iteration needs its own copy of the frame,
        // and that copy is timed.
        job.pixels = frame;
        job.source_width = kWidth;
        job.source_height = kHeight;
        const kx::CaptureWritten written = kx::WriteCapture(std::move(job));
        if (!written.ok || written.width != kShotWidth || written.height != kShotHeight) state.SkipWithError("not written");
    }
    std::filesystem::remove_all(dir);
}

// libpng's own writer: png_write_image over the rows, at its default settings.
bool WritePng(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // A libpng error in the calls below jumps back here with a nonzero result, so the writing is
    // skipped and the cleanup still runs.
    if (ok && setjmp(png_jmpbuf(png))) ok = false;
    if (ok) {
        // The row pointers point into rgb without copying pixels.
        std::vector<png_bytep> rows(static_cast<size_t>(height));
        for (int y = 0; y < height; ++y)
            rows[static_cast<size_t>(y)] = const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3);
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    }
    // This accepts null pointers, so it also serves when either create call failed.
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ok;
}

void Libpng(benchmark::State& state) {
    const std::vector<uint8_t> frame = RenderedLookingFrame();
    const std::string dir = Folder();
    std::vector<uint8_t> shot(static_cast<size_t>(kShotWidth) * kShotHeight * 3);
    std::vector<uint8_t> thumb(static_cast<size_t>(kThumbWidth) * kThumbHeight * 3);
    for (auto _ : state) {
        // The copy the engine's job takes of the frame, so both sides start alike.
        std::vector<uint8_t> pixels = frame;
        // A stride of 0 tells stb the rows are tightly packed.
        stbir_resize_uint8(pixels.data(), kWidth, kHeight, 0, shot.data(), kShotWidth, kShotHeight, 0, 3);
        // The thumbnail is shrunk from the 800 x 450 shot, so it reads 360,000 pixels instead of
        // the frame's 2,073,600. The shot must therefore be resized first.
        stbir_resize_uint8(shot.data(), kShotWidth, kShotHeight, 0, thumb.data(), kThumbWidth, kThumbHeight, 0, 3);
        if (!WritePng(dir + "/shot.png", shot, kShotWidth, kShotHeight) ||
            !WritePng(dir + "/shot_thumb.png", thumb, kThumbWidth, kThumbHeight))
            state.SkipWithError("not written");
    }
    std::filesystem::remove_all(dir);
}

} // namespace

BENCHMARK(Quillmoor)->Name("CaptureWrite/1920x1080/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(Libpng)->Name("CaptureWrite/1920x1080/libpng")->Unit(benchmark::kMillisecond);
