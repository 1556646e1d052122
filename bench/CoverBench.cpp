// The cover system against hand-written loops over the same level:
// - cover.find over 2,000 points among walls, with a threat (the scores, then the line tests on
//   the 24 best), against a loop that scores every point the same way and casts one bare
//   PhysicsWorld::RayCast per point to tell whether the wall protects it;
// - generating every block of a 200 x 200 m navigation mesh with a hundred walls on it (binning
//   the border edges, the side probes, the height and lean probes and the bookkeeping), against
//   the bare edge walk: the same samples of the same border edges with one bare ray a side.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_CoverBench quillmoor peer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "StaticBox.h"
#include "gameplay/Combat.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace {

using benchlevel::Box;

// A floor `size` metres square from the origin with a 10 x 10 grid of 4 m walls on it.
struct WalledLevel {
    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::Navigation nav;
    kx::CoverSystem cover;

    explicit WalledLevel(float size, bool navigation) {
        kx::GlRendererActive = false;
        Box(scene, "Floor", {size * 0.5f, -0.1f, size * 0.5f}, {size * 0.5f, 0.1f, size * 0.5f});
        const float step = size / 10.0f;
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j)
                Box(scene, "Wall", {(i + 0.5f) * step, 1.0f, (j + 0.5f) * step}, {2.0f, 1.0f, 0.15f});
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        if (navigation) nav.Build(scene);
        cover.Reset(kx::CoverWorld{&scene, &physics, navigation ? &nav : nullptr, nullptr, nullptr});
    }
};

// ---- cover.find

constexpr int kPoints = 2000;
const glm::vec3 kNear(20.0f, 0.0f, 18.0f);
const glm::vec3 kThreat(20.0f, 0.0f, 2.0f);

WalledLevel& FindLevel() {
    static WalledLevel level(40.0f, false);
    return level;
}

// 2,000 points over the 40 m floor, facing -z.
void AddPoints(WalledLevel& level) {
    if (level.cover.Stats().points > 0) return;
    for (int i = 0; i < kPoints; ++i) {
        kx::CoverAddRequest r;
        r.position = glm::vec3(std::fmod(i * 0.73f, 40.0f), 0.0f, 2.0f + std::fmod(i * 0.37f, 36.0f));
        r.dir = glm::vec3(0, 0, -1);
        r.lean = "none";
        level.cover.Add(r);
    }
}

kx::CoverFindOptions FindOptions() {
    kx::CoverFindOptions o;
    o.near = kNear;
    o.from = kThreat;
    o.max_dist = 60.0f;
    return o;
}

void BM_Find_Quillmoor(benchmark::State& state) {
    WalledLevel& level = FindLevel();
    AddPoints(level);
    const kx::CoverFindOptions o = FindOptions();
    for (auto _ : state) benchmark::DoNotOptimize(level.cover.Find(o));
}

// Every point scored as cover.find scores it, with one bare ray from the threat's eye to the
// point's head for its protection; the best point's id.
std::uint32_t PeerBest(WalledLevel& level, const std::vector<kx::CoverPoint>& points) {
    const glm::vec3 eye = kThreat + glm::vec3(0, 1.55f, 0);
    float best = -1e30f;
    std::uint32_t best_id = 0;
    for (const kx::CoverPoint& p : points) {
        float score = -0.25f * glm::distance(kNear, p.position);
        const glm::vec3 to_threat = kThreat - p.position;
        const float flat = std::hypot(to_threat.x, to_threat.z);
        if (flat < 3.0f) continue;
        const float facing = glm::dot(p.facing, glm::vec3(to_threat.x, 0, to_threat.z) / flat);
        if (facing < 0.2f) continue;
        score += 3.0f * facing;
        const glm::vec3 head = p.position + glm::vec3(0, 1.0f, 0);
        const float length = glm::distance(eye, head);
        if (level.physics.RayCast(eye, (head - eye) / length, length, entt::null)) score += 10.0f;
        if (score > best) {
            best = score;
            best_id = p.id;
        }
    }
    return best_id;
}

void BM_Find_Peer(benchmark::State& state) {
    WalledLevel& level = FindLevel();
    AddPoints(level);
    const std::vector<kx::CoverPoint> points = level.cover.State().points;
    // Both sides must choose the same point, or they didn't do the same work.
    const std::vector<kx::CoverFindEntry> found = level.cover.Find(FindOptions());
    if (found.empty() || found.front().point.id != PeerBest(level, points)) {
        state.SkipWithError("cover.find and the peer chose different points");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(PeerBest(level, points));
}

// ---- generation

WalledLevel& MeshLevel() {
    static WalledLevel level(200.0f, true);
    return level;
}

void BM_Generate_Quillmoor(benchmark::State& state) {
    WalledLevel& level = MeshLevel();
    const kx::CoverWorld world{&level.scene, &level.physics, &level.nav, nullptr, nullptr};
    int points = 0;
    for (auto _ : state) {
        level.cover.Reset(world);
        level.cover.EnsureCover(glm::vec3(100.0f, 0.0f, 100.0f), 100.0f);
        points = level.cover.Stats().points;
    }
    state.counters["points"] = points;
    state.counters["edges"] = static_cast<double>(level.nav.edges.size());
}

// The same border edges sampled the same way, one bare ray a side.
void BM_Generate_Peer(benchmark::State& state) {
    WalledLevel& level = MeshLevel();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const kx::NavEdge& e : level.nav.edges) {
            if (!e.border) continue;
            const float dx = e.end.x - e.start.x, dz = e.end.z - e.start.z;
            const float length = std::sqrt(dx * dx + dz * dz);
            if (length < 0.4f) continue;
            const int samples = std::max(1, static_cast<int>(length));
            const glm::vec3 normal(dz / length, 0.0f, -dx / length);
            for (int i = 0; i < samples; ++i) {
                const float t = (i + 0.5f) / samples;
                const glm::vec3 origin(e.start.x + t * dx, e.start.y + 0.8f, e.start.z + t * dz);
                hits += level.physics.RayCast(origin, normal, 1.0f, entt::null).has_value();
                hits += level.physics.RayCast(origin, -normal, 1.0f, entt::null).has_value();
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = hits;
}

} // namespace

BENCHMARK(BM_Find_Quillmoor)->Name("Find/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_Peer)->Name("Find/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate_Quillmoor)->Name("Generate/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generate_Peer)->Name("Generate/peer")->Unit(benchmark::kMillisecond);
