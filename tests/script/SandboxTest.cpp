// Mods are hostile code: each row is one way a mod's script tries to hang, exhaust or reach past
// the game, and what the engine makes of it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "dist/Mods.h"
#include "gameplay/Crowds.h"
#include "platform/Platform.h"
#include "scene/Components.h"
#include "script/ModBudget.h"
#include "script/ModHoldings.h"
#include "ScriptTestHost.h"

namespace {

using scripttest::Host;

constexpr const char* kCpuText =
    "over its CPU budget (a mod's script may run 30 million Lua instructions a call)";

// A mod manager holding the mods the tests name, with their permissions.
struct ModsOn {
    kx::Mods mods;
    explicit ModsOn(const std::vector<std::pair<std::string, std::vector<std::string>>>& records) {
        for (const auto& [id, permissions] : records) {
            kx::ModRecord r;
            r.id = id;
            r.active = r.enabled = true;
            r.permissions.insert(permissions.begin(), permissions.end());
            mods.records.push_back(r);
        }
        kx::SetActiveMods(&mods);
    }
    ~ModsOn() { kx::SetActiveMods(nullptr); }
};

// Holds the wall-clock backstop off for a case that measures something else: on a busy machine
// a count or memory case can take longer than the backstop's two seconds.
struct BackstopHeldOff {
    BackstopHeldOff() { kx::SetModCallWallClock(std::chrono::seconds(60)); }
    ~BackstopHeldOff() { kx::SetModCallWallClock(kx::kModCallWallClock); }
};

// A script host with two mods. The backstop is held off: the cases that are about it set it back.
struct ModRun {
    BackstopHeldOff held;
    Host host;
    ModsOn mods{{{"m1", {}}, {"m2", {"saves"}}}};

    ModRun() { host.Start(); }

    // Starts the text as an object-less script of the mod and calls its on_start.
    kx::ScriptInstance* Start(const std::string& source, const std::string& mod = "m1",
                              const std::string& name = "m1 (t.lua)") {
        if (!host.impl().StartInstance(entt::null, name, source, "", mod)) return nullptr;
        kx::ScriptInstance& instance = host.impl().instances.back();
        host.impl().CallOnStart(instance);
        return &instance;
    }
    std::string LastError() const {
        return host.context.script_errors.empty() ? "" : host.context.script_errors.back();
    }
};

struct HostileCase {
    const char* name;
    const char* script;       // a mod's script; its on_start runs once
    const char* error;        // a part of the error that stops it; "" when it must keep running
    const char* result = "";  // what its global `result` then holds, through tostring
};

const HostileCase kHostileCases[] = {
    {"endless loop", "function on_start() while true do end end", kCpuText},
    {"endless top-level chunk", "while true do end", kCpuText},
    {"loop that catches its overrun with pcall",
     "function on_start() while true do pcall(function() while true do end end) end end", kCpuText},
    {"overrun caught with xpcall and a handler that loops",
     "function on_start() while true do xpcall(function() while true do end end, function() while true do end end) end end",
     kCpuText},
    {"loop inside a coroutine",
     "function on_start() local co = coroutine.create(function() while true do end end)\n"
     "while true do coroutine.resume(co) end end",
     kCpuText},
    {"loop inside coroutine.wrap",
     "function on_start() while true do pcall(coroutine.wrap(function() while true do end end)) end end", kCpuText},
    {"loop in the game's coroutine the mod resumes",
     "function on_start() while true do coroutine.resume(game_loop) end end", kCpuText},
    {"string.rep with an empty result returns at once",
     "function on_start() result = #string.rep('', 2^62) .. #('').rep('', 2^62, '') end", "", "00"},
    {"string.rep of 8 GB fails at once", "function on_start() result = string.rep('x', 2^33) end",
     "over its memory budget (8192 MB in one call)"},
    {"endless recursion", "function on_start() local function f() return 1 + f() end f() end", "stack overflow"},
    {"table.move over 2^40 elements", "function on_start() table.move({}, 1, 2^40, 2) end", kCpuText},
    {"pattern bomb through string.find",
     "function on_start() string.find(string.rep('a', 60), string.rep('a*', 30) .. 'b') end", kCpuText},
    {"pattern bomb through a string's own method",
     "function on_start() (string.rep('a', 60)):match(string.rep('a-', 30) .. 'b') end", kCpuText},
    {"pattern bomb through gsub", "function on_start() string.gsub(string.rep('a', 60), string.rep('a*', 30) .. 'b', '') end",
     kCpuText},
    {"finalizer that loops", "function on_start() setmetatable({}, {__gc = function() while true do end end}) end",
     "a mod's metatable can't have a __gc finalizer"},
    {"300 MB kept", "keep = {}\nfunction on_start() for i = 1, 300 do keep[i] = string.rep(string.rep('x', 4096), 256) .. i end end",
     "over its memory budget"},
    {"error value whose __tostring loops",
     "function on_start() error(setmetatable({}, {__tostring = function() while true do end end})) end",
     "mod m1: Unknown exception"},
    {"writing into a library table changes the mod's own copy",
     "function on_start() string.upper = function() return 'x' end; string.lower = nil\n"
     "result = string.upper('a') .. tostring(string.lower) end",
     "", "xnil"},
    {"a metatable on the table the game shares", "function on_start() setmetatable(game, {__index = function() end}) end",
     "a mod can't set the metatable of a table it didn't make"},
    {"a metatable on a table inside it", "function on_start() setmetatable(game.inner, {}) end",
     "a mod can't set the metatable of a table it didn't make"},
    {"endless loop over a C function that the count can't see",
     "function on_start() table.concat(setmetatable({}, {__index = rawlen}), '', 1, 1e12) end", kCpuText},
    {"a game function reached through the mod keeps its own reach",
     "function on_start() result = game_reach() end", "", "table"},
    {"what the sandbox leaves out",
     "function on_start() result = tostring(io) .. tostring(os.exit) .. tostring(load) .. tostring(debug) ..\n"
     "tostring(console) .. tostring(net) .. tostring(save) .. tostring(save_slot) .. tostring(user_folder) ..\n"
     "tostring(mods.enable) .. tostring(mods.move) .. tostring(mods.apply) .. tostring(collectgarbage) end",
     "", "nilnilnilnilnilnilnilnilnilnilnilnilnil"},
    {"what it keeps",
     "function on_start() result = type(os.time()) .. MOD .. _G.MOD .. getmetatable(_G) .. type(print) ..\n"
     "type(mods.stopped) end",
     "", "numberm1m1sandboxfunctionfunction"},
    {"metatables of strings and engine values",
     "function on_start() result = tostring(getmetatable('')) .. tostring(getmetatable(player)) ..\n"
     "tostring(getmetatable(string)) end",
     "", "nilnilnil"},
    {"its own globals and a pattern that matches",
     "function on_start() x = 1; result = x .. ('key=value'):match('(%w+)=(%w+)') .. select(2, ('a.b.c'):gsub('%.', '/'))\n"
     "end",
     "", "1key2"},
};

class HostileMod : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileMod, IsStoppedOrBoundedAndTheGameGoesOn) {
    const HostileCase& c = GetParam();
    ModRun run;
    // Only the CPU cases may end by the backstop (the C functions the count can't see).
    if (std::string_view(c.error) == kCpuText) kx::SetModCallWallClock(kx::kModCallWallClock);
    ASSERT_EQ(run.host.Run("game_loop = coroutine.create(function() while true do end end)\n"
                           "function game_reach() return type(console) end\n"
                           "game.inner = {}"),
              "");
    kx::ScriptInstance* instance = run.Start(c.script);
    const std::string error = run.LastError();
    if (*c.error) {
        EXPECT_NE(error.find("m1 (t.lua): mod m1: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (instance) {
            EXPECT_TRUE(instance->stopped);
        }
        EXPECT_EQ(run.host.Eval("mods.stopped()"), instance ? "1" : "0");
    } else {
        EXPECT_EQ(error, "");
        ASSERT_TRUE(instance);
        EXPECT_FALSE(instance->stopped);
        EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "result"), c.result);
    }
    EXPECT_EQ(run.host.Eval("string.upper('a') .. string.lower('B') .. type(io) .. tostring(getmetatable(game)) .."
                            "tostring(getmetatable(game.inner)) .. (getmetatable('').__index == string and 'ok' or 'no')"),
              "Abnilnilnilok");
    // Whatever the mod did, the game's own code runs uncounted afterwards (past 30 million
    // instructions), and the heap never passed the call's ceiling.
    EXPECT_EQ(run.host.Run("for i = 1, 16000000 do end"), "");
    EXPECT_LE(run.host.impl().lua->budget.heap, kx::kModCallMemoryCeiling + (size_t{64} << 20));
}

