// The navigation mesh against Recast and Detour used alone:
// - Navigation::Build of a 120 x 120 m level of 30,000 static triangles (tiles, layers and the
//   tile cache) against Recast's own single-mesh pipeline on the same triangles and
//   configuration (one heightfield, regions, contours and rcBuildPolyMesh);
// - Navigation::Update with 256 agents re-planning across a maze, against dtCrowd::update alone
//   on the same crowd (the ground rays and the write-back are the difference).
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_NavigationBench quillmoor peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "SameWork.h"
#include "gameplay/NavigationDetail.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace {

constexpr float kDt = 1.0f / 60.0f;

// Rolling ground of 125 x 120 quads over 120 x 120 m: 30,000 triangles.
std::shared_ptr<kx::Mesh> Ground() {
    constexpr int nx = 125, nz = 120;
    std::vector<kx::Vertex> vertices;
    std::vector<uint32_t> indices;
    for (int z = 0; z <= nz; ++z)
        for (int x = 0; x <= nx; ++x) {
            kx::Vertex v;
            const float px = x * 120.0f / nx, pz = z * 120.0f / nz;
            v.position = glm::vec3(px, 0.4f * std::sin(px * 0.3f) * std::cos(pz * 0.25f), pz);
            vertices.push_back(v);
        }
    for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x) {
            const uint32_t a = z * (nx + 1) + x, b = a + 1, c = a + (nx + 1), d = c + 1;
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    return std::make_shared<kx::Mesh>(std::move(vertices), std::move(indices));
}

entt::entity StaticMesh(kx::Scene& scene, const std::string& name, std::shared_ptr<kx::Mesh> mesh,
                        const glm::vec3& at = glm::vec3(0.0f)) {
    kx::Transform t;
    t.position = at;
    const entt::entity e = scene.CreateEntity(name, t);
    kx::MeshRenderer renderer;
    renderer.parts.push_back(kx::MeshPart{std::move(mesh), nullptr});
    scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
    scene.registry.emplace<kx::PhysicsBody>(e);
    return e;
}

// The walkable ground a build's polygons cover, in square metres (seen from above): what both
// builds are checked to agree on, the engine's split into tiles and the peer's one mesh.
double PolygonArea(const std::vector<glm::vec2>& corners) {
    double twice = 0.0;
    for (size_t i = 0; i < corners.size(); ++i) {
        const glm::vec2& a = corners[i];
        const glm::vec2& b = corners[(i + 1) % corners.size()];
        twice += double(a.x) * double(b.y) - double(b.x) * double(a.y);
    }
    return std::abs(twice) * 0.5;
}

