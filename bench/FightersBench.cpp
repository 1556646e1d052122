// The combat AI's frame: 100 fighters in two teams on a walled level with cover, combat._tick
// once a frame, against a bare Lua loop making the same number of sight tests (perception.sees
// across the walled floor, in range, so each casts its clear-line ray) and cover.find calls as the fighters made in their frames.
//
//   bench/ratios.py build/bench/bench_FightersBench quillmoor peer
#include <benchmark/benchmark.h>

#include <string>

#include "LuaLoop.h"
#include "StaticBox.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/SubsystemBindings.h"

namespace {

constexpr int kFighters = 100;
constexpr int kWarmUpFrames = 240;  // into the fight
constexpr int kFramesTimed = 60;    // one benchmark iteration
constexpr float kFrame = 1.0f / 60.0f;

using benchlevel::Box;

// A 60 m floor with a 6 x 6 grid of low walls, cover points behind both faces of every wall, and
// two teams of fifty fighters 24 m apart across it, fighting from the start.
constexpr const char* kSetup = R"lua(
for i = 0, 5 do
  for j = 0, 5 do
    local x, y = 5 + i * 10, -(5 + j * 10)
    cover.add{position = vec3(x, y - 0.6, 0), dir = vec3(0, 1, 0), height = 'low'}
    cover.add{position = vec3(x, y + 0.6, 0), dir = vec3(0, -1, 0), height = 'low'}
  end
end
for i = 1, 100 do
  local team = i <= 50 and 'red' or 'blue'
  local e = _G['f' .. i]
  e.rotation = vec3(0, 0, i <= 50 and 180 or 0)  -- facing the other team
  combat.attach(e, {team = team, squad = team .. ((i - 1) % 10), fight_teams = true, hot = true,
                    targets = function() return {} end, shoot = function() end, sight = {light = false}})
end
)lua";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::PhysicsWorld physics;
    kx::Navigation nav;
    kx::GameContext context;
    kx::ScriptSystem scripts;

    Level() {
        kx::GlRendererActive = false;
        scene.environment.ambient = 1.0f;  // lit: the fighters see across the floor
        Box(scene, "Floor", {30, -0.1f, 30}, {30, 0.1f, 30});
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) Box(scene, "Wall", {5.0f + i * 10, 0.5f, 5.0f + j * 10}, {2.0f, 0.5f, 0.15f});
        for (int i = 1; i <= kFighters; ++i) {
            kx::Transform t;
            const bool red = i <= 50;
            t.position = glm::vec3(1.0f + float((i - 1) % 50) * 1.2f, 0.0f, red ? 18.0f : 42.0f);
            scene.CreateEntity("f" + std::to_string(i), t);
        }
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        nav.Build(scene);
        context.scene = &scene;
        context.camera = &camera;
        context.physics = &physics;
        context.navigation = &nav;
        scripts.Start(context);
        lua_State* L = scripts.impl()->L();
        auto view = scene.registry.view<kx::Transform>();
        for (entt::entity e : view) {
            const std::string name = scene.NameOf(e);
            if (name.size() < 2 || name[0] != 'f') continue;
            kx::ScriptSystem::Impl::EntityObject(L, e);
            lua_setglobal(L, name.c_str());
        }
        if (luaL_dostring(L, kSetup) != LUA_OK) error = lua_tostring(L, -1);
    }
    lua_State* L() { return scripts.impl()->L(); }
    std::string error;
};

void BM_Tick_Quillmoor(benchmark::State& state) {
    Level level;
    if (!level.error.empty()) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    for (int i = 0; i < kWarmUpFrames; ++i) kx::TickCombat(level.L(), kFrame);
    for (auto _ : state)
        for (int i = 0; i < kFramesTimed; ++i) kx::TickCombat(level.L(), kFrame);
    state.SetItemsProcessed(state.iterations() * kFramesTimed);
}

// How many sight rays and cover.find calls 60 frames of the fight make, counted by wrapping the
// globals the script calls through.
constexpr const char* kCount = R"lua(
counts = {rays = 0, finds = 0}
local ray, find = raycast, cover.find
raycast = function(...) counts.rays = counts.rays + 1 return ray(...) end
cover.find = function(...) counts.finds = counts.finds + 1 return find(...) end
)lua";

void BM_Tick_Peer(benchmark::State& state) {
    Level level;
    if (!level.error.empty()) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    lua_State* L = level.L();
    if (luaL_dostring(L, kCount) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        return;
    }
    for (int i = 0; i < kWarmUpFrames; ++i) kx::TickCombat(L, kFrame);
    luaL_dostring(L, "counts.rays, counts.finds = 0, 0");
    for (int i = 0; i < kFramesTimed; ++i) kx::TickCombat(L, kFrame);
    luaL_dostring(L, "return counts.rays, counts.finds");
    const int rays = static_cast<int>(lua_tointeger(L, -2));
    const int finds = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    state.counters["sees"] = rays;
    state.counters["finds"] = finds;
    const std::string prelude =
        "local sees, find = perception.sees, cover.find "
        "local from, to, settings = vec3(10, -3, 1.6), vec3(12, -40, 0), {fov = 360, light = false} "
        "local q = {near = vec3(10, -3, 0), from = vec3(12, -40, 0), owner = 'peer', max_dist = 16, ideal = 12, "
        "count = 6, list = true}";
    const std::string body = "for k = 1, " + std::to_string(rays) + " do sees(from, to, settings) end " +
                             "for k = 1, " + std::to_string(finds) + " do find(q) end";
    const int loop = bench::CompileLuaLoop(state, L, prelude, body, 1);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kFramesTimed);
}

} // namespace

BENCHMARK(BM_Tick_Quillmoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick_Peer)->Unit(benchmark::kMicrosecond);
