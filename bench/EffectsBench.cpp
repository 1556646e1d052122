// The effects' costly steps against their floors:
// - a frame of 2,048 moving mesh particles over a level of 5,000 static bodies, against 2,048
//   bare btCollisionWorld::rayTest calls over the same segments plus the pose writes of the
//   pieces into the registry;
// - a decal placed in a full pool of 256 (one eviction each), against creating an entity with
//   the same components and destroying the oldest;
// - a lightning strike's bolt (path, branches, templates, scorch, sparks and dust).
// Pairs are named .../quillmoor and .../floor for bench/ratios.py:
//   bench/ratios.py build/bench/bench_EffectsBench quillmoor floor
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "../tests/scene/BoxEntity.h"
#include "BareBullet.h"
#include "SameWork.h"
#include "gameplay/Decals.h"
#include "gameplay/Effects.h"
#include "gameplay/Weather.h"
#include "render_data/Material.h"

namespace {

constexpr int kParticles = 2048;
constexpr float kDt = 1.0f / 60.0f;

// 4,999 pillars and a floor; the shards fly about among the pillars' tops.
std::unique_ptr<benchbullet::EngineLevel> PillarLevel() {
    auto level = std::make_unique<benchbullet::EngineLevel>();
    kx::Scene& scene = *level->scene;
    kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {200, 0.5f, 200}, kx::BodyMotion::Static);
    for (int i = 0; i < 4999; ++i) {
        const float x = static_cast<float>(i % 71) * 2.0f - 70.0f, z = static_cast<float>(i / 71) * 2.0f - 70.0f;
        kx::test::AddBoxEntity(scene, "Pillar", {x, 1.0f, z}, {0.3f, 1.0f, 0.3f}, kx::BodyMotion::Static);
    }
    const entt::entity shard =
        kx::test::AddBoxEntity(scene, "Shard", {0, -50, 0}, {0.05f, 0.05f, 0.05f}, kx::BodyMotion::Static);
    scene.registry.remove<kx::PhysicsBody>(shard);
    scene.UpdateWorldTransforms();
    level->world->BuildLevel(scene);
    return level;
}

struct Thrower {
    entt::entity entity;
    kx::ParticleEmitter* emitter;
};

Thrower AddThrower(kx::Scene& scene) {
    kx::Transform at;
    at.position = {0.0f, 4.0f, 0.0f};
    const entt::entity e = scene.CreateEntity("Thrower", at);
    kx::ParticleEmitter m;
    m.render = kx::ParticleRender::Mesh;
    m.mesh = "Shard";
    m.rate = 0.0f;
    m.max_particles = kParticles;
    m.pending = kParticles;
    m.burst_done = true;
    m.shape = kx::ParticleShape::Box;
    m.box = {60.0f, 0.5f, 60.0f};
    m.spread = 180.0f;
    m.speed = 3.0f;
    m.gravity = 0.0f;
    m.drag = 0.0f;
    m.life = 1e9f;
    m.life_rand = 0.0f;
    m.collide = kx::ParticleCollide::Bounce;
    m.bounce = 1.0f;    // a mirror bounce at 3 m/s: none comes to rest, every one casts its ray
    m.friction = 0.0f;
    scene.UpdateWorldTransforms();
    return {e, &scene.registry.emplace<kx::ParticleEmitter>(e, m)};
}

// A pillar level with its thrower, its shards thrown by a first frame.
struct ShardLevel {
    std::unique_ptr<benchbullet::EngineLevel> level = PillarLevel();
    kx::Scene& scene = *level->scene;
    Thrower thrower = AddThrower(scene);
    kx::Effects effects;
    ShardLevel() { Frame(); }
    void Frame() { kx::UpdateMeshParticles(effects, scene, level->world.get(), thrower.entity, *thrower.emitter, kDt); }
    kx::MeshParticleState& Shards() { return effects.mesh_states.at(entt::to_integral(thrower.entity)); }
};

