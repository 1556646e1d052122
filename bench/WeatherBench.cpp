// The weather's frame with the weather and the clock on, filling a fresh sky exposure grid over
// a level of 2,000 static bodies. Peer: the 256 downward btCollisionWorld::rayTest calls a frame
// the grid casts, on the same Bullet world, from the same columns, by hand. Both sums of the hit
// heights are checked equal, so both did the same casting.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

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

// The first frame's 256 columns of the grid round the camera, as it walks them.
double PeerFrame(btCollisionWorld& world, unsigned flags = 0) {
    const int originX = static_cast<int>(std::floor(kCamera.x / 0.75f)) - 32;
    const int originZ = static_cast<int>(std::floor(kCamera.z / 0.75f)) - 32;
    double sum = 0.0;
    const auto& order = kx::ShelterScanOrder();
    for (int i = 0; i < kx::ShelterGrid::kRaysPerFrame; ++i) {
        const float x = (static_cast<float>(originX + order[static_cast<size_t>(i)].x) + 0.5f) * 0.75f;
        const float z = (static_cast<float>(originZ + order[static_cast<size_t>(i)].y) + 0.5f) * 0.75f;
        const btVector3 from(x, kCamera.y + 200.0f, z), to(x, kCamera.y - 800.0f, z);
        btCollisionWorld::ClosestRayResultCallback hit(from, to);
        hit.m_flags = flags;
        world.rayTest(from, to, hit);
        sum += hit.hasHit() ? hit.m_hitPointWorld.y() : -1000000.0;
    }
    return sum;
}

double GridSum(const kx::Weather& w) {
    double sum = 0.0;
    for (const kx::ShelterGrid::Slot& s : w.shelter.Slots())
        if (s.x != INT_MIN) sum += s.top;
    return sum;
}

void BM_WeatherUpdate(benchmark::State& state) {
    auto level = Level();
    kx::Weather weather;
    weather.Start(*level->scene);
    for (auto _ : state) {
        weather.shelter.Clear();
        weather.Step(*level->scene, level->world.get(), nullptr, kCamera, 1.0f / 60.0f);
    }
    const double peer = PeerFrame(*kx::ImplOf(*level->world).world);
    if (std::fabs(GridSum(weather) - peer) > 1e-3 * std::fabs(peer)) state.SkipWithError("the peer cast otherwise");
    state.counters["rays"] = weather.shelter.RaysThisFrame();
}
BENCHMARK(BM_WeatherUpdate)->Unit(benchmark::kMicrosecond);

void BM_BareBulletRays(benchmark::State& state) {
    auto level = Level();
    btCollisionWorld& world = *kx::ImplOf(*level->world).world;
    double sum = 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(sum = PeerFrame(world));
    state.counters["sum"] = sum;
}
BENCHMARK(BM_BareBulletRays)->Unit(benchmark::kMicrosecond);

void BM_BareBulletGjkRays(benchmark::State& state) {
    auto level = Level();
    btCollisionWorld& world = *kx::ImplOf(*level->world).world;
    double sum = 0.0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sum = PeerFrame(world, btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest));
    state.counters["sum"] = sum;
}
BENCHMARK(BM_BareBulletGjkRays)->Unit(benchmark::kMicrosecond);

} // namespace