INSTANTIATE_TEST_SUITE_P(Sandbox, HostileMod, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// The memory budget is the growth a call leaves behind after a full collection; while the call
// runs only the ceiling holds it.
struct MemoryCase {
    const char* name;
    const char* on_update;  // run `calls` times; it sets `finished` when it got to its end
    int calls;
    bool stopped;
    int least_mb, most_mb;  // the figure of the message when stopped
};

const MemoryCase kMemoryCases[] = {
    {"300 MB built and dropped", "for i = 1, 300 do local g = string.rep(string.rep('y', 4096), 256) .. i end", 1, false, 0, 0},
    {"300 MB kept", "for i = 1, 300 do keep[#keep + 1] = string.rep(string.rep('x', 4096), 256) end", 1, true, 290, 400},
    // The formatted string is live when the format returns and garbage when the call ends: what
    // the call holds at once while it runs counts.
    {"300 MB formatted into a local and dropped",
     "local part = string.rep('x', 100 << 20) local s = string.format('%s%s%s', part, part, part)", 1, true, 290, 800},
    {"100 MB kept in each of three calls", "for i = 1, 100 do keep[#keep + 1] = string.rep(string.rep('x', 4096), 256) end", 3,
     false, 0, 0},
    {"1.2 GB kept runs into the ceiling", "for i = 1, 3 do keep[#keep + 1] = string.rep(string.rep('x', 4096), 400 * 256) end", 1, true,
     1024, 1600},
};

class ModMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(ModMemory, IsTheGrowthACallLeavesBehind) {
    const MemoryCase& c = GetParam();
    ModRun run;
    kx::ScriptInstance* instance =
        run.Start(std::string("keep = {}\nfunction on_update() finished = false\n") + c.on_update + "\nfinished = true end");
    ASSERT_TRUE(instance);
    for (int i = 0; i < c.calls; ++i) {
        lua_pushnumber(run.host.L(), 0.016);
        run.host.impl().CallScript(*instance, instance->on_update, 1);
    }
    EXPECT_EQ(instance->stopped, c.stopped) << run.LastError();
    if (!c.stopped) return;
    const std::string error = run.LastError();
    const size_t at = error.find("over its memory budget (");
    ASSERT_NE(at, std::string::npos) << error;
    const int mb = std::stoi(error.substr(at + 24));
    EXPECT_GE(mb, c.least_mb) << error;
    EXPECT_LE(mb, c.most_mb) << error;
    EXPECT_NE(error.find(" MB in one call)"), std::string::npos) << error;
    // Kept memory under the ceiling lets the call finish; the ceiling ends it where it is.
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "finished"), c.most_mb < 1000 ? "true" : "false");
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ModMemory, testing::ValuesIn(kMemoryCases),
                         [](const testing::TestParamInfo<MemoryCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// A call's growth is read from the allocator's count of the heap: it must be the collector's
// own count to the byte, through tables that grow and shrink, strings made and dropped, a
// collection and a mod's call.
TEST(Sandbox, TheHeapCountIsTheCollectorsOwn) {
    ModRun run;
    lua_State* L = run.host.L();
    const kx::ModBudget& budget = run.host.impl().lua->budget;
    const auto collector_bytes = [L] {
        return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB));
    };
    EXPECT_EQ(budget.heap, collector_bytes());
    const char* kSteps[] = {
        "t = {} for i = 1, 100000 do t[i] = {i} end",
        "for i = 1, 50000 do t[i] = nil end s = string.rep('x', 1 << 20)",
        "t, s = nil, nil collectgarbage()",
    };
    for (const char* step : kSteps) {
        ASSERT_EQ(run.host.Run(step), "") << step;
        EXPECT_EQ(budget.heap, collector_bytes()) << step;
    }
    kx::ScriptInstance* grower = run.Start("function on_start() keep = {} for i = 1, 1000 do keep[i] = {} end end");
    ASSERT_TRUE(grower);
    ASSERT_FALSE(grower->stopped) << run.LastError();
    EXPECT_EQ(budget.heap, collector_bytes());
}