// The check both sides make after the timing, over this many frames of a fresh level: the shards
// and the rays cast (one a frame for each shard not at rest). The places themselves part after
// the first bounces: the floor builds its ray's end and takes the hit's normal with other roundings
// than the engine's query, and a shard grazing a pillar's edge goes another way on each side.
constexpr int kCheckFrames = 120;   // two seconds: the first bounces come after half of one
std::string ShardWork(size_t shards, long long rays) {
    return std::to_string(shards) + " shards, " + std::to_string(rays) + " rays";
}

void BM_MeshParticles(benchmark::State& state) {
    ShardLevel shards;
    for (auto _ : state) shards.Frame();
    const kx::MeshParticleState& state_of = shards.Shards();
    int resting = 0;
    for (const kx::MeshParticle& p : state_of.particles) resting += p.resting;
    state.counters["particles"] = static_cast<double>(state_of.particles.size());
    state.counters["resting"] = resting;
    ShardLevel fresh;
    long long rays = 0;
    for (int i = 0; i < kCheckFrames; ++i) {
        for (const kx::MeshParticle& p : fresh.Shards().particles) rays += p.resting ? 0 : 1;
        fresh.Frame();
    }
    bench::SameWork(state, "MeshParticleFrame", ShardWork(fresh.Shards().particles.size(), rays));
}
BENCHMARK(BM_MeshParticles)->Name("BM_MeshParticleFrame/quillmoor")->Unit(benchmark::kMicrosecond);

// The floor: the same rays by hand on the same world, the same bounces, and each piece's pose
// written. One frame; the rays that hit, counted.
int BareFrame(ShardLevel& level) {
    kx::MeshParticleState& shards = level.Shards();
    btCollisionWorld& world = *kx::ImplOf(*level.level->world).world;
    const float radius = shards.radius;
    int hits = 0;
    for (size_t i = 0; i < shards.particles.size(); ++i) {
        kx::MeshParticle& p = shards.particles[i];
        const glm::vec3 d = p.velocity * kDt;
        const float h = glm::length(d);
        const glm::vec3 to = p.position + d / h * (h + radius);
        const btVector3 a(p.position.x, p.position.y, p.position.z), b(to.x, to.y, to.z);
        btCollisionWorld::ClosestRayResultCallback hit(a, b);
        world.rayTest(a, b, hit);
        if (hit.hasHit()) {
            // The same mirror bounce, so the peer's shards stay among the pillars too.
            ++hits;
            const btVector3& n = hit.m_hitNormalWorld;
            const glm::vec3 normal(n.x(), n.y(), n.z());
            const btVector3& at = hit.m_hitPointWorld;
            p.position = glm::vec3(at.x(), at.y(), at.z()) + normal * radius;
            p.velocity -= 2.0f * glm::dot(normal, p.velocity) * normal;
        } else {
            p.position += d;
        }
        kx::SetTransform(level.scene, shards.pieces[i], p.position, p.orientation, 1.0f);
    }
    return hits;
}

void BM_BareRaysAndPoses(benchmark::State& state) {
    ShardLevel shards;
    int hits = 0;
    for (auto _ : state) hits += BareFrame(shards);
    state.counters["hits"] = hits;
    ShardLevel fresh;
    long long rays = 0;
    for (int i = 0; i < kCheckFrames; ++i) {
        rays += static_cast<long long>(fresh.Shards().particles.size());
        BareFrame(fresh);
    }
    bench::SameWork(state, "MeshParticleFrame", ShardWork(fresh.Shards().particles.size(), rays));
}
BENCHMARK(BM_BareRaysAndPoses)->Name("BM_MeshParticleFrame/floor")->Unit(benchmark::kMicrosecond);

std::shared_ptr<kx::Material> Picture() {
    auto m = std::make_shared<kx::Material>();
    m->name = "mark.png";
    return m;
}

// The check both sides make after the timing: a fresh full pool and a few more decals; the decals
// there are and where, the oldest gone.
constexpr int kCheckDecals = 3;
std::string DecalsIn(kx::Scene& scene) {
    long long count = 0;
    double x = 0.0;
    for (entt::entity e : scene.registry.view<kx::Decal, kx::Transform>()) {
        ++count;
        x += scene.registry.get<kx::Transform>(e).position.x;
    }
    return std::to_string(count) + " decals, x " + std::to_string(x);
}

