// The same Lua work (loops, tables, strings) called as a mod's, under its instruction and memory
// budgets, and as the game's, without them. Both scripts take what they use into locals first, so
// the pair differs in the budgets alone, not in how the sandbox looks globals up. Each work comes
// in two sizes: "frame", about a millisecond a call (a callback's work in a frame), and "long",
// ten times that. BM_Loop29M is one call of a loop of 29 million instructions, just under the
// budget, as a mod's and as the game's:
//   bench/ratios.py build/bench/bench_ModBudgetBench budgeted unbudgeted
// BM_StopPoint shows where an endless tight loop of a mod is stopped: its "instructions" counter,
// in millions, is the budget's 30 (and the one period the hook takes to see it spent).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "script/ModBudget.h"

#include "dist/Mods.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

constexpr const char* kWork = R"lua(
local format, concat, tostring, ipairs = string.format, table.concat, tostring, ipairs
local work = {}
function work.loops(n)
  local s = 0
  for i = 1, 100000 * n do s = s + i % 7 end
  return s
end
function work.tables(n)
  local t = {}
  for i = 1, 3000 * n do t[i] = {x = i, y = i * 2} end
  local s = 0
  for _, v in ipairs(t) do s = s + v.y end
  return s
end
function work.strings(n)
  local parts = {}
  for i = 1, 600 * n do parts[#parts + 1] = format("%d:%s", i, tostring(i * 3)) end
  local text = concat(parts, ",")
  local n = 0
  for _ in text:gmatch("%d+") do n = n + 1 end
  return n + #text:gsub(",", ";")
end
-- 29 million instructions: 1 + 2 a round (the addition and the loop's step) + the return.
function work.loop29m()
  local s = 0
  for i = 1, 14499998 do s = s + i end
  return s
end
function on_update() work[which](size) end
)lua";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    kx::ScriptInstance* instance = nullptr;

    Level(const std::string& which, int size, bool budgeted) {
        context.scene = &scene;
        context.camera = &camera;
        scripts.Start(context);
        kx::ScriptSystem::Impl& impl = *scripts.impl();
        const std::string source = "which = '" + which + "'\nsize = " + std::to_string(size) + "\n" + kWork;
        if (impl.StartInstance(entt::null, budgeted ? "m1 (work.lua)" : "work.lua", source, "", budgeted ? "m1" : ""))
            instance = &impl.instances.back();
    }
};

void BM_LuaWork(benchmark::State& state, const char* which, int size, bool budgeted) {
    Level level(which, size, budgeted);
    kx::ScriptSystem::Impl& impl = *level.scripts.impl();
    if (!level.instance) {
        state.SkipWithError("the work script didn't start");
        return;
    }
    for (auto _ : state) {
        impl.CallScript(*level.instance, level.instance->on_update, 0);
        if (level.instance->stopped) {
            state.SkipWithError("the work was stopped");
            return;
        }
    }
}

// The instructions one round of the stop-point loop takes, counted with a hook.
double InstructionsPerRound(lua_State* L) {
    static int64_t counted = 0;
    int64_t at[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::string loop = "local t = {0} for i = 1, " + std::to_string(1000 * (k + 1)) + " do t[1] = i end";
        luaL_loadstring(L, loop.c_str());
        counted = 0;
        lua_sethook(L, [](lua_State*, lua_Debug*) { ++counted; }, LUA_MASKCOUNT, 1);
        lua_pcall(L, 0, 0, 0);
        lua_sethook(L, nullptr, 0, 0);
        at[k] = counted;
    }
    return static_cast<double>(at[1] - at[0]) / 1000;
}

