// Mods are hostile code: each row is one way a mod's script tries to hang, exhaust or reach past
// the game, and what the engine makes of it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "dist/Mods.h"
#include "script/ModBudget.h"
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

struct ModRun {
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
    {"table.move over 2^40 elements", "function on_start() table.move({}, 1, 2^40, 2) end", kCpuText},
    {"pattern bomb through string.find",
     "function on_start() string.find(string.rep('a', 60), string.rep('a*', 30) .. 'b') end", kCpuText},
    {"pattern bomb through a string's own method",
     "function on_start() (string.rep('a', 60)):match(string.rep('a-', 30) .. 'b') end", kCpuText},
    {"pattern bomb through gsub", "function on_start() string.gsub(string.rep('a', 60), string.rep('a*', 30) .. 'b', '') end",
     kCpuText},
    {"finalizer that loops", "function on_start() setmetatable({}, {__gc = function() while true do end end}) end",
     "a mod's metatable can't have a __gc finalizer"},
    {"300 MB kept", "keep = {}\nfunction on_start() for i = 1, 300 do keep[i] = string.rep('x', 1048576) .. i end end",
     "over its memory budget"},
    {"error value whose __tostring loops",
     "function on_start() error(setmetatable({}, {__tostring = function() while true do end end})) end",
     "mod m1: Unknown exception"},
    {"writing into a shared library table", "function on_start() string.upper = function() return 'x' end end",
     "string is read-only in a mod"},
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
     "", "nilnilfalse"},
    {"its own globals and a pattern that matches",
     "function on_start() x = 1; result = x .. ('key=value'):match('(%w+)=(%w+)') .. select(2, ('a.b.c'):gsub('%.', '/'))\n"
     "end",
     "", "1key2"},
};

class HostileMod : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileMod, IsStoppedOrBoundedAndTheGameGoesOn) {
    const HostileCase& c = GetParam();
    ModRun run;
    ASSERT_EQ(run.host.Run("game_loop = coroutine.create(function() while true do end end)\n"
                           "function game_reach() return type(console) end"),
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
    EXPECT_EQ(run.host.Eval("string.upper('a') .. type(io) .. (getmetatable('').__index == string and 'ok' or 'no')"),
              "Anilok");
    // Whatever the mod did, the game's own code runs unmetered afterwards (past 30 million
    // instructions), and the mod never holds more than its memory budget.
    EXPECT_EQ(run.host.Run("for i = 1, 11000000 do end"), "");
    kx::ModBudget& budget = run.host.impl().lua->budget;
    EXPECT_LE(budget.live[budget.OwnerOf("m1")], kx::kModMemoryBudgetBytes);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, HostileMod, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST(Sandbox, KeptMemoryCountsAcrossCallsAndGarbageDoesnt) {
    ModRun run;
    kx::ScriptInstance* instance = run.Start(
        "keep = {}\n"
        "function on_start() for i = 1, 400 do local garbage = string.rep('y', 1048576) .. i end end\n"
        "function on_update() for i = 1, 100 do keep[#keep + 1] = string.rep('x', 1048576) .. #keep end end");
    ASSERT_TRUE(instance);
    EXPECT_FALSE(instance->stopped) << run.LastError();  // 400 MB made and dropped
    for (int frame = 0; frame < 3 && !instance->stopped; ++frame) {
        lua_pushnumber(run.host.L(), 0.016);
        run.host.impl().CallScript(*instance, instance->on_update, 1);
    }
    EXPECT_TRUE(instance->stopped);  // the third 100 MB would go past 256 MB live
    EXPECT_NE(run.LastError().find("over its memory budget"), std::string::npos) << run.LastError();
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
    run.host.scene.levelFolder = level.string();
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

// The count hook comes on late in a long call, but the whole budget is counted from there: a
// mod's loop has always run its 30 million instructions when it is stopped.
TEST(Sandbox, AModIsNeverStoppedBeforeItsInstructionBudget) {
    ModRun run;
    lua_State* L = run.host.L();
    // The instructions one round of the loop takes: two lengths counted, the set-up cancels out.
    static int64_t counted = 0;
    int64_t rounds_counted[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::string loop = "local t = {0} for i = 1, " + std::to_string(1000 * (k + 1)) + " do t[1] = i end";
        ASSERT_EQ(luaL_loadstring(L, loop.c_str()), LUA_OK);
        counted = 0;
        lua_sethook(L, [](lua_State*, lua_Debug*) { ++counted; }, LUA_MASKCOUNT, 1);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
        lua_sethook(L, nullptr, 0, 0);
        rounds_counted[k] = counted;
    }
    const double per_iteration = static_cast<double>(rounds_counted[1] - rounds_counted[0]) / 1000;
    ASSERT_GT(per_iteration, 0);

    kx::ScriptInstance* instance = run.Start("p = {0}\nfunction on_start() local t = p for i = 1, 1e15 do t[1] = i end end");
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->stopped);
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    instance->env.Push(L);
    lua_getfield(L, -1, "p");
    lua_rawgeti(L, -1, 1);
    const double ran = lua_tonumber(L, -1) * per_iteration;
    lua_pop(L, 3);
    EXPECT_GE(ran, static_cast<double>(kx::kModInstructionBudget)) << per_iteration;
}

TEST(Sandbox, TheBudgetFollowsTheCodeIntoTimersAndStaysOnTheMod) {
    ModRun run;
    ASSERT_TRUE(run.Start("function on_start() after(0, function() while true do end end) end"));
    run.host.context.game_time = 1.0f;
    run.host.scripts.Update(0.016f);
    EXPECT_NE(run.LastError().find("mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    // A game timer of the same length isn't the mod's and runs to its end.
    ASSERT_EQ(run.host.Run("after(0, function() for i = 1, 11000000 do end done = true end)"), "");
    run.host.context.game_time = 2.0f;
    run.host.scripts.Update(0.016f);
    EXPECT_EQ(run.host.Eval("done"), "true");
}

// A C function the mod calls that makes a budgeted call into another mod: the inner call shares
// the outer count, so calling it in a loop doesn't renew the budget.
int NestedModCall(lua_State* L) {
    auto& impl = *static_cast<kx::ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_getglobal(L, "inner");
    impl.BudgetedPcall("m2", 0, 0, 0);
    lua_settop(L, 0);
    return 0;
}

TEST(Sandbox, AnInnerBudgetedCallCantRenewTheOuterCount) {
    ModRun run;
    ASSERT_EQ(run.host.Run("inner = function() for i = 1, 100 do end end"), "");
    lua_pushlightuserdata(run.host.L(), &run.host.impl());
    lua_pushcclosure(run.host.L(), &NestedModCall, 1);
    lua_setglobal(run.host.L(), "nested");
    kx::ScriptInstance* instance = run.Start("function on_start() while true do nested() end end");
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->stopped);
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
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
