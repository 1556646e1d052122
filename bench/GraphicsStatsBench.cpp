// graphics{ssao = true, bloom = false, render_scale = 0.8} and physics_stats() through the
// binding layer against hand-written lua_CFunctions doing the same: the peer of graphics reads
// the three keys with lua_getfield, each only of its own type (the number only when finite), and
// writes the render settings; the peer of physics_stats builds the same fifteen-key table from
// the physics world's statistics. The options table is made by the calling Lua code in both
// (GraphicsOneTable passes one table made before the loop).
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_GraphicsStatsBench binding peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "physics/PhysicsWorld.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

constexpr int kCallsPerRun = 1000;

kx::GameContext* gContext = nullptr;

// ---- the hand-written peers

int PeerGraphics(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    kx::RenderSettings& s = *gContext->renderer;
    if (lua_getfield(L, 1, "ssao") == LUA_TBOOLEAN) s.ssao = lua_toboolean(L, -1) != 0;
    if (lua_getfield(L, 1, "bloom") == LUA_TBOOLEAN) s.bloom = lua_toboolean(L, -1) != 0;
    if (lua_getfield(L, 1, "render_scale") == LUA_TNUMBER) {
        const double scale = lua_tonumber(L, -1);
        if (std::isfinite(scale)) s.render_scale = static_cast<float>(scale);
    }
    lua_pop(L, 3);
    return 0;
}

int PeerPhysicsStats(lua_State* L) {
    const kx::PhysicsStats& s = gContext->physics->stats;
    lua_createtable(L, 0, 15);
    const std::pair<const char*, double> numbers[] = {
        {"step_ms", s.step_ms}, {"cloth_ms", s.cloth_ms}, {"hair_ms", s.hair_ms}, {"hair_write_ms", s.hair_write_ms}};
    for (const auto& [key, value] : numbers) {
        lua_pushnumber(L, value);
        lua_setfield(L, -2, key);
    }
    const std::pair<const char*, int32_t> integers[] = {
        {"cloths", s.cloths},           {"cloth_full", s.cloth_full},     {"cloth_reduced", s.cloth_reduced},
        {"cloth_frozen", s.cloth_frozen}, {"hairs", s.hairs},             {"hair_full", s.hair_full},
        {"hair_reduced", s.hair_reduced}, {"hair_frozen", s.hair_frozen}, {"hair_hidden", s.hair_hidden},
        {"hair_strands", s.hair_strands}, {"hair_points", s.hair_points}};
    for (const auto& [key, value] : integers) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, key);
    }
    return 1;
}

// ---- the host and the loops

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::Renderer renderer;
    kx::PhysicsWorld physics;
    kx::GameContext context;
    kx::ScriptSystem scripts;

    Level() {
        context.scene = &scene;
        context.camera = &camera;
        context.renderer = &renderer;
        context.physics = &physics;
        physics.stats.step_ms = 0.42f;
        scripts.Start(context);
        gContext = &context;
        lua_State* L = scripts.impl()->L();
        lua_register(L, "peer_graphics", &PeerGraphics);
        lua_register(L, "peer_physics_stats", &PeerPhysicsStats);
    }
    ~Level() { gContext = nullptr; }
};

const char* const kPrelude =
    "local graphics, peer_graphics, physics_stats, peer_physics_stats = graphics, peer_graphics, physics_stats, "
    "peer_physics_stats local options = {ssao = true, bloom = false, render_scale = 0.8}";

// A stats table's keys and values, sorted, as a digest and a length (LuaResult's text is short).
const char* const kTableDigest =
    "(function(t) local items = {} for k, v in pairs(t) do items[#items + 1] = k .. '=' .. tostring(v) end "
    "table.sort(items) local s, h = table.concat(items, ','), 0 "
    "for i = 1, #s do h = (h * 31 + s:byte(i)) % 4294967296 end return h .. ' ' .. #s end)(t)";

// Runs `body` kCallsPerRun times an iteration, then checks what it did: the settings it leaves
// (`renders`), or the table it makes.
void RunLoop(benchmark::State& state, const char* pair, const char* body, bool renders) {
    Level level;
    lua_State* L = level.scripts.impl()->L();
    const int loop = bench::CompileLuaLoop(state, L, kPrelude, body, kCallsPerRun);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
    if (renders) {
        const kx::RenderSettings& s = level.renderer;
        if (s.render_scale != 0.8f) state.SkipWithError("the settings weren't written");
        bench::SameWork(state, pair, std::string("ssao ") + (s.ssao ? "on" : "off") + ", bloom " + (s.bloom ? "on" : "off") +
                                         ", scale " + std::to_string(s.render_scale));
    } else {
        const std::string table = bench::LuaResult(L, kPrelude, body, kTableDigest);
        bench::SameWork(state, pair, table);
    }
}

void BM_Graphics_Binding(benchmark::State& state) {
    RunLoop(state, "Graphics", "graphics{ssao = true, bloom = false, render_scale = 0.8}", true);
}
void BM_Graphics_Peer(benchmark::State& state) {
    RunLoop(state, "Graphics", "peer_graphics{ssao = true, bloom = false, render_scale = 0.8}", true);
}
// The same options table every call, made once: the calls alone, without the table's making.
void BM_GraphicsOneTable_Binding(benchmark::State& state) { RunLoop(state, "GraphicsOneTable", "graphics(options)", true); }
void BM_GraphicsOneTable_Peer(benchmark::State& state) { RunLoop(state, "GraphicsOneTable", "peer_graphics(options)", true); }
void BM_PhysicsStats_Binding(benchmark::State& state) { RunLoop(state, "PhysicsStats", "local t = physics_stats()", false); }
void BM_PhysicsStats_Peer(benchmark::State& state) { RunLoop(state, "PhysicsStats", "local t = peer_physics_stats()", false); }

} // namespace

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_Graphics_Binding)->Name("Graphics/binding");
BENCHMARK(BM_Graphics_Peer)->Name("Graphics/peer");
BENCHMARK(BM_PhysicsStats_Binding)->Name("PhysicsStats/binding");
BENCHMARK(BM_PhysicsStats_Peer)->Name("PhysicsStats/peer");
BENCHMARK(BM_GraphicsOneTable_Binding)->Name("GraphicsOneTable/binding");
BENCHMARK(BM_GraphicsOneTable_Peer)->Name("GraphicsOneTable/peer");
