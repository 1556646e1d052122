// Script values through the binding layer against a hand-written binding doing the same work:
// `e.position` read and written, `e:distance_to(o)` and `a + b`. Both run from the same Lua
// loop in the level's state; the engine work behind them (the world matrix, the host's move)
// is the same call. The peer is what one writes by hand: a userdata with a plain metatable, an
// __index function that picks the key by name and finds methods in a table, luaL_checkudata
// on every operand.
//
// Counters: items are calls; lua_allocs and heap_allocs are the Lua allocator's and operator
// new's allocations per call (the pushed vec3 is the one expected). Ratios, binding over peer:
//   bench/ratios.py build/bench/bench_ScriptValuesBench binding peer
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "HeapCount.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

constexpr int kCallsPerRun = 1000;
constexpr const char* kPeerEntity = "PeerEntity";
constexpr const char* kPeerVec3 = "PeerVec3";

// ---- the Lua allocator, counted

struct CountingAllocator {
    lua_Alloc inner = nullptr;
    void* inner_data = nullptr;
    long allocations = 0;
};

void* CountedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* counter = static_cast<CountingAllocator*>(ud);
    if (nsize > 0 && (!ptr || nsize > osize)) ++counter->allocations;
    return counter->inner(counter->inner_data, ptr, osize, nsize);
}

// ---- the hand-written peer

kx::ScriptSystem::Impl* gHost = nullptr;

entt::entity PeerCheck(lua_State* L, int index) {
    uint32_t handle = 0;
    std::memcpy(&handle, luaL_checkudata(L, index, kPeerEntity), sizeof(handle));
    return entt::entity{handle};
}

void PeerPushVec3(lua_State* L, const glm::vec3& v) {
    std::memcpy(lua_newuserdatauv(L, sizeof(glm::vec3), 0), &v, sizeof(glm::vec3));
    luaL_setmetatable(L, kx::kVec3Type);
}

int PeerDistanceTo(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const entt::entity other = PeerCheck(L, 2);
    const kx::Scene& scene = *gHost->scene();
    lua_pushnumber(L, glm::length(kx::EntityScriptPosition(scene, other) - kx::EntityScriptPosition(scene, self)));
    return 1;
}

int PeerIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "position") == 0) {
        PeerPushVec3(L, kx::EntityScriptPosition(*gHost->scene(), self));
        return 1;
    }
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    return 1;
}

int PeerNewIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "position") != 0) return luaL_error(L, "no such property");
    const auto* v = static_cast<const glm::vec3*>(luaL_checkudata(L, 3, kx::kVec3Type));
    gHost->SetEntityPosition(self, *v);
    return 0;
}

int PeerVec3Add(lua_State* L) {
    const auto* a = static_cast<const glm::vec3*>(luaL_checkudata(L, 1, kPeerVec3));
    const auto* b = static_cast<const glm::vec3*>(luaL_checkudata(L, 2, kPeerVec3));
    const glm::vec3 sum = *a + *b;
    std::memcpy(lua_newuserdatauv(L, sizeof(glm::vec3), 0), &sum, sizeof(glm::vec3));
    luaL_setmetatable(L, kPeerVec3);
    return 1;
}

void RegisterPeer(lua_State* L) {
    luaL_newmetatable(L, kPeerEntity);
    lua_newtable(L);
    lua_pushcfunction(L, &PeerDistanceTo);
    lua_setfield(L, -2, "distance_to");
    lua_pushcclosure(L, &PeerIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &PeerNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
    luaL_newmetatable(L, kPeerVec3);
    lua_pushcfunction(L, &PeerVec3Add);
    lua_setfield(L, -2, "__add");
    lua_pop(L, 1);
}

void PushPeerEntity(lua_State* L, entt::entity e) {
    const uint32_t handle = entt::to_integral(e);
    std::memcpy(lua_newuserdatauv(L, sizeof(handle), 0), &handle, sizeof(handle));
    luaL_setmetatable(L, kPeerEntity);
}

void PushPeerVec3(lua_State* L, const glm::vec3& v) {
    std::memcpy(lua_newuserdatauv(L, sizeof(glm::vec3), 0), &v, sizeof(glm::vec3));
    luaL_setmetatable(L, kPeerVec3);
}

// ---- the level and the loops

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    CountingAllocator counter;
    entt::entity mover = entt::null;
    entt::entity other = entt::null;

    Level() {
        context.scene = &scene;
        context.camera = &camera;
        mover = scene.CreateEntity("Mover");
        other = scene.CreateEntity("Other");
        scene.registry.get<kx::Transform>(other).position = glm::vec3(3.0f, 1.0f, -4.0f);
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        counter.inner = lua_getallocf(L, &counter.inner_data);
        lua_setallocf(L, &CountedAlloc, &counter);
        RegisterPeer(L);
        kx::ScriptSystem::Impl::EntityObject(L, mover);
        lua_setglobal(L, "e");
        kx::ScriptSystem::Impl::EntityObject(L, other);
        lua_setglobal(L, "o");
        PushPeerEntity(L, mover);
        lua_setglobal(L, "pe");
        PushPeerEntity(L, other);
        lua_setglobal(L, "po");
    }
    ~Level() {
        lua_setallocf(gHost->L(), counter.inner, counter.inner_data);
        gHost = nullptr;
    }
};