double NavMeshArea(const dtNavMesh& mesh) {
    double area = 0.0;
    std::vector<glm::vec2> corners;
    for (int t = 0; t < mesh.getMaxTiles(); ++t) {
        const dtMeshTile* tile = mesh.getTile(t);
        if (!tile || !tile->header) continue;
        for (int p = 0; p < tile->header->polyCount; ++p) {
            const dtPoly& poly = tile->polys[p];
            if (poly.getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
            corners.clear();
            for (int v = 0; v < poly.vertCount; ++v) {
                const float* at = &tile->verts[poly.verts[v] * 3];
                corners.emplace_back(at[0], at[2]);
            }
            area += PolygonArea(corners);
        }
    }
    return area;
}

double PolyMeshArea(const rcPolyMesh& mesh) {
    double area = 0.0;
    std::vector<glm::vec2> corners;
    for (int p = 0; p < mesh.npolys; ++p) {
        const unsigned short* poly = &mesh.polys[p * mesh.nvp * 2];
        corners.clear();
        for (int v = 0; v < mesh.nvp && poly[v] != RC_MESH_NULL_IDX; ++v) {
            const unsigned short* at = &mesh.verts[poly[v] * 3];
            corners.emplace_back(mesh.bmin[0] + at[0] * mesh.cs, mesh.bmin[2] + at[2] * mesh.cs);
        }
        area += PolygonArea(corners);
    }
    return area;
}

// The two areas agree to the rounding of their sums (the tiles' polygons are many more and smaller).
constexpr double kAreaTolerance = 1e-6;

void BM_Build_Quillmoor(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::Scene scene;
    StaticMesh(scene, "Ground", Ground());
    scene.UpdateWorldTransforms();
    kx::Navigation nav;
    for (auto _ : state) benchmark::DoNotOptimize(nav.Build(scene));
    state.counters["polygons"] = nav.PolygonCount();
    bench::SameWork(state, "Build", NavMeshArea(*nav.Private().navmesh), kAreaTolerance);
}

// The same configuration over one heightfield of the whole level.
void BM_Build_Peer(benchmark::State& state) {
    kx::GlRendererActive = false;
    std::shared_ptr<kx::Mesh> ground = Ground();
    std::vector<float> verts;
    for (const kx::Vertex& v : ground->vertices) verts.insert(verts.end(), {v.position.x, v.position.y, v.position.z});
    const std::vector<int> tris(ground->indices.begin(), ground->indices.end());
    const int nv = int(verts.size() / 3), nt = int(tris.size() / 3);
    rcConfig c{};
    c.cs = 0.2f, c.ch = 0.1f, c.walkableSlopeAngle = 45.0f, c.walkableHeight = 18, c.walkableClimb = 4;
    c.walkableRadius = 2, c.maxEdgeLen = 60, c.maxSimplificationError = 1.3f, c.minRegionArea = 64;
    c.mergeRegionArea = 400, c.maxVertsPerPoly = 6;
    rcCalcBounds(verts.data(), nv, c.bmin, c.bmax);
    rcCalcGridSize(c.bmin, c.bmax, c.cs, &c.width, &c.height);
    rcContext ctx(false);
    int polygons = 0;
    double area = 0.0;
    for (auto _ : state) {
        rcHeightfield* hf = rcAllocHeightfield();
        rcCreateHeightfield(&ctx, *hf, c.width, c.height, c.bmin, c.bmax, c.cs, c.ch);
        std::vector<unsigned char> areas(size_t(nt), 0);
        rcMarkWalkableTriangles(&ctx, c.walkableSlopeAngle, verts.data(), nv, tris.data(), nt, areas.data());
        rcRasterizeTriangles(&ctx, verts.data(), nv, tris.data(), areas.data(), nt, *hf, c.walkableClimb);
        rcFilterLowHangingWalkableObstacles(&ctx, c.walkableClimb, *hf);
        rcFilterLedgeSpans(&ctx, c.walkableHeight, c.walkableClimb, *hf);
        rcFilterWalkableLowHeightSpans(&ctx, c.walkableHeight, *hf);
        rcCompactHeightfield* chf = rcAllocCompactHeightfield();
        rcBuildCompactHeightfield(&ctx, c.walkableHeight, c.walkableClimb, *hf, *chf);
        rcFreeHeightField(hf);
        rcErodeWalkableArea(&ctx, c.walkableRadius, *chf);
        rcBuildDistanceField(&ctx, *chf);
        rcBuildRegions(&ctx, *chf, 0, c.minRegionArea, c.mergeRegionArea);
        rcContourSet* cset = rcAllocContourSet();
        rcBuildContours(&ctx, *chf, c.maxSimplificationError, c.maxEdgeLen, *cset);
        rcPolyMesh* pmesh = rcAllocPolyMesh();
        rcBuildPolyMesh(&ctx, *cset, c.maxVertsPerPoly, *pmesh);
        polygons = pmesh->npolys;
        benchmark::DoNotOptimize(pmesh->polys);
        state.PauseTiming();
        area = PolyMeshArea(*pmesh);
        state.ResumeTiming();
        rcFreePolyMesh(pmesh);
        rcFreeContourSet(cset);
        rcFreeCompactHeightfield(chf);
    }
    state.counters["polygons"] = polygons;
    bench::SameWork(state, "Build", area, kAreaTolerance);
}

// A 60 x 60 m floor with a maze of walls, 256 agents in its corridors and a physics world under
// them.
struct Maze {
    kx::Scene scene;
    kx::Navigation nav;
    kx::PhysicsWorld physics;
    std::vector<entt::entity> agents;
    int round = 0;

    Maze() {
        kx::GlRendererActive = false;
        StaticMesh(scene, "Floor", kx::MakeBoxMesh({30.0f, 0.1f, 30.0f}, 1.0f), {0.0f, -0.1f, 0.0f});
        for (int w = 0; w < 9; ++w) {
            const float x = -24.0f + w * 6.0f, z = (w % 2 ? 6.0f : -6.0f);
            StaticMesh(scene, "Wall", kx::MakeBoxMesh({0.2f, 1.0f, 24.0f}, 1.0f), {x, 1.0f, z});
        }
        for (int i = 0; i < 256; ++i) {
            kx::Transform t;
            t.position = glm::vec3(-27.0f + (i % 10) * 6.0f, 0.9f, -28.0f + (i / 10) * 2.2f);
            const entt::entity e = scene.CreateEntity("Agent", t);
            kx::MeshRenderer renderer;
            renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh({0.3f, 0.9f, 0.3f}, 1.0f), nullptr});
            scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
            scene.registry.emplace<kx::NavAgent>(e);
            agents.push_back(e);
        }
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        nav.Build(scene);
    }
    // Every agent heads for the far side of the maze, across and back.
    void Replan() {
        ++round;
        for (size_t i = 0; i < agents.size(); ++i) {
            const float side = ((i + round) % 2) ? 27.0f : -27.0f;
            nav.MoveTo(scene, agents[i], glm::vec3(side, 0.0f, -27.0f + float(i % 24) * 2.3f));
        }
    }
};