void BM_AddDecalFullPool(benchmark::State& state) {
    kx::DecalRequest r;
    r.material = Picture();
    r.normal = {0.3f, 0.8f, 0.1f};
    const auto fill = [&](kx::Scene& scene) {
        for (int i = 0; i < kx::DecalPool::kDefaultLimit; ++i) kx::AddDecal(scene, r);
    };
    kx::Scene scene;
    fill(scene);
    for (auto _ : state) {
        r.position.x += 0.01f;
        benchmark::DoNotOptimize(kx::AddDecal(scene, r));
    }
    state.counters["pooled"] = kx::DecalCount(scene);
    kx::Scene fresh;
    r.position.x = 0.0f;
    fill(fresh);
    for (int i = 0; i < kCheckDecals; ++i) {
        r.position.x += 0.01f;
        kx::AddDecal(fresh, r);
    }
    bench::SameWork(state, "DecalInFullPool", DecalsIn(fresh));
}
BENCHMARK(BM_AddDecalFullPool)->Name("BM_DecalInFullPool/quillmoor");

// The floor: an entity with the components a decal gets, the oldest destroyed.
void BM_BareDecalEntity(benchmark::State& state) {
    kx::Scene scene;
    const std::shared_ptr<kx::Material> picture = Picture();
    std::deque<entt::entity> made;
    auto make = [&](kx::Scene& into, std::deque<entt::entity>& list, float x) {
        kx::Transform t;
        t.position = {x, 0.0f, 0.0f};
        const entt::entity e = into.CreateEntity("Decal", t);
        kx::Decal d;
        d.material = picture;
        into.registry.emplace<kx::Decal>(e, d);
        list.push_back(e);
    };
    for (int i = 0; i < kx::DecalPool::kDefaultLimit; ++i) make(scene, made, 0.0f);
    float x = 0.0f;
    for (auto _ : state) {
        scene.registry.destroy(made.front());
        made.pop_front();
        make(scene, made, x += 0.01f);
    }
    kx::Scene fresh;
    std::deque<entt::entity> fresh_made;
    for (int i = 0; i < kx::DecalPool::kDefaultLimit; ++i) make(fresh, fresh_made, 0.0f);
    x = 0.0f;
    for (int i = 0; i < kCheckDecals; ++i) {
        fresh.registry.destroy(fresh_made.front());
        fresh_made.pop_front();
        make(fresh, fresh_made, x += 0.01f);
    }
    bench::SameWork(state, "DecalInFullPool", DecalsIn(fresh));
}
BENCHMARK(BM_BareDecalEntity)->Name("BM_DecalInFullPool/floor");

// A frame of the weather with one random strike: the bolt and the strike's effects. The
// generator is seeded, from the first few thousand seeds, with the one whose bolt branches most
// (up to the cap of 60), and seeded so again before every strike.
void BM_MakeBolt(benchmark::State& state) {
    kx::Scene scene;
    scene.environment.weather = true;
    scene.environment.weather_preset = "clear";
    kx::Weather weather;
    weather.Start(scene);
    weather.precipitation_on = false;
    const glm::vec3 camera(0.0f, 1.7f, 0.0f);
    auto strike = [&](std::uint32_t seed) {
        weather.random.seed(seed);
        weather.AddRandomStrike();
        weather.Step(scene, nullptr, nullptr, camera, 0.1f);
        return weather.last_bolt_branches;
    };
    std::uint32_t best = 0;
    int most = -1;
    for (std::uint32_t seed = 1; seed <= 3000 && most < 60; ++seed)
        if (const int n = strike(seed); n > most) {
            most = n;
            best = seed;
        }
    for (auto _ : state) benchmark::DoNotOptimize(strike(best));
    state.counters["branches"] = weather.last_bolt_branches;
}
BENCHMARK(BM_MakeBolt)->Unit(benchmark::kMicrosecond);

} // namespace