// Runs `body` (Lua statements over e, o, a, b and the peer's pe, po, pa, pb) kCallsPerRun times
// per iteration; then, from the mover back at the origin, `body` once more and `result` is the
// pair's check.
void RunLoop(benchmark::State& state, const char* pair, const char* body, const char* result) {
    Level level;
    lua_State* L = gHost->L();
    PushPeerVec3(L, glm::vec3(1.0f, 2.0f, 3.0f));
    lua_setglobal(L, "pa");
    PushPeerVec3(L, glm::vec3(4.0f, 5.0f, 6.0f));
    lua_setglobal(L, "pb");
    const char* prelude = "local e, o, pe, po, pa, pb = e, o, pe, po, pa, pb local a, b = vec3(1, 2, 3), vec3(4, 5, 6)";
    const int loop = bench::CompileLuaLoop(state, L, prelude, body, kCallsPerRun);
    if (loop == LUA_NOREF) return;
    const long lua_before = level.counter.allocations;
    const long heap_before = gHeapAllocations.load();
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
    const double calls = static_cast<double>(state.iterations()) * kCallsPerRun;
    state.counters["lua_allocs"] = static_cast<double>(level.counter.allocations - lua_before) / calls;
    state.counters["heap_allocs"] = static_cast<double>(gHeapAllocations.load() - heap_before) / calls;
    level.scene.registry.get<kx::Transform>(level.mover).position = glm::vec3(0.0f);
    bench::SameWork(state, pair, bench::LuaResult(L, prelude, body, result));
}

void BM_PositionRead_Binding(benchmark::State& state) { RunLoop(state, "PositionRead", "local p = e.position", "p"); }
void BM_PositionRead_Peer(benchmark::State& state) { RunLoop(state, "PositionRead", "local p = pe.position", "p"); }
void BM_PositionWrite_Binding(benchmark::State& state) { RunLoop(state, "PositionWrite", "e.position = a", "e.position"); }
void BM_PositionWrite_Peer(benchmark::State& state) { RunLoop(state, "PositionWrite", "pe.position = a", "pe.position"); }
void BM_DistanceTo_Binding(benchmark::State& state) { RunLoop(state, "DistanceTo", "local d = e:distance_to(o)", "d"); }
void BM_DistanceTo_Peer(benchmark::State& state) { RunLoop(state, "DistanceTo", "local d = pe:distance_to(po)", "d"); }
void BM_Vec3Add_Binding(benchmark::State& state) { RunLoop(state, "Vec3Add", "local c = a + b", "c"); }
void BM_Vec3Add_Peer(benchmark::State& state) { RunLoop(state, "Vec3Add", "local c = pa + pb", "c"); }

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_PositionRead_Binding)->Name("PositionRead/binding");
BENCHMARK(BM_PositionRead_Peer)->Name("PositionRead/peer");
BENCHMARK(BM_PositionWrite_Binding)->Name("PositionWrite/binding");
BENCHMARK(BM_PositionWrite_Peer)->Name("PositionWrite/peer");
BENCHMARK(BM_DistanceTo_Binding)->Name("DistanceTo/binding");
BENCHMARK(BM_DistanceTo_Peer)->Name("DistanceTo/peer");
BENCHMARK(BM_Vec3Add_Binding)->Name("Vec3Add/binding");
BENCHMARK(BM_Vec3Add_Peer)->Name("Vec3Add/peer");

} // namespace
