// The fluid's level field: BakeFluidField over 20,000 triangles (a bumpy 4 m x 4 m floor of
// 100 x 100 quads, each split in two, the box the level is asked for) into the field of a
// 2 m x 1 m x 2 m container at 8 cm cells (the bake box two cells wider: 32 x 20 x 32 samples),
// against a hand-written brute-force loop over the same grid that takes every sample's nearest
// triangle among all of them, through the same closest-point function, signed by that
// triangle's face. The bake visits only the samples within the band (0.32 m) of each
// triangle's box, and only for the triangles whose band reaches the grid at all.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_FluidFieldBench engine brute --repetitions 3
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

#include <glm/geometric.hpp>

#include "SameWork.h"
#include "base/Triangles.h"
#include "gameplay/FluidField.h"

namespace {

constexpr int kQuads = 100;
constexpr float kFloor = 4.0f;
const glm::vec3 kMin(-1.0f, 0.0f, -1.0f), kMax(1.0f, 1.0f, 1.0f);
constexpr float kSpacing = 0.08f;

std::vector<glm::vec3> Floor() {
    std::vector<glm::vec3> t;
    const auto height = [](float x, float z) { return 0.15f + 0.1f * std::sin(3.0f * x) * std::cos(2.0f * z); };
    const float step = kFloor / float(kQuads);
    for (int i = 0; i < kQuads; ++i)
        for (int j = 0; j < kQuads; ++j) {
            const float x0 = -0.5f * kFloor + step * float(i), z0 = -0.5f * kFloor + step * float(j);
            const float x1 = x0 + step, z1 = z0 + step;
            const glm::vec3 a(x0, height(x0, z0), z0), b(x0, height(x0, z1), z1), c(x1, height(x1, z1), z1),
                d(x1, height(x1, z0), z0);
            t.insert(t.end(), {a, b, c, a, c, d});
        }
    return t;
}

kx::FluidBakeBox Box() { return kx::FluidBakeBoxOf(kMin, kMax, kSpacing); }

// Every sample of a field, for the check.
double Samples(const std::vector<float>& values) {
    bench::Mix mix;
    for (float v : values) mix.Add(v);
    return mix.sum;
}

void BM_Engine(benchmark::State& state) {
    const std::vector<glm::vec3> triangles = Floor();
    const kx::FluidBakeBox box = Box();
    std::vector<float> last;
    for (auto _ : state) {
        kx::FluidField field = kx::BakeFluidField(triangles, box.lo, box.hi, box.cell, box.band);
        benchmark::DoNotOptimize(field.distances.data());
        last = std::move(field.distances);
    }
    state.counters["triangles"] = double(triangles.size() / 3);
    bench::SameWork(state, "FluidField", Samples(last), 1e-5);
}
BENCHMARK(BM_Engine)->Name("FluidField/engine")->Unit(benchmark::kMillisecond)->Iterations(1);

// Every sample against every triangle: the nearest one gives the distance and, by its face, the sign.
void BM_Brute(benchmark::State& state) {
    const std::vector<glm::vec3> triangles = Floor();
    const kx::FluidBakeBox box = Box();
    const glm::ivec3 n = kx::FluidFieldSamples(box.lo, box.hi, box.cell);
    std::vector<float> last;
    for (auto _ : state) {
        std::vector<float> values(size_t(n.x) * size_t(n.y) * size_t(n.z), box.band);
        for (int z = 0; z < n.z; ++z)
            for (int y = 0; y < n.y; ++y)
                for (int x = 0; x < n.x; ++x) {
                    const glm::vec3 p = box.lo + box.cell * glm::vec3(float(x), float(y), float(z));
                    float best = std::numeric_limits<float>::max(), sign = 1.0f;
                    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
                        const glm::vec3 q = kx::ClosestPointOnTriangle(p, triangles[t], triangles[t + 1], triangles[t + 2]);
                        const float d = glm::length(p - q);
                        if (d >= best) continue;
                        best = d;
                        const glm::vec3 normal = glm::cross(triangles[t + 1] - triangles[t], triangles[t + 2] - triangles[t]);
                        sign = glm::dot(p - q, normal) < 0.0f ? -1.0f : 1.0f;
                    }
                    if (best < box.band) values[(size_t(n.y) * size_t(z) + size_t(y)) * size_t(n.x) + size_t(x)] = sign * best;
                }
        benchmark::DoNotOptimize(values.data());
        last = std::move(values);
    }
    bench::SameWork(state, "FluidField", Samples(last), 1e-5);
}
BENCHMARK(BM_Brute)->Name("FluidField/brute")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