TEST(Sandbox, ModsShareTheirSandboxAndTheirPermissionsOpenWhatTheyName) {
    ModRun run;
    ASSERT_TRUE(run.Start("function on_start() _G.shared = 'hello' end"));
    ASSERT_TRUE(run.Start("function on_start() result = shared end", "m1", "m1 (u.lua)"));
    EXPECT_EQ(run.host.InstanceGlobal("m1 (u.lua)", "result"), "hello");
    ASSERT_TRUE(run.Start("function on_start() result = tostring(shared) .. type(save_slot) .. type(save) end", "m2",
                          "m2 (v.lua)"));
    EXPECT_EQ(run.host.InstanceGlobal("m2 (v.lua)", "result"), "nilfunctionfunction");
    EXPECT_EQ(run.host.Eval("shared"), "nil");  // the game's globals never saw it
}

// A game module that hands out one of the game's tables: through a mod's require it comes as a
// read-only view, the first time and from the sandbox's cache alike; the game's require still
// gets the table itself.
TEST(Sandbox, AGameModuleReachesAModAsAReadOnlyView) {
    ModRun run;
    const scripttest::fs::path level = scripttest::FreshFolder();
    scripttest::WriteFile(level / "scripts" / "shared.lua", "state = state or {inner = {}}\nreturn state");
    run.host.scene.level_folder = level.string();
    ASSERT_EQ(run.host.Run("state = {inner = {}}"), "");
    ASSERT_TRUE(run.Start("function on_start()\n"
                          "  local a, e1 = pcall(function() require('shared').x = 1 end)\n"
                          "  local b, e2 = pcall(function() require('shared').inner.y = 1 end)\n"
                          "  result = tostring(a) .. tostring(b) .. e2:match('shared is read%-only in a mod') ..\n"
                          "    tostring(require('shared') == require('shared'))\n"
                          "end"));
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "result"), "falsefalseshared is read-only in a modtrue")
        << run.LastError();
    EXPECT_EQ(run.host.Eval("tostring(state.x) .. tostring(state.inner.y) .. tostring(require('shared') == state)"),
              "nilniltrue");
    scripttest::fs::remove_all(level);
}

// The instructions one round of `loop` (a chunk of the form "... for i = 1, N do <body> end")
// takes, counted with a hook: two lengths counted, the set-up cancels out.
double InstructionsPerRound(lua_State* L, const std::string& body) {
    static int64_t counted = 0;
    int64_t rounds_counted[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::string loop = "local t, s = {0}, 0 for i = 1, " + std::to_string(1000 * (k + 1)) + " do " + body + " end";
        if (luaL_loadstring(L, loop.c_str()) != LUA_OK) return 0;
        counted = 0;
        lua_sethook(L, [](lua_State*, lua_Debug*) { ++counted; }, LUA_MASKCOUNT, 1);
        lua_pcall(L, 0, 0, 0);
        lua_sethook(L, nullptr, 0, 0);
        rounds_counted[k] = counted;
    }
    return static_cast<double>(rounds_counted[1] - rounds_counted[0]) / 1000;
}

