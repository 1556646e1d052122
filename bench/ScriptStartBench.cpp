// A level's script start over 10, 1,000 and 100,000 scripted objects, each with its own chunk and
// callbacks: the time per instance should not grow with their count. The scene is made once per
// size; every repetition starts the host on it and stops it (the stop left out of the time).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "scene/components/World.h"

namespace {

constexpr const char* kSource =
    "local hits = 0\n"
    "function on_start(self) hits = 0 end\n"
    "function on_update(self, dt) hits = hits + dt end\n";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    explicit Level(int count) {
        context.scene = &scene;
        context.camera = &camera;
        for (int i = 0; i < count; ++i) {
            const entt::entity e = scene.CreateEntity("Prop " + std::to_string(i));
            scene.registry.emplace<kx::Script>(e, kx::Script{"prop.lua", kSource, ""});
        }
    }
};

void BM_ScriptStart(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto level = std::make_unique<Level>(count);
    for (auto _ : state) {
        level->scripts.Start(level->context);
        state.PauseTiming();
        if (level->scripts.impl()->instances.size() < static_cast<size_t>(count)) state.SkipWithError("not all started");
        level->scripts.Stop();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ScriptStart)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
