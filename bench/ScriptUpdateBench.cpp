// The script host's per-frame update over many scripted objects with an empty on_update,
// against calling the same Lua functions with plain lua_pcall (the same arguments: a new Entity
// value and the frame time). The update adds the host's checks, the message handler and the
// profiler test per instance.
//
//   bench/ratios.py build/bench/bench_ScriptUpdateBench quillmoor bare
#include <benchmark/benchmark.h>

#include <vector>

#include "script/GameContext.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "scene/components/World.h"

namespace {

constexpr int kInstances = 1000;
constexpr float kFrame = 1.0f / 60.0f;

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    Level() {
        context.scene = &scene;
        context.camera = &camera;
        for (int i = 0; i < kInstances; ++i) {
            const entt::entity e = scene.CreateEntity("Prop");
            scene.registry.emplace<kx::Script>(e, kx::Script{"prop.lua", "function on_update(self, dt) end", ""});
        }
        scripts.Start(context);
    }
};

void BM_ScriptUpdate(benchmark::State& state) {
    Level level;
    for (auto _ : state) level.scripts.Update(kFrame);
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_ScriptUpdate)->Name("ScriptUpdate/quillmoor")->Unit(benchmark::kMicrosecond);

void BM_PlainPcalls(benchmark::State& state) {
    Level level;
    kx::ScriptSystem::Impl& impl = *level.scripts.impl();
    lua_State* L = impl.L();
    std::vector<int> functions;
    std::vector<uint32_t> handles;
    for (const kx::ScriptInstance& instance : impl.instances) {
        if (instance.on_update.Empty()) continue;
        functions.push_back(instance.on_update.function.id());
        handles.push_back(entt::to_integral(instance.entity));
    }
    luaL_getmetatable(L, kx::kEntityType);
    const int metatable = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        for (size_t i = 0; i < functions.size(); ++i) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, functions[i]);
            *static_cast<uint32_t*>(lua_newuserdatauv(L, sizeof(uint32_t), 0)) = handles[i];
            lua_rawgeti(L, LUA_REGISTRYINDEX, metatable);
            lua_setmetatable(L, -2);
            lua_pushnumber(L, kFrame);
            if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);
        }
    }
    luaL_unref(L, LUA_REGISTRYINDEX, metatable);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(functions.size()));
}
BENCHMARK(BM_PlainPcalls)->Name("ScriptUpdate/bare")->Unit(benchmark::kMicrosecond);

} // namespace
