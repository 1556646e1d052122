// One frame of the ocean's waves: Ocean::Update (three cascades, each three packed spectra made,
// transformed by nine 2D 64 x 64 inverse FFTs in all, written out and folded). Peer: the same
// frame with each 2D transform done by FFTW's single-precision backward transform
// (fftwf_plan_dft_2d, planned once, in place). Both frames' GpuData are checked equal to 1e-4 of
// each field's largest value, so both did the same work.
//   bench/ratios.py build/bench/bench_OceanBench quillmoor fftw
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "gameplay/Ocean.h"
#include "scene/WorldSettings.h"

namespace {

using Complex = std::complex<float>;

kx::WorldSettings Sea() {
    kx::WorldSettings w;
    w.ocean = true;
    w.ocean_wind = 9.0f;
    w.ocean_direction = 0.6f;
    return w;
}

// The same frame as Ocean::Update, its transforms by FFTW.
struct FftwOcean {
    kx::Ocean ocean;
    std::vector<Complex> grid = std::vector<Complex>(64 * 64);
    fftwf_plan plan;

    FftwOcean() {
        ocean.BuildSpectrum(Sea());
        ocean.on = true;
        ocean.GpuData.assign(kx::Ocean::kGpuEntries, glm::vec4(0.0f));
        auto* data = reinterpret_cast<fftwf_complex*>(grid.data());
        plan = fftwf_plan_dft_2d(64, 64, data, data, FFTW_BACKWARD, FFTW_MEASURE);
    }
    ~FftwOcean() { fftwf_destroy_plan(plan); }

    void Frame(double clock) {
        std::vector<Complex> grids[3];
        const float t = static_cast<float>(std::fmod(clock, 100000.0));
        for (int c = 0; c < kx::Ocean::kCascades; ++c) {
            ocean.SynthesiseCascade(c, t, grids);
            for (auto& g : grids) {
                std::copy(g.begin(), g.end(), grid.begin());
                fftwf_execute(plan);
                std::copy(grid.begin(), grid.end(), g.begin());
            }
            ocean.WriteCascade(c, grids);
            ocean.WriteFold(c);
        }
        ++ocean.version;
    }
};

// The largest difference between the two frames over each field's largest value.
double RelativeDifference(const std::vector<glm::vec4>& a, const std::vector<glm::vec4>& b) {
    double worst = 0.0;
    for (int k = 0; k < 4; ++k)
        for (int field = 0; field < 2; ++field) {
            double largest = 1e-12, diff = 0.0;
            for (size_t i = field; i < a.size(); i += 2) {
                largest = std::max(largest, double(std::abs(a[i][k])));
                diff = std::max(diff, double(std::abs(a[i][k] - b[i][k])));
            }
            worst = std::max(worst, diff / largest);
        }
    return worst;
}

void BM_OceanUpdate(benchmark::State& state) {
    kx::Ocean ocean;
    const kx::WorldSettings w = Sea();
    double clock = 1.0;
    ocean.Update(w, clock);
    for (auto _ : state) {
        clock += 1.0 / 60.0;
        ocean.Update(w, clock);
        benchmark::DoNotOptimize(ocean.GpuData.data());
    }
    FftwOcean peer;
    peer.Frame(clock);
    const double difference = RelativeDifference(ocean.GpuData, peer.ocean.GpuData);
    state.counters["relative_difference"] = difference;
    if (!(difference <= 1e-4)) state.SkipWithError("the peer's waves differ by more than 1e-4");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OceanUpdate)->Name("OceanFrame/quillmoor")->Unit(benchmark::kMicrosecond);

void BM_FftwFrame(benchmark::State& state) {
    FftwOcean peer;
    double clock = 1.0;
    for (auto _ : state) {
        clock += 1.0 / 60.0;
        // Ocean::Update keeps the previous displacement too; the peer does the same copy.
        peer.ocean.previous.resize(kx::Ocean::kTexels);
        for (int t = 0; t < kx::Ocean::kTexels; ++t) peer.ocean.previous[t] = peer.ocean.GpuData[size_t(t) * 2];
        peer.Frame(clock);
        benchmark::DoNotOptimize(peer.ocean.GpuData.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftwFrame)->Name("OceanFrame/fftw")->Unit(benchmark::kMicrosecond);

// The transforms alone: nine 2D transforms of the same grid.
std::vector<Complex> Spectrum() {
    std::vector<Complex> s(64 * 64);
    for (size_t i = 0; i < s.size(); ++i) s[i] = Complex(std::sin(0.1f * i), std::cos(0.37f * i));
    return s;
}

void BM_Transforms(benchmark::State& state) {
    const std::vector<Complex> source = Spectrum();
    std::vector<Complex> grid(64 * 64);
    for (auto _ : state) {
        for (int n = 0; n < 9; ++n) {
            std::copy(source.begin(), source.end(), grid.begin());
            kx::Ocean::Transform2D(grid);
        }
        benchmark::DoNotOptimize(grid.data());
    }
}
BENCHMARK(BM_Transforms)->Name("NineTransforms/quillmoor")->Unit(benchmark::kMicrosecond);

void BM_FftwTransforms(benchmark::State& state) {
    std::vector<Complex> grid(64 * 64);
    auto* data = reinterpret_cast<fftwf_complex*>(grid.data());
    fftwf_plan plan = fftwf_plan_dft_2d(64, 64, data, data, FFTW_BACKWARD, FFTW_MEASURE);
    const std::vector<Complex> source = Spectrum();
    for (auto _ : state) {
        for (int n = 0; n < 9; ++n) {
            std::copy(source.begin(), source.end(), grid.begin());
            fftwf_execute(plan);
        }
        benchmark::DoNotOptimize(grid.data());
    }
    fftwf_destroy_plan(plan);
}
BENCHMARK(BM_FftwTransforms)->Name("NineTransforms/fftw")->Unit(benchmark::kMicrosecond);

} // namespace
