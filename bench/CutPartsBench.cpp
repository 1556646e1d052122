// The convex parts of cut pieces and the knife's editable mesh against their peers.
// "convex": kx::ConvexParts of a U-shaped and an L-shaped prism of about 5,000 triangles against
// the HACD decomposition of Bullet's extras on the same mesh (the parts' summed hull volumes are
// printed beside the times). "editmesh": the kx::knife::EditMesh build of a 196,608-triangle box
// against a plain weld ("weld": an std::unordered_map of quantised keys plus per-vertex face
// lists). "distance": 10,000 EditMesh::SignedDistance queries on that mesh (no peer), near its
// surface and anywhere around it.
//
//   cmake -S . -B build -DKX_BENCH=ON -DEMBREE3_LIBRARY=... && cmake --build build --target bench_CutPartsBench
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_CutPartsBench quillmoor hacd --benchmark_filter=convex --repetitions 1
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_CutPartsBench quillmoor weld --benchmark_filter=editmesh
//   flock /tmp/bench.lock build/bench/bench_CutPartsBench --benchmark_filter=distance
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include <HACD/hacdHACD.h>

#include "../tests/physics/CutMeshes.h"
#include "physics/ConvexParts.h"
#include "physics/knife/EditMesh.h"

namespace {

using cutmesh::Soup;

const Soup& Piece(int shape) {
    static const Soup u = cutmesh::Subdivided(cutmesh::UPrism(), 5000);
    static const Soup l = cutmesh::Subdivided(cutmesh::LPrism(), 5000);
    return shape == 0 ? u : l;
}
float PieceVolume(int shape) { return shape == 0 ? cutmesh::kUArea : cutmesh::kLArea; }
const char* PieceName(int shape) { return shape == 0 ? "U" : "L"; }

void Report(const char* who, int shape, size_t triangles, size_t parts, double volume) {
    static int said[2][2] = {};
    int& once = said[who[0] == 'h'][shape];
    if (once++) return;
    std::fprintf(stderr, "%s %s (%zu triangles): %zu parts, summed hull volume %.4f (piece %.4f)\n", who,
                 PieceName(shape), triangles, parts, volume, PieceVolume(shape));
}

void ConvexQuillmoor(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const Soup& s = Piece(shape);
    std::vector<std::vector<glm::vec3>> parts;
    for (auto _ : state) {
        parts = kx::ConvexParts(s.positions, s.indices, {}, PieceVolume(shape), 5);
        benchmark::DoNotOptimize(parts.data());
    }
    double volume = 0.0;
    for (const auto& p : parts) volume += kx::HullVolume(p);
    Report("quillmoor", shape, s.indices.size() / 3, parts.size(), volume);
}

// HACD's concavity limit in metres (KX_HACD_CONCAVITY; 0.05 by default, about 1.5 % of the
// pieces' size).
double HacdConcavity() {
    const char* text = std::getenv("KX_HACD_CONCAVITY");
    return text ? std::atof(text) : 0.05;
}

void ConvexHacd(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const Soup& s = Piece(shape);
    std::vector<HACD::Vec3<HACD::Real>> points;
    for (const glm::vec3& p : s.positions) points.emplace_back(p.x, p.y, p.z);
    std::vector<HACD::Vec3<long>> triangles;
    for (size_t t = 0; t + 2 < s.indices.size(); t += 3)
        triangles.emplace_back(static_cast<long>(s.indices[t]), static_cast<long>(s.indices[t + 1]),
                               static_cast<long>(s.indices[t + 2]));
    size_t clusters = 0;
    double volume = 0.0;
    for (auto _ : state) {
        HACD::HACD hacd;
        hacd.SetPoints(points.data());
        hacd.SetNPoints(points.size());
        hacd.SetTriangles(triangles.data());
        hacd.SetNTriangles(triangles.size());
        hacd.SetCompacityWeight(0.1);
        hacd.SetVolumeWeight(0.0);
        hacd.SetNClusters(2);
        hacd.SetNVerticesPerCH(125);
        hacd.SetConcavity(HacdConcavity());
        hacd.SetAddExtraDistPoints(false);
        hacd.SetAddNeighboursDistPoints(false);
        hacd.SetAddFacesPoints(false);
        hacd.Compute();
        clusters = hacd.GetNClusters();
        volume = 0.0;
        for (size_t c = 0; c < clusters; ++c) {
            std::vector<HACD::Vec3<HACD::Real>> hull(hacd.GetNPointsCH(c));
            std::vector<HACD::Vec3<long>> faces(hacd.GetNTrianglesCH(c));
            hacd.GetCH(c, hull.data(), faces.data());
            std::vector<glm::vec3> cloud;
            for (const auto& p : hull) cloud.emplace_back(p.X(), p.Y(), p.Z());
            volume += kx::HullVolume(cloud);
        }
        benchmark::DoNotOptimize(volume);
    }
    Report("hacd", shape, triangles.size(), clusters, volume);
}

// ---- the knife's editable mesh

const kx::PartList& BigMesh() {
    static const kx::PartList parts{cutmesh::PartOf(cutmesh::Subdivided(cutmesh::Box({0, 0, 0}, {1, 1, 1}), 190000))};
    return parts;
}

void EditMeshQuillmoor(benchmark::State& state) {
    for (auto _ : state) {
        kx::knife::EditMesh mesh(BigMesh());
        benchmark::DoNotOptimize(mesh.aliveFaces);
    }
}

struct KeyHash {
    size_t operator()(const std::array<long long, 3>& k) const {
        return static_cast<size_t>(k[0] * 73856093ll ^ k[1] * 19349663ll ^ k[2] * 83492791ll);
    }
};

void EditMeshWeld(benchmark::State& state) {
    const kx::cut::MeshPart& part = BigMesh()[0];
    for (auto _ : state) {
        const double q = 1e-5 * std::sqrt(3.0);
        std::unordered_map<std::array<long long, 3>, uint32_t, KeyHash> ids;
        std::vector<uint32_t> vertex_of(part.vertices.size());
        std::vector<glm::vec3> positions;
        for (size_t i = 0; i < part.vertices.size(); ++i) {
            const glm::vec3& p = part.vertices[i].position;
            const auto [it, added] = ids.try_emplace({std::llround(p.x / q), std::llround(p.y / q), std::llround(p.z / q)},
                                                     static_cast<uint32_t>(positions.size()));
            if (added) positions.push_back(p);
            vertex_of[i] = it->second;
        }
        std::vector<std::vector<uint32_t>> faces_of(positions.size());
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3)
            for (int k = 0; k < 3; ++k) faces_of[vertex_of[part.indices[t + k]]].push_back(static_cast<uint32_t>(t / 3));
        benchmark::DoNotOptimize(faces_of.data());
    }
}