void BM_StopPoint(benchmark::State& state) {
    double millions = 0;
    int stops = 0;
    for (auto _ : state) {
        Level level("loops", 1, true);
        kx::ScriptSystem::Impl& impl = *level.scripts.impl();
        lua_State* L = impl.L();
        const double per_round = InstructionsPerRound(L);
        if (!impl.StartInstance(entt::null, "m1 (stop.lua)",
                                "p = {0}\nfunction on_start() local t = p for i = 1, 1e15 do t[1] = i end end", "", "m1")) {
            state.SkipWithError("the loop didn't start");
            return;
        }
        kx::ScriptInstance& instance = impl.instances.back();
        impl.CallOnStart(instance);
        instance.env.Push(L);
        lua_getfield(L, -1, "p");
        lua_rawgeti(L, -1, 1);
        millions += lua_tonumber(L, -1) * per_round / 1e6;
        lua_pop(L, 3);
        ++stops;
    }
    state.counters["instructions"] = millions / stops;
}
BENCHMARK(BM_StopPoint)->Unit(benchmark::kMillisecond)->Iterations(5);

// A game script calling a function a million times: a mod's (each call from the game is a
// budgeted call of the mod, with its count, heap measure and backstop) against the same function
// made by the game. "rounds" is the work of one call: 0 is an empty call, 50 about 200 Lua
// instructions. All sides sum the same results, checked against the sum worked out here:
//   bench/ratios.py build/bench/bench_ModBudgetBench budgeted unbudgeted --benchmark_filter=GameCalls
// Two floors show what the budgeted call costs above what it can't avoid: "wrapped" is the game's
// function behind a bare C function that calls it (what any call that passes through C costs),
// "counted" the same C function with the count hook set around the call and nothing else (what
// any call run under Lua's count hook costs). Each pair gives how far a step is above its floor:
//   bench/ratios.py ... budgeted counted    the budget's own work
//   bench/ratios.py ... counted wrapped     the count hook's
//   bench/ratios.py ... wrapped unbudgeted  passing through C
// BM_ModCallsFunction is the same loop run by another mod: each call into the first mod's function
// is then a budgeted call made inside another one.
constexpr const char* kCallee = "function(n) local s = 0 for i = 1, n do s = s + i % 7 end return s + 1 end";
constexpr int kCalls = 1'000'000;

// The floors' C functions: upvalue 1 is the game's function, called with the arguments given.
int CallThrough(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}
int CallCounted(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_sethook(L, &kx::CpuBudgetHook, LUA_MASKCOUNT, kx::kBudgetHookPeriod);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    lua_sethook(L, nullptr, 0, 0);
    return lua_gettop(L);
}

// Who makes the function the game calls, and how the game reaches it.
enum class Maker { Mod, Game, Wrapped, Counted };

struct CallLevel {
    kx::Mods mods;
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;

    explicit CallLevel(Maker maker) {
        for (const char* id : {"m1", "m2"}) {
            kx::ModRecord record;
            record.id = id;
            record.active = record.enabled = true;
            mods.records.push_back(record);
        }
        kx::SetActiveMods(&mods);
        context.scene = &scene;
        context.camera = &camera;
        scripts.Start(context);
        kx::ScriptSystem::Impl& impl = *scripts.impl();
        const std::string made = std::string("game.work = ") + kCallee;
        if (maker == Maker::Mod)
            impl.StartInstance(entt::null, "m1 (work.lua)", made, "", "m1");
        else
            impl.StartInstance(entt::null, "work.lua", made, "", "");
        if (maker == Maker::Wrapped) WrapGameWork(impl.L(), &CallThrough);
        if (maker == Maker::Counted) WrapGameWork(impl.L(), &CallCounted);
    }
    // game.work becomes the C function `through` over the game's function.
    static void WrapGameWork(lua_State* L, lua_CFunction through) {
        lua_getglobal(L, "game");
        lua_getfield(L, -1, "work");
        lua_pushcclosure(L, through, 1);
        lua_setfield(L, -2, "work");
        lua_pop(L, 1);
    }
    ~CallLevel() {
        scripts.Stop();
        kx::SetActiveMods(nullptr);
    }
};

