// Cluster hierarchy builds: a grid mesh by size, and the same grid inside a vertex array that
// holds many vertices its triangles never use (a mesh part of a large shared buffer). The
// second should cost about what the first does: every group's work follows its own vertices, and
// it must give the same clusters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "SameWork.h"
#include "render_data/VirtualGeometry.h"

namespace {

void Grid(int n, size_t unusedVertices, std::vector<kx::Vertex>& vertices, std::vector<uint32_t>& indices) {
    vertices.assign(unusedVertices, kx::Vertex{});
    const uint32_t base = uint32_t(vertices.size());
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            kx::Vertex v;
            v.position = glm::vec3(float(x), 0.2f * std::sin(float(x) * 0.3f + float(y) * 0.2f), float(y));
            vertices.push_back(v);
        }
    indices.clear();
    auto id = [&](int x, int y) { return base + uint32_t(y * (n + 1) + x); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            indices.insert(indices.end(), {id(x, y), id(x + 1, y), id(x + 1, y + 1), id(x, y), id(x + 1, y + 1), id(x, y + 1)});
}

void BM_BuildGrid(benchmark::State& state) {
    std::vector<kx::Vertex> vertices;
    std::vector<uint32_t> indices;
    Grid(int(state.range(0)), size_t(state.range(1)), vertices, indices);
    for (auto _ : state) benchmark::DoNotOptimize(kx::BuildVgHierarchy(vertices, indices));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(indices.size() / 3));
    // The grid inside the larger vertex array must cluster as it does on its own.
    const kx::VgHierarchy built = kx::BuildVgHierarchy(vertices, indices);
    bench::SameWork(state, "BuildGrid/" + std::to_string(state.range(0)),
                    std::to_string(built.clusters.size()) + " clusters, " + std::to_string(built.level_count) + " levels");
}
BENCHMARK(BM_BuildGrid)->Args({64, 0})->Args({256, 0})->Args({64, 2000000})->Unit(benchmark::kMillisecond);

} // namespace