// 10,000 points: near the surface (a random point of a random face moved up to 0.05 m along each
// axis, as a blade's tip is), or anywhere in the box grown by half its size on every side.
void SignedDistances(benchmark::State& state) {
    static kx::knife::EditMesh mesh(BigMesh());
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-0.5f, 1.5f), near(-0.05f, 0.05f), w(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> face(0, mesh.faces.size() - 1);
    std::vector<glm::vec3> points(10000);
    for (glm::vec3& p : points) {
        if (state.range(0) == 1) {
            p = {u(rng), u(rng), u(rng)};
            continue;
        }
        const kx::knife::EditMesh::Face& f = mesh.faces[face(rng)];
        float a = w(rng), b = w(rng);
        if (a + b > 1.0f) a = 1.0f - a, b = 1.0f - b;
        const glm::vec3 p0 = mesh.positions[f.v[0]];
        p = p0 + a * (mesh.positions[f.v[1]] - p0) + b * (mesh.positions[f.v[2]] - p0) +
            glm::vec3(near(rng), near(rng), near(rng));
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const glm::vec3& p : points) sum += mesh.SignedDistance(p);
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(ConvexQuillmoor)->Name("convex/quillmoor")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvexHacd)->Name("convex/hacd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EditMeshQuillmoor)->Name("editmesh/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(EditMeshWeld)->Name("editmesh/weld")->Unit(benchmark::kMillisecond);
BENCHMARK(SignedDistances)->Name("distance/near")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(SignedDistances)->Name("distance/volume")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
