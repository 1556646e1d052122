// The camera rig's frame against its floor. The frame: CameraRig::Update over 64 cameras, one live
// orbit whose boom hits a wall behind the player, eight warm standbys (two framing, two dollies on
// a 64-point loop with auto dolly, two groups of 16, two more colliding orbits) and 54 cameras of
// another state that stay cold, with three impulses shaking the view (renewed as they end). The
// floor: nine PhysicsWorld::RayCast calls along the live orbit's boom on the same level, the rays
// a frame of nine evaluated orbits would cast. Heap allocations inside the timed loop are counted
// and reported per frame ("allocations"): the rig's frame makes none.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_CameraRigBench rig rays
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "../tests/scene/BoxEntity.h"
#include "HeapCount.h"
#include "SameWork.h"
#include "app/Application.h"
#include "gameplay/VirtualCamera.h"
#include "render_data/RenderFlags.h"

namespace {

constexpr float kFrame = 1.0f / 60.0f;
constexpr float kPlayerYaw = -90.0f;   // looking along -Z, the wall behind

struct Level {
    std::unique_ptr<kx::Application> app = std::make_unique<kx::Application>();
    kx::CameraRig& rig = app->camera_rig;
    entt::entity player = entt::null;
    float clock = 0.0f;

    Level() {
        kx::GlRendererActive = false;
        kx::Scene& scene = app->scene;
        kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {40, 0.5f, 40}, kx::BodyMotion::Static);
        kx::test::AddBoxEntity(scene, "Wall", {0, 1.5f, 2.0f}, {8, 1.5f, 0.25f}, kx::BodyMotion::Static);
        player = scene.CreateEntity("Player");
        std::vector<entt::entity> crowd;
        for (int i = 0; i < 16; ++i) {
            kx::Transform t;
            t.position = glm::vec3(static_cast<float>(i % 4) * 2.0f - 3.0f, 0.0f, -6.0f - static_cast<float>(i / 4) * 2.0f);
            crowd.push_back(scene.CreateEntity("Member", t));
        }
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);

        std::vector<glm::vec3> loop;
        for (int i = 0; i < 64; ++i) {
            const float a = 6.2831853f * static_cast<float>(i) / 64.0f;
            loop.emplace_back(10.0f * std::cos(a), 3.0f, 10.0f * std::sin(a));
        }
        kx::VirtualCamera cold;
        cold.state = "driving";
        for (int i = 0; i < 54; ++i) rig.Add(cold);
        for (int i = 0; i < 2; ++i) {
            kx::VirtualCamera framing;
            framing.body = kx::CameraBody::Framing;
            framing.follow = player;
            rig.Add(framing);
            kx::VirtualCamera dolly;
            dolly.body = kx::CameraBody::Dolly;
            dolly.follow = player;
            dolly.path = loop;
            dolly.loop = true;
            rig.Add(dolly);
            kx::VirtualCamera group;
            group.body = kx::CameraBody::Group;
            group.aim = kx::CameraAim::Keep;
            group.group = crowd;
            rig.Add(group);
            kx::VirtualCamera orbit;
            orbit.follow = player;
            orbit.priority = 5;
            rig.Add(orbit);
        }
        kx::VirtualCamera live;
        live.follow = player;
        live.priority = 100;
        live.noise = 0.5f;
        rig.Add(live);
        // The standbys turn warm by being live once each; then the orbit of priority 100 is.
        for (kx::VirtualCamera& c : rig.entries)
            if (c.state.empty() && c.priority != 100) {
                c.Evaluate(scene, &app->physics, app->camera, kFrame, rig.aspect, kPlayerYaw, 0.0f);
            }
        for (int i = 0; i < 120; ++i) Frame();
    }

    // One frame of the player walking forward (away from the wall) and back.
    void Frame() {
        clock += kFrame;
        kx::Transform& t = app->scene.registry.get<kx::Transform>(player);
        t.position.z = -1.0f - std::sin(clock);
        app->scene.SetWorldMatrix(player, glm::translate(glm::mat4(1.0f), t.position));
        while (rig.impulses.size() < 3) {
            kx::CameraImpulse kick;
            kick.duration = 0.4f + 0.1f * static_cast<float>(rig.impulses.size());
            rig.impulses.push_back(kick);
        }
        rig.Update(app->scene, &app->physics, app->camera, kFrame, 16.0f / 9.0f, false, kPlayerYaw, 5.0f, 1.0f);
    }
};

Level& TheLevel() {
    static Level* level = new Level();   // kept to the end of the process
    return *level;
}

void RigFrame(benchmark::State& state) {
    Level& level = TheLevel();
    // The impulses a frame renews are the scene's doing, not the rig's: room for them is made
    // before counting.
    level.rig.impulses.reserve(8);
    const long before = gHeapAllocations;
    for (auto _ : state) level.Frame();
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(gHeapAllocations - before), benchmark::Counter::kAvgIterations);
    state.counters["live"] = level.rig.live_id;
    // The floor casts a ray for each camera the frame evaluates: the live one and the warm standbys.
    long long evaluated = 0;
    for (const kx::VirtualCamera& c : level.rig.entries) evaluated += c.warm || c.id == level.rig.live_id ? 1 : 0;
    bench::SameWork(state, "CameraRigFrame", evaluated);
}
BENCHMARK(RigFrame)->Name("CameraRigFrame/rig");

void NineRays(benchmark::State& state) {
    Level& level = TheLevel();
    const kx::Application& a = *level.app;
    const kx::VirtualCamera& live = level.rig.entries.back();
    const glm::vec3 pivot = glm::vec3(0.0f, live.pivot_height, -1.0f);
    const float yaw = glm::radians(kPlayerYaw);
    const glm::vec3 boom = live.shoulder * glm::vec3(-std::sin(yaw), 0.0f, std::cos(yaw)) -
                           live.distance * kx::AnglesToDirection(5.0f, kPlayerYaw);
    const glm::vec3 u = glm::normalize(boom);
    const float length = glm::length(boom) + live.collision_radius;
    const long before = gHeapAllocations;
    constexpr int kRays = 9;   // one for each camera of the rig's frame
    for (auto _ : state)
        for (int i = 0; i < kRays; ++i) benchmark::DoNotOptimize(a.physics.RayCast(pivot, u, length, level.player));
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(gHeapAllocations - before), benchmark::Counter::kAvgIterations);
    bench::SameWork(state, "CameraRigFrame", kRays);
}
BENCHMARK(NineRays)->Name("CameraRigFrame/rays");

} // namespace
