// Shattering a 20,000-triangle closed mesh into 12 pieces, beside CGAL cutting the same Voronoi
// cells out of the same mesh with Polygon_mesh_processing::clip (one clip per cell plane).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Surface_mesh.h>

#include "SameWork.h"
#include "physics/Breakables.h"
#include "physics/Shatter.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace {

// Exact constructions: with the inexact ones CGAL 5.5's clip crashes on one of these cells (in its
// constrained triangulation of a cut face).
using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using CgalMesh = CGAL::Surface_mesh<Kernel::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

// Quads along each edge of a face, so lattice coordinates run from 0 to 41 inclusive.
constexpr int kGrid = 41;  // 6 × 41 × 41 × 2 = 20,172 triangles
constexpr int kPieces = 12;
constexpr std::uint32_t kSeed = 12345u;

// A closed cube of side 2 whose faces are welded grids, outward facing.
struct GridCube {
    std::vector<glm::vec3> points;
    std::vector<std::uint32_t> indices;

    GridCube() {
        // Points are keyed by integer lattice coordinates, so faces that meet at an edge or corner
        // find the same entry with no float tolerance. That leaves 6 × 41² + 2 = 10,088 points and
        // no seams.
        std::map<std::tuple<int, int, int>, std::uint32_t> welded;
        auto point = [&](glm::ivec3 g) {
            const auto key = std::make_tuple(g.x, g.y, g.z);
            const auto it = welded.find(key);
            if (it != welded.end()) return it->second;
            // Maps the lattice to the cube: 0 gives -1, and 41 gives 41 × 2/41 − 1 = 1.
            points.push_back(glm::vec3(g) * (2.0f / kGrid) - glm::vec3(1.0f));
            return welded[key] = static_cast<std::uint32_t>(points.size() - 1);
        };
        for (int axis = 0; axis < 3; ++axis)
            for (int side = 0; side < 2; ++side) {
                // The cyclic choice makes (axis, u, v) right-handed, so the corners below run
                // counter-clockwise seen from the positive end of the axis.
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                for (int i = 0; i < kGrid; ++i)
                    for (int j = 0; j < kGrid; ++j) {
                        glm::ivec3 c[4];
                        for (int k = 0; k < 4; ++k) {
                            c[k][axis] = side * kGrid;
                            c[k][u] = i + (k == 1 || k == 2);
                            c[k][v] = j + (k >= 2);
                        }
                        std::uint32_t q[4] = {point(c[0]), point(c[1]), point(c[2]), point(c[3])};
                        // The face at -1 looks the other way; swapping two opposite corners
                        // reverses its winding and keeps it outward.
                        if (side == 0) std::swap(q[1], q[3]);
                        indices.insert(indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
                    }
            }
    }
    std::shared_ptr<kx::Mesh> EngineMesh() const {
        std::vector<kx::Vertex> vertices(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            vertices[i].position = points[i];
            // Normals point away from the centre, one for each welded point, not along the face.
            // The length can't be zero, as a point on the cube has a coordinate at -1 or 1.
            vertices[i].normal = glm::normalize(points[i]);
        }
        return std::make_shared<kx::Mesh>(std::move(vertices), indices);
    }
    // The triangles join into one closed surface because they share vertex indices and wind alike;
    // Surface_mesh refuses a face that would use the same directed edge twice.
    CgalMesh Cgal() const {
        CgalMesh mesh;
        std::vector<CgalMesh::Vertex_index> v;
        for (const glm::vec3& p : points) v.push_back(mesh.add_vertex(Kernel::Point_3(p.x, p.y, p.z)));
        for (std::size_t i = 0; i < indices.size(); i += 3)
            mesh.add_face(v[indices[i]], v[indices[i + 1]], v[indices[i + 2]]);
        return mesh;
    }
};

const GridCube& Cube() {
    static const GridCube cube;
    return cube;
}

// The seeds the shatter draws for the cube (every try lands inside a cube's inner 90 %).
std::vector<glm::vec3> Seeds() {
    std::vector<glm::vec3> seeds;
    std::uint32_t state = kSeed;
    for (int i = 0; i < kPieces; ++i) {
        // Separate declarators fix the order of the three draws, which would be unspecified as
        // constructor arguments. The first draw goes to z and the last to x.
        const float r1 = kx::ShatterRandom(state), r2 = kx::ShatterRandom(state), r3 = kx::ShatterRandom(state);
        seeds.push_back(glm::vec3(-1.0f) + 2.0f * glm::vec3(0.05f + 0.9f * r3, 0.05f + 0.9f * r2, 0.05f + 0.9f * r1));
    }
    return seeds;
}

void BM_ShatterObject(benchmark::State& state) {
    kx::GlRendererActive = false;
    const std::shared_ptr<kx::Mesh> mesh = Cube().EngineMesh();
    int made = 0;
    for (auto _ : state) {
        // Shattering changes the scene, so each pass gets a new one, built and destroyed off the
        // clock. The mesh itself is shared by the passes.
        state.PauseTiming();
        auto scene = std::make_unique<kx::Scene>();
        const entt::entity object = scene->CreateEntity("Crate");
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{mesh, nullptr});
        scene->registry.emplace<kx::MeshRenderer>(object, std::move(renderer));
        state.ResumeTiming();
        made = kx::ShatterObject(*scene, object, kPieces, kSeed);
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["pieces"] = made;
    state.counters["triangles"] = static_cast<double>(Cube().indices.size() / 3);
    bench::SameWork(state, "Shatter", made);
}
BENCHMARK(BM_ShatterObject)->Unit(benchmark::kMillisecond);

void BM_CgalClipOfTheSameCells(benchmark::State& state) {
    const CgalMesh source = Cube().Cgal();
    const std::vector<glm::vec3> seeds = Seeds();
    int made = 0;
    for (auto _ : state) {
        made = 0;
        for (std::size_t s = 0; s < seeds.size(); ++s) {
            // Clipping edits the mesh in place, so each cell starts from a full copy, and the
            // copying is timed.
            CgalMesh cell = source;
            for (const kx::CellPlane& plane : kx::CellPlanes(seeds, s)) {
                // clip keeps the negative side of ax + by + cz + d = 0, so d = -offset keeps
                // dot(normal, p) <= offset. clip_volume closes the cut, which hands the next plane
                // a closed mesh again.
                PMP::clip(cell, Kernel::Plane_3(plane.normal.x, plane.normal.y, plane.normal.z, -plane.offset),
                          CGAL::parameters::clip_volume(true));
                // Nothing is left for the remaining planes to cut, and an empty cell isn't counted
                // as a piece.
                if (cell.number_of_faces() == 0) break;
            }
            made += cell.number_of_faces() > 0;
            benchmark::DoNotOptimize(cell.number_of_faces());
        }
    }
    state.counters["pieces"] = made;
    bench::SameWork(state, "Shatter", made);
}
BENCHMARK(BM_CgalClipOfTheSameCells)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