// The check both sides make after the timing, over this many frames of a fresh maze (planned at
// the first): where the crowd's agents are, and how many it holds.
constexpr int kCheckFrames = 60;
std::string CrowdPlaces(Maze& maze) {
    const kx::NavCrowd& crowd = *maze.nav.Private().crowd;
    bench::Mix mix;
    int active = 0;
    for (int i = 0; i < 256; ++i) {
        if (!crowd.IsActive(i)) continue;
        ++active;
        const glm::vec3 at = crowd.Position(i);
        for (int k = 0; k < 3; ++k) mix.Add(at[k]);
    }
    return std::to_string(active) + " agents at " + std::to_string(mix.sum);
}

void BM_Update_Quillmoor(benchmark::State& state) {
    Maze maze;
    int frame = 0;
    for (auto _ : state) {
        if (frame++ % 120 == 0) maze.Replan();
        maze.scene.UpdateWorldTransforms();
        maze.nav.Update(maze.scene, &maze.physics, kDt);
    }
    Maze fresh;
    fresh.Replan();
    for (int f = 0; f < kCheckFrames; ++f) {
        fresh.scene.UpdateWorldTransforms();
        fresh.nav.Update(fresh.scene, &fresh.physics, kDt);
    }
    bench::SameWork(state, "Update", CrowdPlaces(fresh));
}

void BM_Update_Peer(benchmark::State& state) {
    Maze maze;
    kx::NavCrowd& crowd = *maze.nav.Private().crowd;
    int frame = 0;
    for (auto _ : state) {
        if (frame++ % 120 == 0) maze.Replan();
        crowd.Update(kDt);
    }
    Maze fresh;
    fresh.Replan();
    for (int f = 0; f < kCheckFrames; ++f) fresh.nav.Private().crowd->Update(kDt);
    bench::SameWork(state, "Update", CrowdPlaces(fresh));
}

} // namespace

BENCHMARK(BM_Build_Quillmoor)->Name("Build/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Peer)->Name("Build/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update_Quillmoor)->Name("Update/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update_Peer)->Name("Update/peer")->Unit(benchmark::kMillisecond);
