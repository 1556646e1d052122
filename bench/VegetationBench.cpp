// One frame of plant bending: Vegetation::Update with 200 loose bodies walking through the grid
// around the focus, two of them fast enough to leave wakes. Peer: a hand loop over flat arrays
// doing the same frame's work — the same bodies' velocities, the same stamps into the same cells,
// the same springs and the same packing of the grid into the GPU block — without the mover
// list, the registry or the slots' bookkeeping. Both grids are checked equal after the frames.
//   bench/ratios.py build/bench/bench_VegetationBench quillmoor hand
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/Crowds.h"
#include "gameplay/Vegetation.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace {

constexpr int kMovers = 200;
constexpr float kDt = 1.0f / 60.0f;

// Mover i at frame f: walking its own line, two of them (0 and 100) at 6 m/s.
glm::vec3 MoverAt(int i, int f) {
    const float speed = i % 100 == 0 ? 6.0f : 1.2f;
    const float angle = 0.37f * static_cast<float>(i);
    const float t = static_cast<float>(f) * kDt;
    const float r = 3.0f + static_cast<float>(i % 25);
    const float d = std::fmod(speed * t, 20.0f) - 10.0f;
    return glm::vec3(r * std::cos(angle) + d * -std::sin(angle), 0.0f, r * std::sin(angle) + d * std::cos(angle));
}

struct Meadow {
    kx::Scene scene;
    kx::Crowds crowds;
    kx::Vegetation vegetation;
    std::vector<entt::entity> movers;

    Meadow() {
        kx::GlRendererActive = false;
        for (int i = 0; i < kMovers; ++i) {
            const entt::entity e = scene.CreateEntity("Body");
            scene.registry.emplace_or_replace<kx::PhysicsBody>(e).motion = kx::BodyMotion::Dynamic;
            movers.push_back(e);
        }
    }
    void Frame(int f) {
        for (int i = 0; i < kMovers; ++i)
            scene.registry.get_or_emplace<kx::WorldTransform>(movers[i]).world =
                glm::translate(glm::mat4(1.0f), MoverAt(i, f));
        vegetation.Update(scene, crowds, glm::vec3(0.0f), kDt);
    }
};

// The same frame by hand over a 128 x 128 grid whose corner stays at (-64, -64).
struct HandGrid {
    std::vector<glm::vec2> push = std::vector<glm::vec2>(128 * 128), velocity = std::vector<glm::vec2>(128 * 128);
    std::vector<uint8_t> touched = std::vector<uint8_t>(128 * 128);
    std::vector<glm::vec4> block = std::vector<glm::vec4>(8234);
    std::vector<glm::vec3> last = std::vector<glm::vec3>(kMovers);
    bool have_last = false;
    std::vector<int> order;   // the movers' stamping order (the vegetation's mover list's)

    HandGrid() {
        for (int i = 0; i < kMovers; ++i) order.push_back(i);
    }