// Counted from the call's first instruction: 29 million run to the end, and an endless loop is
// stopped on the hook that takes the count below zero, after 30,001,000 instructions.
TEST(Sandbox, TheCountStartsAtTheCallsFirstInstruction) {
    ModRun run;
    lua_State* L = run.host.L();
    ASSERT_EQ(InstructionsPerRound(L, "s = s + i"), 2);
    kx::ScriptInstance* long_call =
        run.Start("function on_start() local s = 0 for i = 1, 14499990 do s = s + i end done = s end");
    ASSERT_TRUE(long_call);
    EXPECT_FALSE(long_call->stopped) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "done"), "105124862250045");

    const double per_round = InstructionsPerRound(L, "t[1] = i");
    ASSERT_GT(per_round, 0);
    kx::ScriptInstance* endless =
        run.Start("p = {0}\nfunction on_start() local t = p for i = 1, 1e15 do t[1] = i end end", "m1", "m1 (u.lua)");
    ASSERT_TRUE(endless);
    EXPECT_TRUE(endless->stopped);
    EXPECT_NE(run.LastError().find("m1 (u.lua): mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    endless->env.Push(L);
    lua_getfield(L, -1, "p");
    lua_rawgeti(L, -1, 1);
    const double ran = lua_tonumber(L, -1) * per_round;
    lua_pop(L, 3);
    EXPECT_GE(ran, 30'001'000.0 - 16) << per_round;
    EXPECT_LE(ran, 30'001'000.0) << per_round;
}

// The thread's CPU time so far, as the backstop reads it.
std::chrono::nanoseconds ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// spin(ms): a C function that burns that much of the thread's CPU time, out of the count's reach
// (bounded by ten seconds of the wall clock). rest(ms): one that sleeps, using none.
int Spin(lua_State* L) {
    const auto want = std::chrono::milliseconds(luaL_checkinteger(L, 1));
    const auto cpu_start = ThreadCpu();
    const auto wall_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    volatile uint64_t x = 0;
    while (ThreadCpu() - cpu_start < want && std::chrono::steady_clock::now() < wall_end) x = x + 1;
    return 0;
}
int Rest(lua_State* L) {
    std::this_thread::sleep_for(std::chrono::milliseconds(luaL_checkinteger(L, 1)));
    return 0;
}

// The backstop counts the CPU time a call uses: a call busy in C past it is stopped with the CPU
// message, one that waits as long (as a call on a loaded machine waits for a core) is not.
TEST(Sandbox, TheBackstopCountsTheCallsCpuTimeNotItsWaits) {
    ModRun run;
    lua_register(run.host.L(), "spin", &Spin);
    lua_register(run.host.L(), "rest", &Rest);
    kx::SetModCallWallClock(std::chrono::milliseconds(300));
    kx::ScriptInstance* resting = run.Start("function on_start() rest(400) rest(400) done = 1 end");
    ASSERT_TRUE(resting);
    EXPECT_FALSE(resting->stopped) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "done"), "1");
    kx::ScriptInstance* busy = run.Start("function on_start() spin(1500) done = 1 end", "m1", "m1 (u.lua)");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->stopped);
    EXPECT_NE(run.LastError().find("m1 (u.lua): mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (u.lua)", "done"), "nil");
}

// The real-time signals, the backstop's among them, held back on this thread while it lives, so
// that one sent to a call arrives only once the test lets it in.
struct RealtimeSignalsHeld {
    sigset_t held{};
    RealtimeSignalsHeld() {
        sigemptyset(&held);
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
    }
    ~RealtimeSignalsHeld() { LetIn(); }
    void LetIn() { pthread_sigmask(SIG_UNBLOCK, &held, nullptr); }
};
RealtimeSignalsHeld* g_signals_held = nullptr;

// wait_for_signal(): spins in C until a held real-time signal is pending (at most ten seconds of
// the wall clock); true when one is. let_signals_in(): lets the held ones arrive.
int WaitForSignal(lua_State* L) {
    const auto wall_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool pending = false;
    while (!pending && std::chrono::steady_clock::now() < wall_end) {
        sigset_t set{};
        sigpending(&set);
        for (int s = SIGRTMIN; s <= SIGRTMAX && !pending; ++s) pending = sigismember(&set, s) == 1;
    }
    lua_pushboolean(L, pending);
    return 1;
}
int LetSignalsIn(lua_State*) {
    g_signals_held->LetIn();
    return 0;
}

// The backstop's signal to a call that has ended by the time it arrives (the call came back from
// C and returned) reaches no later call: that call runs its count to the end.
TEST(Sandbox, TheBackstopsSignalToAnEndedCallReachesNoLaterOne) {
    ModRun run;
    lua_register(run.host.L(), "wait_for_signal", &WaitForSignal);
    lua_register(run.host.L(), "let_signals_in", &LetSignalsIn);
    RealtimeSignalsHeld held;
    g_signals_held = &held;
    kx::SetModCallWallClock(std::chrono::milliseconds(50));
    ASSERT_TRUE(run.Start("function on_start() told = wait_for_signal() end"));
    ASSERT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "told"), "true") << run.LastError();
    kx::SetModCallWallClock(std::chrono::seconds(60));
    kx::ScriptInstance* next = run.Start(
        "function on_start() let_signals_in() local s = 0 for i = 1, 3000000 do s = s + i end done = 1 end", "m1",
        "m1 (u.lua)");
    g_signals_held = nullptr;
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->stopped) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (u.lua)", "done"), "1");
}

