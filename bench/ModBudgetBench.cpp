// The same Lua work (loops, tables, strings) called as a mod's, under its instruction and memory
// budgets, and as the game's, without them. Both scripts take what they use into locals first, so
// the pair differs in the budgets alone, not in how the sandbox looks globals up. Each work comes
// in two sizes: "frame", about a millisecond a call (a callback's work in a frame), and "long",
// ten times that, past the moment the count hook is set and every instruction pays for it.
//   bench/ratios.py build/bench/bench_ModBudgetBench budgeted unbudgeted
#include <benchmark/benchmark.h>

#include <string>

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

const int kRegistered = [] {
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
