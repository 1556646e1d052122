// The benchmark tool's own costs.
// `Summarize/engine` summarises 1,000,000 frame samples; `Summarize/peer` is std::sort of the same
// frame times alone, the floor of any percentile (each takes its own copy of the times, and both
// must agree on the median). `ScriptZones/engine` and `ScriptZonesOff/engine` are a Lua loop
// of profiler.begin('zone') and profiler.finish() with the CPU profiler on and off; their peer is
// the same loop calling two empty C functions of the same arguments.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BenchmarkToolBench engine peer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "base/Profiler.h"
#include "devtools/bench/BenchReport.h"
#include "devtools/bench/BenchStages.h"
#include "script/GameContext.h"
#include "script/SubsystemBindings.h"
#include "SameWork.h"

namespace {

constexpr size_t kSamples = 1000000;
constexpr int kZoneCalls = 100000;

const std::vector<kx::bench::FrameSample>& Samples() {
    static const std::vector<kx::bench::FrameSample> samples = [] {
        std::mt19937 random(42);
        std::uniform_real_distribution<float> ms(5.0f, 40.0f);
        std::vector<kx::bench::FrameSample> s(kSamples);
        for (auto& f : s) f = {ms(random), ms(random), ms(random), ms(random), ms(random), ms(random)};
        return s;
    }();
    return samples;
}

const std::vector<float>& FrameTimes() {
    static const std::vector<float> frames = [] {
        std::vector<float> f;
        f.reserve(kSamples);
        for (const auto& s : Samples()) f.push_back(s.frame);
        return f;
    }();
    return frames;
}

float PeerMedian() {
    std::vector<float> frames = FrameTimes();
    std::sort(frames.begin(), frames.end());
    return frames[frames.size() / 2];
}

void Summarize_engine(benchmark::State& state) {
    const kx::bench::Stage stage = kx::bench::Stages()[0];
    float median = 0.0f;
    for (auto _ : state) {
        const kx::bench::StageResult result = kx::bench::Summarize(stage, Samples());
        median = result.p50_ms;
        benchmark::DoNotOptimize(&result);
    }
    if (median != PeerMedian()) throw std::runtime_error("the engine's median differs from the peer's");
}
BENCHMARK(Summarize_engine)->Name("Summarize/engine")->Unit(benchmark::kMillisecond);

void Summarize_peer(benchmark::State& state) {
    float median = 0.0f;
    for (auto _ : state) {
        std::vector<float> frames;
        frames.reserve(kSamples);
        for (const auto& s : Samples()) frames.push_back(s.frame);
        std::sort(frames.begin(), frames.end());
        median = frames[frames.size() / 2];
        benchmark::DoNotOptimize(frames.data());
    }
    if (median != PeerMedian()) throw std::runtime_error("the peer's median is wrong");
}
BENCHMARK(Summarize_peer)->Name("Summarize/peer")->Unit(benchmark::kMillisecond);

const char* const kLoop = "local p = ... for i = 1, %d do p.begin('zone') p.finish() end";

// Runs the loop over the table on the stack top once per iteration.
void RunZoneLoop(benchmark::State& state, lua_State* L) {
    char code[128];
    std::snprintf(code, sizeof code, kLoop, kZoneCalls);
    if (luaL_loadstring(L, code) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    const int chunk = lua_gettop(L);
    for (auto _ : state) {
        lua_pushvalue(L, chunk);
        lua_pushvalue(L, chunk - 1);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    }
    state.SetItemsProcessed(state.iterations() * kZoneCalls);
}

void ScriptZones_engine(benchmark::State& state, bool on) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    kx::GameContext context;
    kx::BindProfiler(L, context);
    lua_getglobal(L, "profiler");
    // A fresh zone table, then the switch the run measures.
    kx::CpuProfiler::SetEnabled(false);
    kx::CpuProfiler::SetEnabled(true);
    kx::CpuProfiler::SetEnabled(on);
    RunZoneLoop(state, L);
    kx::CpuProfiler::EndFrame();
    const std::vector<kx::ZoneStat> zones = kx::CpuProfiler::TopZones(0);
    const auto zone = std::find_if(zones.begin(), zones.end(), [](const kx::ZoneStat& z) {
        return z.name && std::string(z.name) == "zone" && z.calls > 0;
    });
    if ((zone != zones.end()) != on) throw std::runtime_error("the zone was timed while the profiler was off, or not while on");
    if (on) bench::SameWork(state, "ScriptZones/calls", static_cast<long long>(zone->calls / state.iterations()));
    if (kx::CpuProfiler::OpenZones() != 0) throw std::runtime_error("zones left open");
    kx::CpuProfiler::SetEnabled(false);
    lua_close(L);
}
void ScriptZones_engine_on(benchmark::State& state) { ScriptZones_engine(state, true); }
void ScriptZones_engine_off(benchmark::State& state) { ScriptZones_engine(state, false); }
BENCHMARK(ScriptZones_engine_on)->Name("ScriptZones/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(ScriptZones_engine_off)->Name("ScriptZonesOff/engine")->Unit(benchmark::kMicrosecond);

long long emptyBegins = 0;
int EmptyBegin(lua_State* L) {
    luaL_checkstring(L, 1);
    ++emptyBegins;
    return 0;
}
int EmptyFinish(lua_State*) { return 0; }

void ScriptZones_peer(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    lua_pushcfunction(L, EmptyBegin);
    lua_setfield(L, -2, "begin");
    lua_pushcfunction(L, EmptyFinish);
    lua_setfield(L, -2, "finish");
    emptyBegins = 0;
    RunZoneLoop(state, L);
    lua_close(L);
    bench::SameWork(state, "ScriptZones/calls", emptyBegins / static_cast<long long>(state.iterations()));
}
BENCHMARK(ScriptZones_peer)->Name("ScriptZones/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(ScriptZones_peer)->Name("ScriptZonesOff/peer")->Unit(benchmark::kMicrosecond);

} // namespace