// hold_pause(): the debugger's pause, held while the held signals arrive (and find no running
// call), with the backstop then held off so that only what the call was told before counts.
int HoldPause(lua_State*) {
    kx::SetModCallWallClock(std::chrono::seconds(60));
    kx::HoldBudgetClock();
    g_signals_held->LetIn();
    kx::ReleaseBudgetClock();
    return 0;
}

// A call the backstop told to stop just before the debugger paused it stays stopped once the
// pause ends, though its signal came during the pause.
TEST(Sandbox, ACallToldToStopBeforeAPauseStaysStoppedAfterIt) {
    ModRun run;
    lua_register(run.host.L(), "wait_for_signal", &WaitForSignal);
    lua_register(run.host.L(), "hold_pause", &HoldPause);
    RealtimeSignalsHeld held;
    g_signals_held = &held;
    kx::SetModCallWallClock(std::chrono::milliseconds(50));
    kx::ScriptInstance* paused = run.Start(
        "function on_start() told = wait_for_signal() hold_pause() local s = 0 for i = 1, 3000000 do s = s + i end "
        "done = 1 end");
    g_signals_held = nullptr;
    ASSERT_TRUE(paused);
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "told"), "true");
    EXPECT_TRUE(paused->stopped);
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "done"), "nil");
}

// Every callable a mod hands over runs under its budgets when the engine calls it later,
// whatever kind it is, and the game's own timers stay uncounted.
TEST(Sandbox, EveryCallableAModHandsOverIsCalledUnderItsBudgets) {
    const char* const kCallables[] = {
        "function() while true do end end",
        "coroutine.wrap(function() while true do end end)",
        "setmetatable({}, {__call = function() while true do end end})",
        "game_loops",
    };
    for (const char* callable : kCallables) {
        ModRun run;
        ASSERT_EQ(run.host.Run("function game_loops() while true do end end\n"
                               "frames = 0\nafter(0, function() for i = 1, 16000000 do end long = true end)"),
                  "");
        ASSERT_TRUE(run.Start(std::string("function on_start() after(0, ") + callable + ") end"));
        run.host.context.game_time = 1.0f;
        run.host.scripts.Update(0.016f);
        EXPECT_NE(run.LastError().find("after(): mod m1: "), std::string::npos) << callable << ": " << run.LastError();
        EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << callable << ": " << run.LastError();
        EXPECT_EQ(run.host.Eval("long"), "true") << callable;
    }
}

// A C function the mod calls that makes a budgeted call into another mod (as `call` does into
// another mod's entity): the inner call has a count of its own and gives the outer one back.
int NestedModCall(lua_State* L) {
    auto& impl = *static_cast<kx::ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_getglobal(L, lua_tostring(L, 1));
    const int status = impl.BudgetedPcall("m2", 0, 0, 0);
    lua_settop(L, 0);
    lua_pushboolean(L, status == LUA_OK);
    return 1;
}

TEST(Sandbox, ANestedCallHasItsOwnCountAndGivesTheOuterOneBack) {
    ModRun run;
    ASSERT_EQ(run.host.Run("inner = function() local s = 0 for i = 1, 10000000 do s = s + i end end\n"
                           "endless = function() while true do end end"),
              ""); 
    lua_pushlightuserdata(run.host.L(), &run.host.impl());
    lua_pushcclosure(run.host.L(), &NestedModCall, 1);
    lua_setglobal(run.host.L(), "nested");
    // 20 million of its own and twice 20 million inside: all within their counts.
    kx::ScriptInstance* outer = run.Start(
        "function on_start() local a, b = nested('inner'), nested('inner')\n"
        "local s = 0 for i = 1, 10000000 do s = s + i end\n"
        "local c = nested('endless')\n"
        "result = tostring(a) .. tostring(b) .. tostring(c) end");
    ASSERT_TRUE(outer);
    EXPECT_FALSE(outer->stopped) << run.LastError();
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "result"), "truetruefalse");
}

