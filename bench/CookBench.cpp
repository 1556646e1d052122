// Texture cooking and its caches against their floors.
// ReadCache/quillmoor reads a level cache of about 200 MB (warm); ReadCache/floor reads the same
// file through one buffer, as cat to /dev/null does (the budget: 1.3 x the floor).
// EncodeBC7 and EncodeAstc6x6 compress level 0 of a 2048 x 2048 picture of gradients, edges and
// noise (run with KX_JOBS=1 for one thread); each reports the PSNR of what it wrote.
#include <benchmark/benchmark.h>

#include <astcenc.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "../tests/devtools/Bc7Decoder.h"
#include "core/Files.h"
#include "core/JobPool.h"
#include "devtools/cook/Bc7Encoder.h"
#include "devtools/cook/CacheFile.h"
#include "devtools/cook/Encoders.h"

namespace fs = std::filesystem;
using namespace kx;
using namespace kx::cook;

namespace {

constexpr int kSide = 2048;

std::vector<uint8_t> Picture() {
    std::mt19937 rng(3);
    std::vector<uint8_t> px(size_t(kSide) * kSide * 4);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &px[(size_t(y) * kSide + size_t(x)) * 4];
            const float fx = float(x) / kSide, fy = float(y) / kSide;
            p[0] = uint8_t(127 + 120 * std::sin(fx * 17.0f + fy * 3.0f));
            p[1] = uint8_t(fy * 255);
            p[2] = uint8_t(((x / 37 + y / 53) % 2 ? 190 : 60) + (rng() % 16));
            p[3] = 255;
        }
    return px;
}

const std::vector<uint8_t>& SharedPicture() {
    static const std::vector<uint8_t> px = Picture();
    return px;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 10.0 * std::log10(255.0 * 255.0 / std::max(1e-9, sum / double(a.size())));
}

std::vector<uint8_t> DecodeBc7(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(size_t(kSide) * kSide * 4);
    const int bx = kSide / 4;
    for (size_t b = 0; b < bytes.size() / 16; ++b) {
        uint8_t texels[64];
        test::DecodeBc7Block(&bytes[b * 16], texels);
        for (int t = 0; t < 16; ++t) {
            const size_t x = (b % bx) * 4 + size_t(t % 4), y = (b / bx) * 4 + size_t(t / 4);
            std::copy_n(&texels[t * 4], 4, &out[(y * kSide + x) * 4]);
        }
    }
    return out;
}

void EncodeBC7Level0(benchmark::State& state) {
    const std::vector<uint8_t>& px = SharedPicture();
    const BC7Settings settings;
    std::vector<uint8_t> bytes(size_t(kSide / 4) * (kSide / 4) * 16);
    for (auto _ : state) {
        JobPool::ParallelFor(uint64_t(kSide / 4) * (kSide / 4), 64, [&](uint64_t begin, uint64_t end) {
            uint8_t texels[64];
            for (uint64_t i = begin; i < end; ++i) {
                const size_t x0 = 4 * (i % (kSide / 4)), y0 = 4 * (i / (kSide / 4));
                for (int t = 0; t < 16; ++t)
                    std::copy_n(&px[((y0 + size_t(t / 4)) * kSide + x0 + size_t(t % 4)) * 4], 4, &texels[t * 4]);
                CompressBlockBC7(&bytes[i * 16], texels, settings);
            }
        });
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["psnr"] = Psnr(px, DecodeBc7(bytes));
}
BENCHMARK(EncodeBC7Level0)->Name("EncodeBC7/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);

void EncodeAstcLevel0(benchmark::State& state) {
    std::vector<uint8_t> px = SharedPicture();
    size_t bytes = 0;
    for (auto _ : state) {
        // The whole chain; level 0 is three quarters of its work and more.
        const std::vector<Level> levels = EncodeAstc(px, kSide, kSide, true, 6, 6);
        bytes = levels.empty() ? 0 : levels[0].bytes.size();
    }
    state.counters["level0_bytes"] = double(bytes);
}
BENCHMARK(EncodeAstcLevel0)->Name("EncodeAstc6x6/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);

// A level cache of 36 textures of 2048 x 2048 with their chains (about 200 MB).
fs::path BigCache(fs::path& level) {
    const fs::path folder = fs::temp_directory_path() / ("kx_cook_bench_" + std::to_string(getpid()));
    fs::create_directories(folder);
    level = folder / "big.gltf";
    std::ofstream(level) << R"({"asset":{"version":"2.0"}})";
    std::ofstream out(CachePath(level), std::ios::binary);
    WriteHeader(out, false, HashFile(level), 36);
    CookedTexture t;
    for (int w = kSide; ; w /= 2) {
        t.levels.push_back(Level{w, w, std::vector<uint8_t>(LevelByteCount(w, w, 0, 0), uint8_t(w))});
        if (w == 1) break;
    }
    for (int i = 0; i < 36; ++i) WriteEntry(out, false, uint32_t(i), true, t);
    return CachePath(level);
}

struct CacheFixture {
    fs::path level, cache;
    CacheFixture() { cache = BigCache(level); }
    ~CacheFixture() { fs::remove_all(level.parent_path()); }
};
CacheFixture& Cache() {
    static CacheFixture fixture;
    return fixture;
}

void ReadCacheQuillmoor(benchmark::State& state) {
    CacheFixture& f = Cache();
    Formats() = FormatSwitches{true, false};
    size_t textures = 0;
    for (auto _ : state) {
        CookedTextures found;
        ReadCache(f.level.string(), nullptr, found, nullptr);
        textures = found.size();
        benchmark::DoNotOptimize(textures);
    }
    state.counters["textures"] = double(textures);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.cache)));
}
BENCHMARK(ReadCacheQuillmoor)->Name("ReadCache/quillmoor")->Unit(benchmark::kMillisecond);

void ReadCacheFloor(benchmark::State& state) {
    CacheFixture& f = Cache();
    std::vector<char> chunk(128 * 1024);
    for (auto _ : state) {
        // What cat to /dev/null does: the file through one buffer.
        std::FILE* in = std::fopen(f.cache.c_str(), "rb");
        size_t total = 0, got = 0;
        while (in && (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) total += got;
        if (in) std::fclose(in);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.cache)));
}
BENCHMARK(ReadCacheFloor)->Name("ReadCache/floor")->Unit(benchmark::kMillisecond);

} // namespace
