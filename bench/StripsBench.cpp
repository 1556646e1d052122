// 500 dynamic strips of 64 points, every one given a new point list every frame (a wave running
// along each): the strips' rebuild (the ribbon into the strip's vertex array, then the in-place
// rewrite of its dynamic mesh) against a hand-written loop that writes the same vertex records
// (positions, normals, uv, tangents of both sides of every cross-section) straight into one
// preallocated array. Both compute the same points each frame; no renderer runs.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_StripsBench quillmoor floor --repetitions 5
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/StripMeshes.h"
#include "SameWork.h"

namespace {

constexpr int kStrips = 500;
constexpr int kPoints = 64;
constexpr float kWidth = 0.2f;
constexpr float kUvLength = 0.5f;

// What a strip's written vertices hold: positions, normals and texture coordinates summed.
double VertexSum(const kx::Vertex* v, int count) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += v[i].position.x + v[i].position.y + v[i].position.z + v[i].normal.x + v[i].normal.y + v[i].uv.x + v[i].uv.y;
    return sum;
}

// After the timed frames both sides write the same frame again and compare what they wrote.
constexpr int kCheckFrame = 7;

// Point j of strip s in frame f.
glm::vec3 WavePoint(int s, int j, int f) {
    const float x = 0.1f * static_cast<float>(j);
    return {x, 0.2f * std::sin(x + 0.05f * static_cast<float>(f + s)), static_cast<float>(s)};
}

void Engine(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::Scene scene;
    kx::Strips strips;
    std::vector<std::shared_ptr<kx::StripData>> records;
    for (int s = 0; s < kStrips; ++s) {
        auto r = std::make_shared<kx::StripData>();
        r->width = kWidth;
        r->uv_length = kUvLength;
        r->entity = scene.CreateEntity("Strip");
        scene.registry.emplace<kx::StripTag>(r->entity);
        scene.registry.emplace<kx::MeshRenderer>(r->entity);
        r->points.resize(kPoints);
        r->normals.assign(kPoints, glm::vec3(0, 1, 0));
        kx::RebuildStripMesh(scene, *r, true, strips, r);
        records.push_back(r);
    }
    auto write = [&](int frame) {
        for (int s = 0; s < kStrips; ++s) {
            kx::StripData& r = *records[s];
            for (int j = 0; j < kPoints; ++j) r.points[j] = WavePoint(s, j, frame);
            kx::RebuildStripMesh(scene, r, true, strips, records[s]);
        }
        benchmark::DoNotOptimize(records[0]->mesh->vertices.data());
    };
    int frame = 0;
    for (auto _ : state) write(frame++);
    state.counters["capacity"] = static_cast<double>(records[0]->capacity);
    write(kCheckFrame);
    double sum = 0.0;
    for (const auto& r : records) sum += VertexSum(r->mesh->vertices.data(), 2 * kPoints);
    bench::SameWork(state, "strips", sum, 1e-6);
}

// The same ribbon written by hand: one tangent from the neighbours, the side across the up
// normal, the two vertices of every cross-section.
void WriteRibbon(const std::vector<glm::vec3>& points, kx::Vertex* out) {
    float length = 0.0f;
    const glm::vec3 up(0, 1, 0);
    for (int j = 0; j < kPoints; ++j) {
        if (j > 0) length += glm::length(points[j] - points[j - 1]);
        const glm::vec3 tangent = glm::normalize(points[std::min(j + 1, kPoints - 1)] - points[std::max(j - 1, 0)]);
        const glm::vec3 side = glm::normalize(glm::cross(up, tangent));
        const glm::vec3 normal = glm::normalize(glm::cross(tangent, side));
        const float u = length / kUvLength;
        for (int k = 0; k < 2; ++k) {
            kx::Vertex& v = out[2 * j + k];
            v.position = points[j] + (k ? 0.5f : -0.5f) * kWidth * side;
            v.normal = normal;
            v.uv = {u, static_cast<float>(k)};
            v.tangent = glm::vec4(tangent, 1.0f);
            v.joints = glm::vec4(0.0f);
            v.weights = glm::vec4(0.0f);
            v.lightmap_uv = glm::vec2(-1.0f);
        }
    }
}

void Floor(benchmark::State& state) {
    std::vector<kx::Vertex> vertices(static_cast<size_t>(kStrips) * kPoints * 2);
    std::vector<glm::vec3> points(kPoints);
    auto write = [&](int frame) {
        for (int s = 0; s < kStrips; ++s) {
            for (int j = 0; j < kPoints; ++j) points[j] = WavePoint(s, j, frame);
            WriteRibbon(points, &vertices[static_cast<size_t>(s) * kPoints * 2]);
        }
        benchmark::DoNotOptimize(vertices.data());
    };
    int frame = 0;
    for (auto _ : state) write(frame++);
    write(kCheckFrame);
    bench::SameWork(state, "strips", VertexSum(vertices.data(), static_cast<int>(vertices.size())), 1e-6);
}

BENCHMARK(Engine)->Name("strips/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(Floor)->Name("strips/floor")->Unit(benchmark::kMillisecond);

} // namespace
