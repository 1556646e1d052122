// The abilities' frame: 1,000 objects, each holding three lasting effects on its attributes,
// abilities._tick once a frame, against a bare Lua loop doing the same attribute arithmetic on
// plain tables: each frame it counts down the three effects of every object and recomputes the
// object's current values from its bases and the effects' modifiers, (base + add) x multiply,
// without making a table.
//
//   bench/ratios.py build/bench/bench_AbilitiesBench quillmoor peer
#include <benchmark/benchmark.h>

#include <string>

#include "LuaLoop.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/SubsystemBindings.h"

namespace {

constexpr int kObjects = 1000;
constexpr int kFramesTimed = 60;  // one benchmark iteration
constexpr float kFrame = 1.0f / 60.0f;

// Three effects that last long past the run, on three attributes of every object.
constexpr const char* kSetup = R"lua(
abilities.effect('Haste', {duration = 1e6, modifiers = {{'speed', 'multiply', 1.5}}})
abilities.effect('Ward', {duration = 1e6, modifiers = {{'armor', 'add', 5}}})
abilities.effect('Vigour', {duration = 1e6, modifiers = {{'max_health', 'add', 20}}})
for i = 1, #objects do
  local o = objects[i]
  o:abilities{attributes = {speed = 4, armor = 1}}
  o:apply_effect('Haste') o:apply_effect('Ward') o:apply_effect('Vigour')
end
)lua";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    std::string error;

    Level() {
        context.scene = &scene;
        context.camera = &camera;
        scripts.Start(context);
        lua_State* L = scripts.impl()->L();
        lua_createtable(L, kObjects, 0);
        for (int i = 1; i <= kObjects; ++i) {
            kx::ScriptSystem::Impl::EntityObject(L, scene.CreateEntity("o" + std::to_string(i), kx::Transform{}));
            lua_rawseti(L, -2, i);
        }
        lua_setglobal(L, "objects");
        if (luaL_dostring(L, kSetup) != LUA_OK) error = lua_tostring(L, -1);
    }
    lua_State* L() { return scripts.impl()->L(); }
};

void BM_Tick_Quillmoor(benchmark::State& state) {
    Level level;
    if (!level.error.empty()) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kFramesTimed; ++i) kx::TickAbilities(level.L(), kFrame);
    state.SetItemsProcessed(state.iterations() * kFramesTimed);
}

// The same objects as plain tables: three effects {remaining, attribute, op, value} and the
// attributes {base, cur}.
constexpr const char* kPeerPrelude = R"lua(
local objects, dt = {}, 1 / 60
for i = 1, 1000 do
  objects[i] = {attrs = {speed = {base = 4, cur = 4}, armor = {base = 1, cur = 1},
                         max_health = {base = 100, cur = 100}},
                effects = {{remaining = 1e6, attr = 'speed', op = 'multiply', value = 1.5},
                           {remaining = 1e6, attr = 'armor', op = 'add', value = 5},
                           {remaining = 1e6, attr = 'max_health', op = 'add', value = 20}}}
end
)lua";

constexpr const char* kPeerFrame = R"lua(
for i = 1, #objects do
  local o = objects[i]
  local attrs, effects = o.attrs, o.effects
  for _, a in pairs(attrs) do a.add, a.mul = 0, 1 end
  for j = #effects, 1, -1 do
    local e = effects[j]
    e.remaining = e.remaining - dt
    if e.remaining <= 0 then
      table.remove(effects, j)
    else
      local a = attrs[e.attr]
      if e.op == 'add' then a.add = a.add + e.value else a.mul = a.mul * e.value end
    end
  end
  for _, a in pairs(attrs) do a.cur = (a.base + a.add) * a.mul end
end
)lua";

void BM_Tick_Peer(benchmark::State& state) {
    Level level;
    if (!level.error.empty()) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    const int loop = bench::CompileLuaLoop(state, level.L(), kPeerPrelude, kPeerFrame, kFramesTimed);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, level.L(), loop, kFramesTimed);
}

} // namespace

BENCHMARK(BM_Tick_Quillmoor)->Name("BM_Tick/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick_Peer)->Name("BM_Tick/peer")->Unit(benchmark::kMicrosecond);
