// The convex parts of cut pieces and the knife's editable mesh against their peers.
// "convex": kx::ConvexParts of a U-shaped and an L-shaped prism of about 5,000 triangles against
// the HACD decomposition of Bullet's extras on the same mesh (the parts' summed hull volumes are
// printed beside the times). "editmesh": the kx::knife::EditMesh build of a 196,608-triangle box
// against a plain weld ("weld": an std::unordered_map of quantised keys plus per-vertex face
// lists). "distance": 10,000 EditMesh::SignedDistance queries on that mesh (no peer), near its
// surface and anywhere around it, each answer first checked against the search by rings of
// cells it replaced (within 1e-5); and the first query after faces moved, which refits the tree.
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
#include <string>
#include <unordered_map>
#include <vector>

#include <HACD/hacdHACD.h>

#include "../tests/physics/CutMeshes.h"
#include "base/Triangles.h"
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
        benchmark::DoNotOptimize(mesh.alive_faces);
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

// The search by rings of cells that the cell tree replaced, kept to check the tree's answers:
// rings of fine cells by Chebyshev distance around the clamped point, each cell no nearer than
// the best passed, stopping when no farther ring can be nearer, at the grid's extent, or 64
// rings past the first hit.
class RingSearch {
public:
    explicit RingSearch(const kx::knife::EditMesh& mesh) : mesh_(mesh), seen_(mesh.faces.size(), 0) {}

    float SignedDistance(const glm::vec3& point) {
        const glm::vec3 q = glm::clamp(point, mesh_.bounds_min, mesh_.bounds_max);
        const float o = glm::length(point - q);
        const glm::ivec3 c = mesh_.CellOf(q);
        const glm::ivec3 extent = mesh_.grid_max - mesh_.grid_min;
        const int32_t rings = std::max(extent.x, std::max(extent.y, extent.z)) + 1;
        ++query_;
        float best = 1e30f;
        int32_t first_hit = -1;
        for (int32_t i = 0; i <= rings; ++i) {
            Ring(point, c, i, best);
            if (best < 1e30f && first_hit < 0) first_hit = i;
            if (best <= static_cast<float>(i) * mesh_.cell_size - o) break;
            if (first_hit >= 0 && i - first_hit >= 64) break;
        }
        if (best >= 1e30f) return -1e30f;
        return mesh_.IsInside(point, -1) ? best : -best;
    }

private:
    const kx::knife::EditMesh& mesh_;
    std::vector<int32_t> seen_;
    int32_t query_ = 0;

    void Ring(const glm::vec3& point, const glm::ivec3& c, int32_t ring, float& best) {
        const glm::ivec3 lo = glm::max(c - ring, mesh_.grid_min), hi = glm::min(c + ring, mesh_.grid_max);
        for (int32_t z = lo.z; z <= hi.z; ++z)
            for (int32_t y = lo.y; y <= hi.y; ++y)
                for (int32_t x = lo.x; x <= hi.x; ++x)
                    if (std::max(std::abs(x - c.x), std::max(std::abs(y - c.y), std::abs(z - c.z))) == ring)
                        Cell(point, x, y, z, best);
    }
    void Cell(const glm::vec3& point, int32_t x, int32_t y, int32_t z, float& best) {
        const glm::vec3 lo = glm::vec3(x, y, z) * mesh_.cell_size, hi = lo + mesh_.cell_size;
        const glm::vec3 gap = glm::max(glm::max(lo - point, point - hi), glm::vec3(0.0f));
        if (glm::dot(gap, gap) >= best * best) return;
        const auto cell = mesh_.grid.find(kx::knife::EditMesh::CellKey(x, y, z));
        if (cell == mesh_.grid.end()) return;
        for (uint32_t id : cell->second) {
            const kx::knife::EditMesh::Face& f = mesh_.faces[id];
            if (seen_[id] == query_ || !f.alive) continue;
            seen_[id] = query_;
            const glm::vec3 &a = mesh_.positions[f.v[0]], &b = mesh_.positions[f.v[1]], &c = mesh_.positions[f.v[2]];
            best = std::min(best, glm::length(kx::ClosestPointOnTriangle(point, a, b, c) - point));
        }
    }
};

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
    // Both searches answer every point alike, or there is nothing to time.
    RingSearch rings(mesh);
    for (const glm::vec3& p : points)
        if (const float ours = mesh.SignedDistance(p), theirs = rings.SignedDistance(p); std::fabs(ours - theirs) > 1e-5f) {
            const std::string what = "the cell tree answers " + std::to_string(ours) + " and the rings " +
                                     std::to_string(theirs) + " at (" + std::to_string(p.x) + ", " +
                                     std::to_string(p.y) + ", " + std::to_string(p.z) + ")";
            state.SkipWithError(what.c_str());
            return;
        }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const glm::vec3& p : points) sum += mesh.SignedDistance(p);
        benchmark::DoNotOptimize(sum);
    }
}

// The first query after the knife's gap has moved faces: the tree takes every face's box again
// (the cells stay), then answers one point at the mesh's centre.
void DistanceAfterMovedFaces(benchmark::State& state) {
    static kx::knife::EditMesh mesh(BigMesh());
    mesh.SignedDistance({0.5f, 0.5f, 0.5f});
    float sum = 0.0f;
    for (auto _ : state) {
        mesh.RefreshFaceBox(0);
        sum += mesh.SignedDistance({0.5f, 0.5f, 0.5f});
    }
    benchmark::DoNotOptimize(sum);
}

} // namespace

BENCHMARK(ConvexQuillmoor)->Name("convex/quillmoor")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvexHacd)->Name("convex/hacd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EditMeshQuillmoor)->Name("editmesh/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(EditMeshWeld)->Name("editmesh/weld")->Unit(benchmark::kMillisecond);
BENCHMARK(SignedDistances)->Name("distance/near")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(SignedDistances)->Name("distance/volume")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DistanceAfterMovedFaces)->Name("distance/after_moved_faces")->Unit(benchmark::kMillisecond);
