/*
 * Turns RGBA8 pixels into compressed mip chains. EncodeChain drives both formats: it compresses a
 * level, stores it, halves the pixels with Downsample and repeats down to 1 x 1, while the
 * callable it is given does the compression. BC7 splits each level's blocks over the job pool;
 * ASTC starts its own threads per level on one context that serves the whole chain.
 */
#include "devtools/cook/Encoders.h"

#include <astcenc.h>

#include <algorithm>
#include <thread>

#include "base/JobPool.h"
#include "base/Log.h"
#include "devtools/cook/Bc7Encoder.h"

namespace kx::cook {

// Both sides must be at least 1, as the clamps to side - 1 would otherwise index before the data.
// For a 4 x 1 image, r0 and r1 are both row 0, so each horizontal pair is counted twice and the
// mean still holds.
std::vector<uint8_t> Downsample(const std::vector<uint8_t>& rgba, int width, int height, int& newWidth,
                                int& newHeight) {
    newWidth = std::max(1, width / 2);
    newHeight = std::max(1, height / 2);
    std::vector<uint8_t> out(size_t(newWidth) * size_t(newHeight) * 4);
    for (int y = 0; y < newHeight; ++y) {
        const size_t r0 = size_t(std::min(2 * y, height - 1)) * size_t(width);
        const size_t r1 = size_t(std::min(2 * y + 1, height - 1)) * size_t(width);
        for (int x = 0; x < newWidth; ++x) {
            const size_t c0 = size_t(std::min(2 * x, width - 1));
            const size_t c1 = size_t(std::min(2 * x + 1, width - 1));
            for (int ch = 0; ch < 4; ++ch) {
                const unsigned sum = rgba[(r0 + c0) * 4 + ch] + rgba[(r0 + c1) * 4 + ch] + rgba[(r1 + c0) * 4 + ch] +
                                     rgba[(r1 + c1) * 4 + ch];
                // Adding 2 rounds to nearest: a sum of 5 gives 1, a sum of 6 gives 2. The largest
                // sum, 1020, gives 255 and so fits the byte.
                out[(size_t(y) * size_t(newWidth) + size_t(x)) * 4 + ch] = uint8_t((sum + 2) / 4);
            }
        }
    }
    return out;
}

namespace {

// One level's blocks: block i covers texels from (4 (i mod bx), 4 (i div bx)), edge texels repeated.
std::vector<uint8_t> CompressLevelBC7(const std::vector<uint8_t>& rgba, int w, int h, const BC7Settings& settings) {
    // Rounds up so that a partial block at the edge is kept: a width of 10 gives 3 blocks, and the
    // last one reads columns 8, 9, 9, 9.
    const uint64_t bx = uint64_t(w + 3) / 4, by = uint64_t(h + 3) / 4;
    std::vector<uint8_t> bytes(bx * by * 16, 0);
    // Each block writes only its own 16 bytes, so the ranges can run in parallel without a lock.
    JobPool::ParallelFor(bx * by, 64, [&](uint64_t begin, uint64_t end) {
        uint8_t texels[64];
        for (uint64_t i = begin; i < end; ++i) {
            const int x0 = int(4 * (i % bx)), y0 = int(4 * (i / bx));
            for (int t = 0; t < 16; ++t) {
                const int x = std::min(x0 + t % 4, w - 1), y = std::min(y0 + t / 4, h - 1);
                std::copy_n(&rgba[(size_t(y) * size_t(w) + size_t(x)) * 4], 4, &texels[t * 4]);
            }
            CompressBlockBC7(&bytes[i * 16], texels, settings);
        }
    });
    return bytes;
}

// Encodes a level and its chain below it with `compress`, halving until 1 x 1.
template <typename F>
bool EncodeChain(std::vector<uint8_t> rgba, int w, int h, std::vector<Level>& levels, F&& compress) {
    // The level is stored before the size test, so 1 x 1 is part of the chain: 8 x 2 gives 8 x 2,
    // 4 x 1, 2 x 1 and 1 x 1. On failure, the levels stored so far stay in the vector for the
    // caller to deal with.
    for (;;) {
        std::vector<uint8_t> bytes;
        if (!compress(rgba, w, h, bytes)) return false;
        levels.push_back(Level{w, h, std::move(bytes)});
        if (w == 1 && h == 1) return true;
        int nw = 0, nh = 0;
        rgba = Downsample(rgba, w, h, nw, nh);
        w = nw, h = nh;
    }
}

// One level through astc-encoder: t threads on the same image, each with its index.
bool CompressLevelAstc(astcenc_context* context, unsigned threads, std::vector<uint8_t>& rgba, int w, int h,
                       int bx, int by, std::vector<uint8_t>& bytes) {
    // astc-encoder takes an array of slice pointers; a 2D image has one. The pixels are used in
    // place, so rgba must stay untouched until the threads have joined.
    void* slices[1] = {rgba.data()};
    astcenc_image image{unsigned(w), unsigned(h), 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    bytes.assign(size_t((w + bx - 1) / bx) * size_t((h + by - 1) / by) * 16, 0);
    // One slot per thread, so no two threads write the same element; the slots are read only after
    // the joins.
    std::vector<astcenc_error> errors(threads, ASTCENC_SUCCESS);
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < threads; ++k)
        workers.emplace_back([&, k] {
            errors[k] = astcenc_compress_image(context, &image, &swizzle, bytes.data(), bytes.size(), k);
        });
    for (std::thread& t : workers) t.join();
    // The context must be reset between images, and only once every thread is done with it; the
    // next level reuses it.
    astcenc_compress_reset(context);
    for (astcenc_error e : errors)
        if (e != ASTCENC_SUCCESS) {
            Log(LogLevel::Error, "ASTC: %s", astcenc_get_error_string(e));
            return false;
        }
    return true;
}

} // namespace

std::vector<Level> EncodeBC7(std::vector<uint8_t> rgba, int width, int height) {
    InitBC7Tables();
    const BC7Settings settings;  // its defaults are the cooking's values
    std::vector<Level> levels;
    EncodeChain(std::move(rgba), width, height, levels,
                [&](const std::vector<uint8_t>& pixels, int w, int h, std::vector<uint8_t>& bytes) {
                    bytes = CompressLevelBC7(pixels, w, h, settings);
                    return true;
                });
    return levels;
}

std::vector<Level> EncodeAstc(std::vector<uint8_t> rgba, int width, int height, bool srgb, int blockWidth,
                              int blockHeight) {
    astcenc_config config{};
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, unsigned(blockWidth), unsigned(blockHeight),
                            1, 60.0f, 0, &config) != ASTCENC_SUCCESS)
        return {};
    // hardware_concurrency may return 0. The context is set up for this number of threads, and
    // CompressLevelAstc must start the same number, with indices 0 to threads - 1.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, threads, &context) != ASTCENC_SUCCESS) return {};
    std::vector<Level> levels;
    const bool ok = EncodeChain(std::move(rgba), width, height, levels,
                                [&](std::vector<uint8_t>& pixels, int w, int h, std::vector<uint8_t>& bytes) {
                                    return CompressLevelAstc(context, threads, pixels, w, h, blockWidth, blockHeight,
                                                             bytes);
                                });
    astcenc_context_free(context);
    // A chain cut short is dropped whole, so callers see either every level or none.
    if (!ok) levels.clear();
    return levels;
}

} // namespace kx::cook
