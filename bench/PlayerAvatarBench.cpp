// The player avatar's work of one frame against its floor, the one ray its camera placement
// casts. The frame: TakeInput with the forward action held and the view turning a little, the
// body's motion on the rigged default body (the locomotion pick among it) and the third-person
// camera with its wall ray, on a level of a floor, a pillar and a wall behind the player. The peer: one PhysicsWorld::RayCast
// on the same level, the camera ray's length. Heap allocations inside the timed loop are counted
// and reported per frame ("allocations"): the avatar's frame makes none.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_PlayerAvatarBench avatar raycast
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "../tests/scene/BoxEntity.h"
#include "HeapCount.h"
#include "SameWork.h"
#include "base/AppOptions.h"
#include "app/Application.h"
#include "render_data/RenderFlags.h"

namespace {

constexpr float kFrame = 1.0f / 60.0f;

// The level with the player standing on it in its default body, walking, in third person.
struct Level {
    std::unique_ptr<kx::Application> app = std::make_unique<kx::Application>();

    Level() {
        kx::GlRendererActive = false;
        kx::AssetsFolder = std::string(KX_SOURCE_DIR) + "/assets";
        kx::DefaultBody = "default_guy.glb";
        kx::Scene& scene = app->scene;
        kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {30, 0.5f, 30}, kx::BodyMotion::Static);
        kx::test::AddBoxEntity(scene, "Pillar", {0, 1.5f, -14}, {0.5f, 1.5f, 0.5f}, kx::BodyMotion::Static);
        kx::test::AddBoxEntity(scene, "Wall", {0, 1.5f, 2.5f}, {5, 1.5f, 0.25f}, kx::BodyMotion::Static);
        scene.environment.player = true;
        app->context.player_entity = scene.CreateEntity("Player", kx::Transform{});
        app->player_play.SpawnPlayerAvatar();
        app->player_play.player_body.level_avatar = app->player_play.player_body.avatar;
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);
        app->physics.CreatePlayer(glm::vec3(0.0f), app->context.player_entity);
        app->player.eye_height = app->player_play.player_body.eye_height;
        app->player.third_person = true;
        app->input.vr_actions[kx::kActionForward] = true;
        app->input.look_offset = glm::vec2(0.01f, 0.0f);   // the view turns a little every frame
        app->input.Update(nullptr, kFrame);
        // Walking: the character under way and the walk clip playing.
        for (int i = 0; i < 60; ++i) Frame(true);
    }

    // One frame of the avatar's work; with `step` the physics step between input and motion.
    void Frame(bool step) {
        kx::Application& a = *app;
        kx::MoveIntent intent = a.player.TakeInput(a.input, a.camera, kFrame);
        if (step) a.physics.Step(kFrame, a.scene, intent);
        a.player_play.UpdatePlayerMotion(kFrame);   // the locomotion pick among its work
        a.player.Update(a.camera, a.physics);
    }
};

Level& TheLevel() {
    static Level* level = new Level();   // kept to the end of the process
    return *level;
}

// Both sides end with how far behind the eyes the camera stands: the avatar's camera where it
// put it, the floor's from its ray as the placement reads it (0.2 m short of a hit, at least
// 0.1 m, else the full distance behind the shoulder).
double CameraDistance(const std::optional<kx::RayHit>& hit, float full) {
    return hit ? std::max(0.1f, std::min(full, hit->distance - 0.2f)) : full;
}

void AvatarFrame(benchmark::State& state) {
    Level& level = TheLevel();
    const long before = gHeapAllocations;
    for (auto _ : state) level.Frame(false);
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(gHeapAllocations - before), benchmark::Counter::kAvgIterations);
    const kx::Application& a = *level.app;
    bench::SameWork(state, "PlayerFrame", glm::distance(a.camera.position, a.player.EyePosition(a.physics)), 1e-4);
}
BENCHMARK(AvatarFrame)->Name("PlayerFrame/avatar");

void CameraRay(benchmark::State& state) {
    Level& level = TheLevel();
    const kx::Application& a = *level.app;
    const glm::vec3 eye = a.player.EyePosition(a.physics);
    const glm::vec3 back = glm::normalize(a.player.shoulder * a.camera.Right() -
                                          a.player.third_person_distance * a.camera.Forward());
    const float length = glm::length(glm::vec2(a.player.shoulder, a.player.third_person_distance)) + 0.2f;
    const long before = gHeapAllocations;
    for (auto _ : state) benchmark::DoNotOptimize(a.physics.RayCast(eye, back, length, entt::null));
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(gHeapAllocations - before), benchmark::Counter::kAvgIterations);
    bench::SameWork(state, "PlayerFrame", CameraDistance(a.physics.RayCast(eye, back, length, entt::null), length - 0.2f), 1e-4);
}
BENCHMARK(CameraRay)->Name("PlayerFrame/raycast");

} // namespace