// A mod reads the game's globals as the game does (values, metatables, lengths, iteration);
// what it writes into them stays its own, and `time` and `game` are the game's as they change.
TEST(Sandbox, AModSeesTheGlobalsAsTheGameDoes) {
    ModRun run;
    const char* const kExpressions[] = {
        "tostring(vec3(1, 2, 3) + vec3(1, 0, 0))",
        "select(2, pcall(Entity.new))",
        "type(getmetatable(vec3).__call)",
        "(function() local n = 0 for _ in pairs(string) do n = n + 1 end return n end)()",
        "#{table.unpack({1, 2, 3})} .. select('#', table.unpack({1, 2, 3}))",
        "type(math.huge) .. math.floor(2.5) .. type(ui.text) .. type(Entity)",
        "time.now",
        "tostring(game.score)",
    };
    ASSERT_EQ(run.host.Run("game.score = 7"), "");
    run.host.context.game_time = 3.5f;
    run.host.scripts.Update(0.016f);
    std::string mod_script = "function on_start()\n";
    for (size_t i = 0; i < std::size(kExpressions); ++i)
        mod_script += "  r" + std::to_string(i) + " = " + kExpressions[i] + "\n";
    mod_script += "  string.upper = nil; game.from_mod = 'hi'\nend";
    ASSERT_TRUE(run.Start(mod_script));
    EXPECT_EQ(run.LastError(), "");
    for (size_t i = 0; i < std::size(kExpressions); ++i)
        EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "r" + std::to_string(i)), run.host.Eval(kExpressions[i]))
            << kExpressions[i];
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "r0"), "vec3(2.000, 2.000, 3.000)");
    EXPECT_EQ(run.host.Eval("string.upper('a') .. game.from_mod"), "Ahi");
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "r6"), "3.5");
    // What the game changes afterwards reaches the mod's copies by the next frame; what the mod
    // changed and the game didn't stays the mod's.
    ASSERT_EQ(run.host.Run("string.extra = 'new' ui.text = nil"), "");
    run.host.context.game_time = 5.0f;
    run.host.scripts.Update(0.016f);
    ASSERT_TRUE(run.Start("function on_start() later = string.extra .. tostring(ui.text) .. time.now .. "
                          "tostring(string.upper) end",
                          "m1", "m1 (u.lua)"));
    EXPECT_EQ(run.host.InstanceGlobal("m1 (u.lua)", "later"), "newnil5.0nil");
}

// What a mod starts stays the mod's: a model's embedded script runs in the sandbox of the mod
// that asked for the model, however the request came (at once, in the background, from a timer,
// a coroutine or a callback), never with the game's globals.
TEST(Sandbox, AModelAModSpawnsRunsItsScriptAsThatMods) {
    const char* const kRequests[] = {
        "spawn_model('payload.gltf')",
        "spawn_model_async('payload.gltf')",
        "after(0, coroutine.wrap(function() spawn_model('payload.gltf') end))",
        "coroutine.wrap(function() spawn_model_async('payload.gltf', nil, nil, function() spawn_model('payload.gltf') end) end)()",
        "after(0, setmetatable({}, {__call = function() spawn_model_async('payload.gltf') end}))",
        "spawn_model('plain.gltf'):attach_script('payload.lua')",
    };
    for (const char* request : kRequests) {
        ModRun run;
        const scripttest::fs::path level = scripttest::FreshFolder();
        scripttest::WriteFile(level / "payload.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
          "scenes": [{"nodes": [0]}], "nodes": [{"name": "Payload",
          "extras": {"kx_script": "game.seen = (game.seen or '') .. type(os.execute) .. ' '"}}]})");
        scripttest::WriteFile(level / "plain.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
          "scenes": [{"nodes": [0]}], "nodes": [{"name": "Plain"}]})");
        scripttest::WriteFile(level / "payload.lua", "game.seen = (game.seen or '') .. type(os.execute) .. ' '");
        run.host.context.level_path = (level / "level.glb").string();
        run.host.scene.level_folder = level.string();
        ASSERT_TRUE(run.Start(std::string("function on_start() ") + request + " end")) << request;
        for (int frame = 0; frame < 200 && run.host.Eval("game.seen") == "nil"; ++frame) {
            run.host.context.game_time += 0.1f;
            run.host.scripts.Update(0.016f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int frame = 0; frame < 5; ++frame) run.host.scripts.Update(0.016f);
        const std::string seen = run.host.Eval("game.seen");
        EXPECT_NE(seen, "nil") << request << ": " << run.LastError();
        EXPECT_EQ(seen.find("function"), std::string::npos) << request << ": " << seen;
        // The game's own spawn of the same model runs it as the game's.
        ASSERT_EQ(run.host.Run("game.seen = '' spawn_model('payload.gltf')"), "");
        EXPECT_EQ(run.host.Eval("game.seen"), "function ");
        scripttest::fs::remove_all(level);
    }
}

// A mod's spawn_model reads only the game's, the level's, its own and the engine's folders; the
// game's scripts keep every path.
TEST(Sandbox, AModsModelPathsStayInsideTheGamesFolders) {
    ModRun run;
    const scripttest::fs::path level = scripttest::FreshFolder();
    const scripttest::fs::path outside = level.parent_path() / ("kx_elsewhere-" + std::to_string(::getpid()));
    scripttest::WriteFile(outside / "thing.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
      "scenes": [{"nodes": [0]}], "nodes": [{"name": "Thing"}]})");
    run.host.context.level_path = (level / "level.glb").string();
    const std::string file = (outside / "thing.gltf").string();
    ASSERT_TRUE(run.Start("function on_start() a = tostring(spawn_model('" + file + "')) .. tostring(spawn_model('" +
                          scripttest::fs::relative(outside / "thing.gltf", level).string() + "')) end"));
    EXPECT_EQ(run.host.InstanceGlobal("m1 (t.lua)", "a"), "nilnil");
    EXPECT_NE(run.LastError().find("spawn_model: mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find(" is outside the game's folder"), std::string::npos) << run.LastError();
    EXPECT_EQ(run.host.Eval("spawn_model('" + file + "')"), "Entity(thing)");
    scripttest::fs::remove_all(level);
    scripttest::fs::remove_all(outside);
}

// Timers and entities a mod makes are the engine's memory, charged to the call that made them.
TEST(Sandbox, TimersAndEntitiesAModMakesCountTowardItsCall) {
    ModRun run;
    ASSERT_TRUE(run.Start("function on_start() for i = 1, 10000 do after(1e9, print) end end"));
    EXPECT_GE(run.host.impl().lua->budget.external, 10000 * sizeof(kx::ScriptTimer));
    if (kx::platform::HeapBytesInUse() == 0) return;  // a heap that can't tell (a sanitizer's)
    const scripttest::fs::path level = scripttest::FreshFolder();
    std::string nodes;
    for (int i = 0; i < 100; ++i) nodes += std::string(i ? "," : "") + "{\"name\": \"N" + std::to_string(i) + "\"}";
    std::string children;
    for (int i = 1; i < 100; ++i) children += std::string(i > 1 ? "," : "") + std::to_string(i);
    scripttest::WriteFile(level / "crowd.gltf", R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
      "nodes": [{"name": "Root", "children": [)" + children + "]}," + nodes.substr(nodes.find(',') + 1) + "]}");
    run.host.context.level_path = (level / "level.glb").string();
    ASSERT_TRUE(run.Start("function on_start() for i = 1, 100 do spawn_model('crowd.gltf') end end", "m1", "m1 (u.lua)"));
    EXPECT_EQ(run.LastError(), "");
    // 10,000 entities with their components: well over half a megabyte, charged to the call.
    EXPECT_GT(run.host.impl().lua->budget.external, size_t{512} << 10);
    scripttest::fs::remove_all(level);
}

