// The clouds' CPU queries and their noise image. Peer of Clouds::CoverAt: a hand-written bilinear
// sample of the same image's 16-bit cover channel, with the same ramp, at the same points; both
// sums are checked equal, so both did the same work. The image's first build is timed alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gameplay/Clouds.h"
#include "scene/WorldSettings.h"

namespace {

constexpr int kQueries = 1'000'000;

kx::WorldSettings Sky() {
    kx::WorldSettings w;
    w.clouds = kx::CloudMode::Volumetric;
    w.cloud_cover = 0.6f;
    w.cloud_drift = {123.0f, -45.0f};
    return w;
}

// A point of a spiral across some kilometres of sky.
float PointX(int i) { return static_cast<float>(i % 1000) * 13.7f - 6000.0f; }
float PointZ(int i) { return static_cast<float>(i / 1000) * 11.3f - 5000.0f; }

// The peer: the cover channel bilinearly sampled with repeat, by hand, then the cover's ramp.
struct HandSample {
    const std::vector<uint8_t>& image = kx::Clouds::NoiseImage();
    float cover, inverseRepeat;
    float driftX, driftZ;

    float Cover16(int x, int y) const {
        const uint8_t* p = &image[(static_cast<size_t>(y & 255) * 256 + static_cast<size_t>(x & 255)) * 4];
        return (static_cast<float>(p[0]) * 256.0f + static_cast<float>(p[3])) / 65535.0f;
    }
    float At(float x, float z) const {
        const float u = (x + driftX) * inverseRepeat, v = (z + driftZ) * inverseRepeat;
        const float fx = (u - std::floor(u)) * 256.0f - 0.5f, fy = (v - std::floor(v)) * 256.0f - 0.5f;
        const float x0 = std::floor(fx), y0 = std::floor(fy);
        const float tx = fx - x0, ty = fy - y0;
        const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
        const float top = Cover16(ix, iy) * (1.0f - tx) + Cover16(ix + 1, iy) * tx;
        const float bottom = Cover16(ix, iy + 1) * (1.0f - tx) + Cover16(ix + 1, iy + 1) * tx;
        const float n = top * (1.0f - ty) + bottom * ty;
        const float t = std::clamp((n - (1.0f - cover)) / 0.3f, 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    }
};

double SumCoverAt() {
    const kx::WorldSettings w = Sky();
    double sum = 0.0;
    for (int i = 0; i < kQueries; ++i) sum += kx::Clouds::CoverAt(w, PointX(i), PointZ(i));
    return sum;
}

double SumHandSample() {
    const kx::WorldSettings w = Sky();
    const HandSample hand{kx::Clouds::NoiseImage(), w.cloud_cover, 1.0f / (w.cloud_scale * 8000.0f), w.cloud_drift.x,
                          w.cloud_drift.y};
    double sum = 0.0;
    for (int i = 0; i < kQueries; ++i) sum += hand.At(PointX(i), PointZ(i));
    return sum;
}

void BM_CoverAt(benchmark::State& state) {
    double sum = 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(sum = SumCoverAt());
    state.counters["sum"] = sum;
    if (std::fabs(sum - SumHandSample()) > 1e-6 * kQueries) state.SkipWithError("the peer answered differently");
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_CoverAt)->Unit(benchmark::kMillisecond);

void BM_HandBilinearCover(benchmark::State& state) {
    double sum = 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(sum = SumHandSample());
    state.counters["sum"] = sum;
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_HandBilinearCover)->Unit(benchmark::kMillisecond);

// The noise image's build, as its first use makes it (12 octaves over 65,536 texels, three sorts).
void BM_NoiseImageBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kx::Clouds::BuildNoiseImage());
}
BENCHMARK(BM_NoiseImageBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