    void Stamp(const glm::vec3& q, const glm::vec3& v, float r) {
        const float reach = r + 0.6f, s = std::sqrt(v.x * v.x + v.z * v.z);
        const bool moving = s > 0.3f;
        const glm::vec2 d = moving ? glm::vec2(v.x, v.z) / s : glm::vec2(0.0f), side_dir(-d.y, d.x);
        const int i0 = std::max(-64, int(std::floor(2.0f * (q.x - reach)))), i1 = std::min(63, int(std::floor(2.0f * (q.x + reach))));
        const int j0 = std::max(-64, int(std::floor(2.0f * (q.z - reach)))), j1 = std::min(63, int(std::floor(2.0f * (q.z + reach))));
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                const glm::vec2 o = glm::vec2((i + 0.5f) * 0.5f - q.x, (j + 0.5f) * 0.5f - q.z);
                float e = glm::length(o);
                if (e > reach) continue;
                if (moving && e > 0.001f) e *= 1.0f - std::max(0.0f, glm::dot(o / e, d)) * 0.35f * std::min(1.0f, s / 6.0f);
                glm::vec2 u = e > 0.001f ? o / e : (moving ? d : glm::vec2(1.0f, 0.0f));
                if (moving) {
                    const float side = glm::dot(side_dir, u) >= 0.0f ? 1.0f : -1.0f;
                    u = glm::normalize(u + side * side_dir * std::max(0.0f, glm::dot(u, d)) * 0.6f);
                }
                const float t = std::clamp((e - 0.5f * r) / (reach - 0.5f * r), 0.0f, 1.0f);
                const float w = 1.0f - t * t * (3.0f - 2.0f * t);
                if (w <= 0.0f) continue;
                const glm::vec2 fresh = u * std::min(1.0f, w);
                const int k = ((j + 128) % 128) * 128 + (i + 128) % 128;
                if (glm::dot(push[k], push[k]) - glm::dot(fresh, fresh) > 1e-4f && glm::dot(push[k], fresh) > 0.0f) continue;
                push[k] += (fresh - push[k]) * std::min(1.0f, 30.0f * kDt);
                velocity[k] = glm::vec2(0.0f);
                touched[k] = 1;
            }
    }
    void Relax() {
        const float omega = 4.6f / 1.2f, zeta = 0.65f, h = kDt;
        for (size_t k = 0; k < push.size(); ++k) {
            if (touched[k]) {
                touched[k] = 0;
                continue;
            }
            glm::vec2 &p = push[k], &v = velocity[k];
            if (p == glm::vec2(0.0f) && v == glm::vec2(0.0f)) continue;
            v += (-omega * omega * p - 2.0f * zeta * omega * v) * h;
            p += v * h;
            if (glm::dot(p, p) > 1.0f) p = glm::normalize(p);
            if (glm::dot(p, p) < 1e-6f && glm::dot(v, v) < 1e-5f) p = v = glm::vec2(0.0f);
        }
    }
    void Frame(int f) {
        for (int i : order) {
            const glm::vec3 q = MoverAt(i, f);
            glm::vec3 v = have_last ? (q - last[i]) / kDt : glm::vec3(0.0f);
            if (glm::dot(v, v) > 2500.0f) v = glm::vec3(0.0f);
            Stamp(q, v, 0.5f);
            last[i] = q;
        }
        have_last = true;
        Relax();
        for (int k = 0; k < 8192; ++k) block[2 + k] = glm::vec4(push[2 * k], push[2 * k + 1]);
    }
};

float GridDifference(const kx::Vegetation& v, const HandGrid& hand) {
    float worst = 0.0f;
    for (size_t k = 0; k < hand.push.size(); ++k) worst = std::max(worst, glm::length(v.push_grid[k] - hand.push[k]));
    return worst;
}

void BM_VegetationUpdate(benchmark::State& state) {
    Meadow meadow;
    int f = 0;
    for (auto _ : state) {
        meadow.Frame(f++);
        benchmark::DoNotOptimize(meadow.vegetation.gpu.data());
    }
    // The check: two seconds of frames of a fresh meadow and of the hand loop, stamped in the
    // order of the vegetation's mover list.
    Meadow check;
    for (int k = 0; k < 120; ++k) check.Frame(k);
    HandGrid hand;
    hand.order.clear();
    for (const kx::VegetationMover& m : check.vegetation.movers)
        hand.order.push_back(int(std::find(check.movers.begin(), check.movers.end(), m.entity) - check.movers.begin()));
    for (int k = 0; k < 120; ++k) hand.Frame(k);
    const float difference = GridDifference(check.vegetation, hand);
    state.counters["wake_points"] = check.vegetation.wake_points;
    state.counters["bent_cells"] = check.vegetation.bent_cells;
    state.counters["difference"] = difference;
    if (check.vegetation.wake_points < 2) state.SkipWithError("no wakes");
    if (!(difference < 1e-4f)) state.SkipWithError("the hand loop's grid differs");
}
BENCHMARK(BM_VegetationUpdate)->Name("VegetationFrame/quillmoor")->Unit(benchmark::kMicrosecond);

void BM_HandStamps(benchmark::State& state) {
    HandGrid hand;
    int f = 0;
    for (auto _ : state) {
        hand.Frame(f++);
        benchmark::DoNotOptimize(hand.block.data());
    }
}
BENCHMARK(BM_HandStamps)->Name("VegetationFrame/hand")->Unit(benchmark::kMicrosecond);

} // namespace