void BM_GameCallsFunction(benchmark::State& state, Maker maker) {
    CallLevel level(maker);
    lua_State* L = level.scripts.impl()->L();
    const int rounds = static_cast<int>(state.range(0));
    const std::string loop = "local f, n, s = game.work, " + std::to_string(rounds) + ", 0\n"
                             "for i = 1, " + std::to_string(kCalls) + " do s = s + f(n) end\nreturn s";
    int64_t per_call = 1;
    for (int i = 1; i <= rounds; ++i) per_call += i % 7;
    for (auto _ : state) {
        if (luaL_loadstring(L, loop.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            return;
        }
        const int64_t sum = lua_tointeger(L, -1);
        lua_pop(L, 1);
        if (sum != per_call * kCalls) {
            state.SkipWithError("the calls summed to another figure");
            return;
        }
    }
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                                                                    benchmark::Counter::kInvert);
}

// The same million calls made by another mod's script, all in one budgeted call of that mod (m2):
// into m1's function each call is a budgeted call of m1 inside m2's; into the game's function it
// runs on m2's count. The empty function only: a million of the 200-instruction one would pass
// m2's budget.
void BM_ModCallsFunction(benchmark::State& state, Maker maker) {
    CallLevel level(maker);
    kx::ScriptSystem::Impl& impl = *level.scripts.impl();
    lua_State* L = impl.L();
    const std::string loop = "function on_update() local f, n, s = game.work, 0, 0\n"
                             "for i = 1, " + std::to_string(kCalls) + " do s = s + f(n) end result = s end";
    if (!impl.StartInstance(entt::null, "m2 (loop.lua)", loop, "", "m2")) {
        state.SkipWithError("the loop didn't start");
        return;
    }
    kx::ScriptInstance& instance = impl.instances.back();
    for (auto _ : state) {
        impl.CallScript(instance, instance.on_update, 0);
        instance.env.Push(L);
        lua_getfield(L, -1, "result");
        const int64_t sum = lua_tointeger(L, -1);
        lua_pop(L, 2);
        if (instance.stopped || sum != kCalls) {
            state.SkipWithError(instance.stopped ? "the loop was stopped" : "the calls summed to another figure");
            return;
        }
    }
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                                                                    benchmark::Counter::kInvert);
}

const int kRegistered = [] {
    for (const bool budgeted : {true, false})
        benchmark::RegisterBenchmark(budgeted ? "BM_Loop29M/budgeted" : "BM_Loop29M/unbudgeted",
                                     [budgeted](benchmark::State& s) { BM_LuaWork(s, "loop29m", 1, budgeted); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    const std::pair<const char*, Maker> kMakers[] = {
        {"budgeted", Maker::Mod}, {"unbudgeted", Maker::Game}, {"wrapped", Maker::Wrapped}, {"counted", Maker::Counted}};
    for (const auto& [label, maker] : kMakers)
        benchmark::RegisterBenchmark((std::string("BM_GameCallsFunction/") + label).c_str(),
                                     [maker = maker](benchmark::State& s) { BM_GameCallsFunction(s, maker); })
            ->Arg(0)
            ->Arg(50)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    for (const auto& [label, maker] : {std::pair{"budgeted", Maker::Mod}, std::pair{"unbudgeted", Maker::Game}})
        benchmark::RegisterBenchmark((std::string("BM_ModCallsFunction/") + label).c_str(),
                                     [maker = maker](benchmark::State& s) { BM_ModCallsFunction(s, maker); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    for (const char* which : {"loops", "tables", "strings"})
        for (const int size : {1, 10})
            for (const bool budgeted : {true, false})
                benchmark::RegisterBenchmark((std::string("BM_LuaWork/") + which + (size == 1 ? "/frame" : "/long") +
                                              (budgeted ? "/budgeted" : "/unbudgeted"))
                                                 .c_str(),
                                             [which, size, budgeted](benchmark::State& s) {
                                                 BM_LuaWork(s, which, size, budgeted);
                                             })
                    ->Unit(benchmark::kMicrosecond);
    return 0;
}();

} // namespace