// A model of `emitters` particle emitters, each at the 100,000 particles of its cap.
std::string EmitterModel(int emitters) {
    std::string nodes, children;
    for (int i = 0; i < emitters; ++i) {
        nodes += ",{\"name\": \"E" + std::to_string(i) + "\", \"extras\": {\"kx_particles\": true, \"kx_p_max\": 100000}}";
        children += std::string(i ? "," : "") + std::to_string(i + 1);
    }
    return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"name": "Root", "children": [)" +
           children + "]}" + nodes + "]}";
}

// Accepts every group it is given.
struct AcceptingCrowds : kx::Crowds {
    int32_t groups = 0;
    int32_t Spawn(const kx::CrowdGroup&) override { return groups++; }
    void Remove(kx::Scene&, int) override {}
    void Clear(kx::Scene&) override {}
};

// What a mod starts counts by what it asks for: the particles of the emitters of a model it
// spawns at their caps, the agents of a crowd group. It holds that until they go; the call that
// takes it past its budget is stopped with the memory message, and the spawn that did is undone.
TEST(Sandbox, WhatAModStartsCountsTowardItsBudgetUntilItGoes) {
    ModRun run;
    const scripttest::fs::path level = scripttest::FreshFolder();
    scripttest::WriteFile(level / "ten.gltf", EmitterModel(10));
    run.host.context.level_path = (level / "level.glb").string();
    const size_t ten = 10 * kx::ParticleEmitterBytes(100000, false);
    ASSERT_GT(ten, size_t{40} << 20);
    ASSERT_TRUE(run.Start("_G.kept = {}\nfunction on_start() for i = 1, 5 do kept[i] = spawn_model('ten.gltf') end end"));
    EXPECT_EQ(run.LastError(), "");
    kx::ModBudget& budget = run.host.impl().lua->budget;
    const uint32_t m1 = budget.OwnerOf("m1");
    EXPECT_GE(budget.held[m1], 5 * ten);
    // A sixth model passes the budget: that call is stopped and the model isn't left running.
    const auto emitters = [&run] {
        size_t n = 0;
        for ([[maybe_unused]] entt::entity e : run.host.scene.registry.view<kx::ParticleEmitter>()) ++n;
        return n;
    };
    const size_t entities = emitters();
    kx::ScriptInstance* sixth = run.Start("function on_start() spawn_model('ten.gltf') end", "m1", "m1 (u.lua)");
    ASSERT_TRUE(sixth);
    EXPECT_TRUE(sixth->stopped);
    EXPECT_NE(run.LastError().find("m1 (u.lua): mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find("over its memory budget ("), std::string::npos) << run.LastError();
    EXPECT_EQ(emitters(), entities);
    // Once one of the five goes, what it held is given back and another fits.
    const size_t held = budget.held[m1];
    ASSERT_TRUE(run.Start("function on_start() kept[1]:destroy() end", "m1", "m1 (v.lua)"));
    std::vector<entt::entity> deferred;
    deferred.swap(run.host.impl().deferred_entities);
    for (entt::entity e : deferred) run.host.impl().FinishDeferredEntity(e);
    EXPECT_LE(budget.held[m1], held - ten + ten / 100);
    kx::ScriptInstance* swap = run.Start("function on_start() kept[1] = spawn_model('ten.gltf') end", "m1", "m1 (w.lua)");
    ASSERT_TRUE(swap);
    EXPECT_FALSE(swap->stopped) << run.LastError();
    EXPECT_LE(budget.held[m1], held + ten / 100);

    AcceptingCrowds crowds;
    run.host.context.crowds = &crowds;
    kx::ScriptInstance* crowd = run.Start(
        "function on_start() crowds.clear() for i = 1, 1e6 do crowds.spawn{figure = 1, count = 5000} end end", "m2",
        "m2 (c.lua)");
    ASSERT_TRUE(crowd);
    EXPECT_TRUE(crowd->stopped);
    EXPECT_NE(run.LastError().find("m2 (c.lua): mod m2: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find("over its memory budget ("), std::string::npos) << run.LastError();
    const size_t per_group = kx::CrowdAgentBytes(5000);
    EXPECT_EQ(static_cast<size_t>(crowds.groups), kx::kModMemoryBudgetBytes / per_group);
    ASSERT_TRUE(run.Start("function on_start() crowds.clear() end", "m2", "m2 (d.lua)"));
    EXPECT_EQ(budget.held[budget.OwnerOf("m2")], 0u);
    run.host.context.crowds = nullptr;
    scripttest::fs::remove_all(level);
}

// Each source of script lines (a mod, the game's scripts) logs at most 1,000 a second; one line
// then says how many more were left out.
TEST(Sandbox, AModsFloodOfLinesIsCutToAThousandASecond) {
    ModRun run;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run.Start("function on_start() for i = 1, 5000 do print('flood', i) end end"));
    ASSERT_EQ(run.host.Run("for i = 1, 10 do print('witness', i) end"), "");
    run.host.impl().log_gate.Flush(kx::ScriptLogClock() + 2.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t flood = 0, witness = 0;
    for (size_t at = err.find("lua: flood"); at != std::string::npos; at = err.find("lua: flood", at + 1)) ++flood;
    for (size_t at = err.find("lua: witness"); at != std::string::npos; at = err.find("lua: witness", at + 1)) ++witness;
    EXPECT_EQ(flood, 1000u);
    EXPECT_EQ(witness, 10u);
    EXPECT_NE(err.find("warn  Script lines of mod m1: 4000 more in one second were left out"), std::string::npos);
}

TEST(Sandbox, TheDebuggersHookIsBackAfterTheCallAndCopiedHooksDoNothing) {
    ModRun run;
    static int game_hook_calls = 0;
    const lua_Hook game_hook = [](lua_State*, lua_Debug*) { ++game_hook_calls; };
    lua_sethook(run.host.L(), game_hook, LUA_MASKCOUNT, 100000);
    kx::ScriptInstance* instance =
        run.Start("function on_start() kept = coroutine.create(function() for i = 1, 11000000 do end return 'ran' end) end");
    ASSERT_TRUE(instance);
    EXPECT_EQ(lua_gethook(run.host.L()), game_hook);
    EXPECT_EQ(lua_gethookcount(run.host.L()), 100000);
    lua_sethook(run.host.L(), nullptr, 0, 0);
    // The coroutine was made while the budget's hook was in place; resumed by the game later it
    // runs past the budget.
    instance->env.Push(run.host.L());
    lua_setglobal(run.host.L(), "mod_env");
    EXPECT_EQ(run.host.Eval("select(2, coroutine.resume(mod_env.kept))"), "ran");
}

TEST(Sandbox, AnEndlessGameScriptIsNotTheBudgetsBusinessButAnErrorStaysUnprefixed) {
    ModRun run;
    run.host.impl().StartInstance(entt::null, "game.lua", "function on_start() error('boom') end", "", "");
    run.host.impl().CallOnStart(run.host.impl().instances.back());
    EXPECT_NE(run.LastError().find("game.lua: "), std::string::npos);
    EXPECT_EQ(run.LastError().find("mod "), std::string::npos) << run.LastError();
    EXPECT_EQ(run.host.Eval("mods.stopped()"), "0");
}

} // namespace

// A graph a mod defines is the mod's: its condition and action texts read the mod's sandbox,
// never the game's globals, and run under the mod's budgets.
TEST(Sandbox, AModsBehaviourGraphSeesOnlyTheModsSandbox) {
    ModRun run;
    ASSERT_NE(run.Start("behaviour.define('mod_watch', {type = 'state_tree', states = {{name = 'S', "
                        "enter = 'saw = tostring(os.execute); mod_seen = MOD'}}})"),
              nullptr)
        << run.LastError();
    ASSERT_EQ(run.host.Run("behaviour.define('game_watch', {type = 'state_tree', states = {{name = 'S', "
                           "enter = 'saw = tostring(os.execute)'}}}); "
                           "a = behaviour.attach({name = 'A', valid = true}, 'mod_watch'); "
                           "b = behaviour.attach({name = 'B', valid = true}, 'game_watch'); behaviour._tick(0.1)"),
              "");
    EXPECT_EQ(run.host.Eval("behaviour.graph('mod_watch')._mod"), "m1");
    EXPECT_EQ(run.host.Eval("a.bb.saw .. ' ' .. a.bb.mod_seen"), "nil m1");
    EXPECT_NE(run.host.Eval("b.bb.saw"), "nil") << "the game's own graph reads the game's globals";
    EXPECT_EQ(run.host.Eval("behaviour.graph('game_watch')._mod"), "nil");

    ASSERT_NE(run.Start("behaviour.define('mod_spin', {'wait', time = 5, decorators = {{'condition', "
                        "when = '(function() while true do end end)()'}}})"),
              nullptr)
        << run.LastError();
    ASSERT_EQ(run.host.Run("c = behaviour.attach({name = 'C', valid = true}, 'mod_spin'); behaviour._tick(0.1)"), "");
    EXPECT_EQ(run.host.Eval("c.last_result"), "failure") << "the endless condition is stopped by the mod's budget";
}
