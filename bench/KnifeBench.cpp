// A knife cut straight through a 12,000-triangle sphere in 40 strokes, each stroke swept,
// labelled and redrawn as the script host does, beside CGAL clipping the same sphere by the
// cut's plane; one stroke of that cut alone; and the chunk rebuild after a local stroke against
// rebuilding every chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>

#include "physics/CutParts.h"
#include "physics/knife/EditMesh.h"
#include "render_data/RenderFlags.h"
#include "SameWork.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CgalMesh = CGAL::Surface_mesh<Kernel::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

constexpr int kRings = 60, kSegments = 102;  // 102 × (2 + 2 × 58) = 12,036 triangles
constexpr int kStrokes = 40;
constexpr float kPlaneX = 0.031f;

// A unit sphere of latitude rings, welded at its poles, outward facing.
struct Sphere {
    std::vector<glm::vec3> points;
    std::vector<uint32_t> indices;

    Sphere() {
        const float pi = 3.14159265f;
        points.push_back({0, 1, 0});
        for (int i = 1; i < kRings; ++i)
            for (int j = 0; j < kSegments; ++j) {
                const float v = pi * i / kRings, u = 2 * pi * j / kSegments;
                points.push_back({std::sin(v) * std::cos(u), std::cos(v), std::sin(v) * std::sin(u)});
            }
        points.push_back({0, -1, 0});
        const auto at = [](int ring, int j) { return static_cast<uint32_t>(1 + (ring - 1) * kSegments + j % kSegments); };
        const uint32_t bottom = static_cast<uint32_t>(points.size() - 1);
        for (int j = 0; j < kSegments; ++j) {
            indices.insert(indices.end(), {0, at(1, j + 1), at(1, j)});
            indices.insert(indices.end(), {bottom, at(kRings - 1, j), at(kRings - 1, j + 1)});
            for (int i = 1; i + 1 < kRings; ++i)
                indices.insert(indices.end(), {at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    }
    kx::PartList Parts() const {
        kx::cut::MeshPart part;
        for (const glm::vec3& p : points) {
            kx::Vertex v;
            v.position = p;
            v.normal = p;
            part.vertices.push_back(v);
        }
        part.indices = indices;
        return {part};
    }
    CgalMesh Cgal() const {
        CgalMesh mesh;
        std::vector<CgalMesh::Vertex_index> v;
        for (const glm::vec3& p : points) v.push_back(mesh.add_vertex(Kernel::Point_3(p.x, p.y, p.z)));
        for (size_t i = 0; i < indices.size(); i += 3) mesh.add_face(v[indices[i]], v[indices[i + 1]], v[indices[i + 2]]);
        return mesh;
    }
};

const Sphere& TheSphere() {
    static const Sphere sphere;
    return sphere;
}

// The blade of stroke i: in the plane x = kPlaneX, lowered from above the sphere to below it.
void Blade(int i, glm::vec3& a, glm::vec3& b) {
    const float y = 1.1f - 2.2f * static_cast<float>(i) / kStrokes;
    a = {kPlaneX, y, -1.5f};
    b = {kPlaneX, y, 1.5f};
}

// One stroke as the script host runs it: the sweep, then the labelling and the redraw. The pieces
// go to `pieces` once the mesh falls apart.
bool Stroke(kx::knife::EditMesh& mesh, kx::knife::Stroke& stroke, int i, std::vector<kx::PartList>& pieces) {
    glm::vec3 a0, b0, a1, b1;
    Blade(i - 1, a0, b0);
    Blade(i, a1, b1);
    if (!mesh.KnifeStep(stroke, a0, b0, a1, b1, {}, nullptr)) return false;
    pieces.clear();
    if (kx::LabelKnifeParts(mesh, 0.0005f, pieces)) return true;
    benchmark::DoNotOptimize(mesh.ChunkMeshes().size());
    return false;
}
bool Stroke(kx::knife::EditMesh& mesh, kx::knife::Stroke& stroke, int i) {
    std::vector<kx::PartList> pieces;
    return Stroke(mesh, stroke, i, pieces);
}

// Both sides must have cut the sphere at the plane: the volume of the part on the plane's negative
// side, the one CGAL keeps (the sphere's faces are flat, so both miss the ball's volume alike). The
// knife snaps its cut to points it already made, which moves the cut by under a millimetre here
// (0.11 % of the volume); a cut 3 mm off differs by 0.4 %.
constexpr const char* kCutVolume = "KnifeCut/volume";

void CheckKnifeCutVolume(benchmark::State& state) {
    kx::knife::EditMesh mesh(TheSphere().Parts());
    mesh.ChunkMeshes();
    kx::knife::Stroke stroke;
    std::vector<kx::PartList> pieces;
    for (int i = 1; i <= kStrokes; ++i)
        if (Stroke(mesh, stroke, i, pieces)) break;
    double volume = -1.0;
    for (const kx::PartList& piece : pieces) {
        glm::vec3 lo, hi;
        if (!kx::PartsBounds(piece, lo, hi) || hi.x > kPlaneX + 1e-3f) continue;
        volume = kx::SignedVolumeAbout(piece, glm::vec3(0.0f));
    }
    bench::SameWork(state, kCutVolume, volume, 2e-3);
}

void BM_KnifeCutThroughTheSphere(benchmark::State& state) {
    kx::GlRendererActive = false;
    const kx::PartList parts = TheSphere().Parts();
    int apart = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = std::make_unique<kx::knife::EditMesh>(parts);
        mesh->ChunkMeshes();
        kx::knife::Stroke stroke;
        state.ResumeTiming();
        apart = 0;
        for (int i = 1; i <= kStrokes && !apart; ++i) apart = Stroke(*mesh, stroke, i) ? i : 0;
        state.PauseTiming();
        mesh.reset();
        state.ResumeTiming();
    }
    state.counters["apart_at_stroke"] = apart;
    state.counters["triangles"] = static_cast<double>(TheSphere().indices.size() / 3);
    CheckKnifeCutVolume(state);
}
BENCHMARK(BM_KnifeCutThroughTheSphere)->Unit(benchmark::kMillisecond);

void BM_CgalClipOfTheSphereByTheCutsPlane(benchmark::State& state) {
    const CgalMesh source = TheSphere().Cgal();
    for (auto _ : state) {
        CgalMesh clipped = source;
        PMP::clip(clipped, Kernel::Plane_3(1, 0, 0, -kPlaneX), CGAL::parameters::clip_volume(true));
        benchmark::DoNotOptimize(clipped.number_of_faces());
    }
    CgalMesh clipped = source;
    PMP::clip(clipped, Kernel::Plane_3(1, 0, 0, -kPlaneX), CGAL::parameters::clip_volume(true));
    bench::SameWork(state, kCutVolume, CGAL::to_double(PMP::volume(clipped)), 2e-3);
}
BENCHMARK(BM_CgalClipOfTheSphereByTheCutsPlane)->Unit(benchmark::kMillisecond);

// The stroke through the sphere's middle, on a mesh the strokes before it have cut.
void BM_OneStrokeOfTheCut(benchmark::State& state) {
    kx::GlRendererActive = false;
    const kx::PartList parts = TheSphere().Parts();
    constexpr int kMiddle = kStrokes / 2;
    for (auto _ : state) {
        state.PauseTiming();
        kx::knife::EditMesh mesh(parts);
        mesh.ChunkMeshes();
        kx::knife::Stroke stroke;
        for (int i = 1; i < kMiddle; ++i) Stroke(mesh, stroke, i);
        state.ResumeTiming();
        Stroke(mesh, stroke, kMiddle);
    }
}
BENCHMARK(BM_OneStrokeOfTheCut)->Unit(benchmark::kMillisecond);

// The chunk meshes after a short stroke into one octant of the sphere: only the chunks it touched, or
// (with `all`) every chunk made dirty and rebuilt.
void ChunksAfterALocalStroke(benchmark::State& state, bool all) {
    kx::GlRendererActive = false;
    const kx::PartList parts = TheSphere().Parts();
    size_t chunks = 0, dirty = 0;
    for (auto _ : state) {
        kx::knife::EditMesh mesh(parts);
        mesh.ChunkMeshes();
        kx::knife::Stroke stroke;
        mesh.KnifeStep(stroke, {0.5f, 1.1f, 0.3f}, {0.5f, 1.1f, 0.7f}, {0.5f, 0.6f, 0.3f}, {0.5f, 0.6f, 0.7f}, {},
                       nullptr);
        if (all)
            for (kx::knife::EditMesh::Chunk& chunk : mesh.chunks) chunk.dirty = true;
        dirty = 0;
        for (const kx::knife::EditMesh::Chunk& chunk : mesh.chunks) dirty += chunk.dirty;
        // Only the rebuild is timed.
        const auto start = std::chrono::steady_clock::now();
        chunks = mesh.ChunkMeshes().size();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["rebuilt"] = static_cast<double>(dirty);
    bench::SameWork(state, "ChunkMeshes/chunks", static_cast<long long>(chunks));
}
void BM_ChunkMeshesAfterALocalStroke(benchmark::State& state) { ChunksAfterALocalStroke(state, false); }
void BM_ChunkMeshesRebuildingEveryChunk(benchmark::State& state) { ChunksAfterALocalStroke(state, true); }
BENCHMARK(BM_ChunkMeshesAfterALocalStroke)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ChunkMeshesRebuildingEveryChunk)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
