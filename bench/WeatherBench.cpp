// The weather's frame with the weather and the clock on, filling a fresh sky exposure grid over
// a level of 2,000 static bodies. Floor: the 256 downward btCollisionWorld::rayTest calls a frame
// the grid casts, on the same Bullet world, from the same columns, by hand, with the convex cast
// the engine's rays use (GJK; Bullet's default sub-simplex cast is other work, with other hits).
// Every column's height is checked against the floor's before timing, so both did the same
// casting. The sub-simplex rays are timed too, on their own, for comparison.
//
//   flock /tmp/bench.lock bench/ratios.py build-bench/bench/bench_WeatherBench quillmoor floor
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../tests/scene/BoxEntity.h"
#include "BareBullet.h"
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include "gameplay/Weather.h"

namespace {

constexpr int kPillarsPerSide = 44;   // 1,936 pillars, a floor and 63 roof slabs: 2,000 bodies
constexpr float kSpacing = 1.2f;

// Pillars of several heights across the grid's window, roof slabs over some of them, a floor.
std::unique_ptr<benchbullet::EngineLevel> Level() {
    auto level = std::make_unique<benchbullet::EngineLevel>();
    kx::Scene& scene = *level->scene;
    kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {60, 0.5f, 60}, kx::BodyMotion::Static);
    const float start = -0.5f * kSpacing * (kPillarsPerSide - 1);
    for (int z = 0; z < kPillarsPerSide; ++z)
        for (int x = 0; x < kPillarsPerSide; ++x) {
            const float h = 0.5f + static_cast<float>((x * 7 + z * 3) % 5);
            kx::test::AddBoxEntity(scene, "Pillar", {start + x * kSpacing, h, start + z * kSpacing}, {0.2f, h, 0.2f},
                                   kx::BodyMotion::Static);
        }
    for (int i = 0; i < 63; ++i)
        kx::test::AddBoxEntity(scene, "Roof", {static_cast<float>(i % 9) * 5.0f - 20.0f, 7.0f,
                                               static_cast<float>(i / 9) * 6.0f - 20.0f},
                               {1.5f, 0.1f, 1.5f}, kx::BodyMotion::Static);
    scene.UpdateWorldTransforms();
    level->world->BuildLevel(scene);
    scene.environment.weather = true;
    scene.environment.time_of_day = true;
    scene.environment.weather_preset = "rain";
    return level;
}

const glm::vec3 kCamera(0.3f, 1.7f, -0.4f);

// The first frame's 256 columns of the grid round the camera, as it walks them: each column's
// top height, or kNoSurface where its ray hit nothing, into `tops` (its room kept between frames).
void FloorFrame(btCollisionWorld& world, unsigned flags, std::vector<float>& tops) {
    const int originX = static_cast<int>(std::floor(kCamera.x / 0.75f)) - 32;
    const int originZ = static_cast<int>(std::floor(kCamera.z / 0.75f)) - 32;
    tops.clear();
    const auto& order = kx::ShelterScanOrder();
    for (int i = 0; i < kx::ShelterGrid::kRaysPerFrame; ++i) {
        const float x = (static_cast<float>(originX + order[static_cast<size_t>(i)].x) + 0.5f) * 0.75f;
        const float z = (static_cast<float>(originZ + order[static_cast<size_t>(i)].y) + 0.5f) * 0.75f;
        const btVector3 from(x, kCamera.y + 200.0f, z), to(x, kCamera.y - 800.0f, z);
        btCollisionWorld::ClosestRayResultCallback hit(from, to);
        hit.m_flags = flags;
        world.rayTest(from, to, hit);
        tops.push_back(hit.hasHit() ? hit.m_hitPointWorld.y() : kx::ShelterGrid::kNoSurface);
    }
}

constexpr unsigned kEngineRays = btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;

// The first column whose height differs between the grid and the floor by more than the two
// ways of placing a hit point along the ray round apart; -1 when they agree.
int FirstDisagreement(const kx::Weather& w, const std::vector<float>& floor) {
    const int originX = w.shelter.Origin().x, originZ = w.shelter.Origin().y;
    const auto& order = kx::ShelterScanOrder();
    for (int i = 0; i < static_cast<int>(floor.size()); ++i) {
        const int x = originX + order[static_cast<size_t>(i)].x, z = originZ + order[static_cast<size_t>(i)].y;
        const kx::ShelterGrid::Slot& s = w.shelter.Slots()[static_cast<size_t>(kx::ShelterGrid::SlotIndex(x, z))];
        if (s.x != x || s.z != z || std::fabs(s.top - floor[static_cast<size_t>(i)]) > 1e-4f) return i;
    }
    return -1;
}

void WeatherUpdate(benchmark::State& state) {
    auto level = Level();
    kx::Weather weather;
    weather.Start(*level->scene);
    weather.Step(*level->scene, level->world.get(), nullptr, kCamera, 1.0f / 60.0f);
    std::vector<float> floor;
    FloorFrame(*kx::ImplOf(*level->world).world, kEngineRays, floor);
    const int column = FirstDisagreement(weather, floor);
    if (column >= 0) {
        state.SkipWithError(("the floor's column " + std::to_string(column) + " differs").c_str());
        return;
    }
    for (auto _ : state) {
        weather.shelter.Clear();
        weather.Step(*level->scene, level->world.get(), nullptr, kCamera, 1.0f / 60.0f);
    }
    state.counters["rays"] = weather.shelter.RaysThisFrame();
}
BENCHMARK(WeatherUpdate)->Name("WeatherUpdate/quillmoor")->Unit(benchmark::kMicrosecond);

void BareBulletRays(benchmark::State& state, unsigned flags) {
    auto level = Level();
    btCollisionWorld& world = *kx::ImplOf(*level->world).world;
    std::vector<float> tops;
    tops.reserve(kx::ShelterGrid::kRaysPerFrame);
    for (auto _ : state) {
        FloorFrame(world, flags, tops);
        benchmark::DoNotOptimize(tops.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BareBulletRays, gjk, kEngineRays)->Name("WeatherUpdate/floor")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareBulletRays, subsimplex, 0u)->Name("BareBulletSubSimplexRays")->Unit(benchmark::kMicrosecond);

} // namespace
