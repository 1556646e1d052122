// A mod's function runs under its mod's budgets wherever the game finds it and calls it: each row
// is one place a mod leaves a function for the game, and each hog is one way such a function
// tries to hang or exhaust the game that calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "dist/Mods.h"
#include "platform/Platform.h"
#include "scene/components/Transform.h"
#include "script/ModBudget.h"
#include "script/ModFunctions.h"
#include "ScriptTestHost.h"

namespace {

using scripttest::Host;

constexpr const char* kCpuText =
    "over its CPU budget (a mod's script may run 30 million Lua instructions a call)";

std::string Replace(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A host with the mods m1 and m2, the backstop held off (the hogs are stopped by their counts
// and memory, which on a loaded machine can take longer than two seconds).
struct ModHost {
    kx::Mods mods;
    Host host;
    entt::entity game_entity = entt::null;

    ModHost() {
        for (const char* id : {"m1", "m2"}) {
            kx::ModRecord r;
            r.id = id;
            r.active = r.enabled = true;
            mods.records.push_back(r);
        }
        kx::SetActiveMods(&mods);
        kx::SetModCallWallClock(std::chrono::seconds(60));
        host.Start();
        game_entity = host.scene.registry.create();
        host.scene.registry.emplace<kx::Transform>(game_entity);
        host.SetEntity("game_entity", game_entity);
    }
    ~ModHost() {
        kx::SetModCallWallClock(kx::kModCallWallClock);
        kx::SetActiveMods(nullptr);
    }

    // Starts the text as a script of the mod on its own entity and calls its on_start.
    bool StartMod(const std::string& source, const std::string& mod = "m1") {
        const entt::entity e = host.scene.registry.create();
        host.scene.registry.emplace<kx::Transform>(e);
        host.SetEntity((mod + "_entity").c_str(), e);
        const std::string name = mod + " (" + mod + ".lua)";
        if (!host.impl().StartInstance(e, name, source, "", mod)) return false;
        host.impl().CallOnStart(host.impl().instances.back());
        return !host.impl().instances.back().stopped;
    }
    std::string LastError() const {
        return host.context.script_errors.empty() ? "" : host.context.script_errors.back();
    }
};

struct ReachCase {
    const char* name;
    const char* mod_start;  // the body of the mod's on_start, leaving `function() HOG end` somewhere
    const char* game_call;  // the game's code that finds it and calls it
};

const ReachCase kReaches[] = {
    {"game table", "game.hook = function() HOG end", "game.hook()"},
    {"table handed to the game", "register({run = function() HOG end})", "registered.run()"},
    {"return value", "game.make = function() return function() HOG end end", "game.make()()"},
    {"metamethod of a table in game", "game.obj = setmetatable({}, {__index = function() HOG end})", "local _ = game.obj.x"},
    {"event payload", "game_entity:call('on_message', {reply = function() HOG end})", "payload.reply()"},
    {"entity prop", "self.props.hook = function() HOG end", "m1_entity.props.hook()"},
    {"method called with self", "game.obj = {} function game.obj:run(n) HOG end", "game.obj:run(1)"},
    {"coroutine resumed past its yield", "local co = coroutine.wrap(function() coroutine.yield() HOG end) co() game.hook = co",
     "game.hook()"},
};

struct Hog {
    const char* name;
    const char* body;
    const char* message;
};

const Hog kHogs[] = {
    {"endless loop", "while true do end", kCpuText},
    {"memory hog", "local k = {} for i = 1, 300 do k[i] = string.rep('x', 1 << 20) .. i end kept = k", "over its memory budget ("},
};

class ModFunctionReach : public testing::TestWithParam<std::tuple<ReachCase, Hog>> {};

TEST_P(ModFunctionReach, RunsUnderItsModsBudgetsAndTheGameCanCatchTheOverrun) {
    const auto& [reach, hog] = GetParam();
    ModHost run;
    ASSERT_EQ(run.host.Run("function register(t) registered = t end"), "");
    ASSERT_TRUE(run.host.impl().StartInstance(run.game_entity, "g.lua", "function on_message(p) _G.payload = p end", "", ""));
    ASSERT_TRUE(run.StartMod(Replace(std::string("function on_start() ") + reach.mod_start + " end", "HOG", hog.body)))
        << run.LastError();
    ASSERT_EQ(run.host.Run(std::string("ok, err = pcall(function() ") + reach.game_call + " end)"), "");
    EXPECT_EQ(run.host.Eval("ok"), "false");
    const std::string error = run.host.Eval("err");
    EXPECT_EQ(error.rfind("mod m1: ", 0), 0u) << error;
    EXPECT_NE(error.find(hog.message), std::string::npos) << error;
    // The game's caller goes on, its own code uncounted (past 30 million instructions).
    EXPECT_EQ(run.host.Run("for i = 1, 16000000 do end"), "");
    EXPECT_EQ(run.host.impl().lua->budget.depth, 0);
}

INSTANTIATE_TEST_SUITE_P(ModFunctions, ModFunctionReach, testing::Combine(testing::ValuesIn(kReaches), testing::ValuesIn(kHogs)),
                         [](const testing::TestParamInfo<std::tuple<ReachCase, Hog>>& info) {
                             std::string name;
                             for (const char* p : {std::get<0>(info.param).name, " ", std::get<1>(info.param).name})
                                 for (; *p; ++p)
                                     if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// What the game passes in and gets back crosses whole, and a mod's function calling its own
// (recursion included) stays inside the one budgeted call the game's call began.
TEST(ModFunctions, ArgumentsAndResultsCrossWholeAndItsOwnCallsStayInOneBudget) {
    ModHost run;
    ASSERT_TRUE(run.StartMod("function on_start()\n"
                             "  game.count = function(...) return select('#', ...), ... end\n"
                             "  game.fib = function(n) if n < 2 then return n end return game.fib(n - 1) + game.fib(n - 2) end\n"
                             "  game.obj = {base = 10}\n"
                             "  function game.obj:add(a, b) return self.base + a + b end\n"
                             "end"))
        << run.LastError();
    EXPECT_EQ(run.host.Eval("table.concat({tostring(select(1, game.count(1, nil, 3))), tostring(select(4, game.count(1, nil, 3)))}, ',')"),
              "3,3");
    EXPECT_EQ(run.host.Eval("game.fib(20)"), "6765");
    EXPECT_EQ(run.host.Eval("game.obj:add(1, 2)"), "13");
    // A game function the mod holds runs as the mod's when the mod calls it, as before.
    EXPECT_EQ(run.host.impl().lua->budget.depth, 0);
}

// Ownership goes with the function: another mod calling m1's function runs it under m1's
// budget, and the overrun names m1, not the mod whose call was running.
TEST(ModFunctions, AnotherModsCallRunsTheFunctionAsItsMakersCall) {
    ModHost run;
    ASSERT_TRUE(run.StartMod("function on_start() game.hook = function() while true do end end end"));
    ASSERT_TRUE(run.StartMod("function on_start() ok, err = pcall(game.hook) result = tostring(ok) .. ' ' .. tostring(err) end", "m2"));
    const std::string result = run.host.InstanceGlobal("m2 (m2.lua)", "result");
    EXPECT_EQ(result.rfind("false mod m1: ", 0), 0u) << result;
    EXPECT_NE(result.find(kCpuText), std::string::npos) << result;
}

// A mod's loop that calls another mod's function each round is stopped by its own count: the
// instructions of its rounds add up across the budgeted calls it makes in between (were the
// count started afresh at each call and at each return, the loop's few instructions a round would
// never make a period, and only the backstop would end it, some hundred million rounds later).
TEST(ModFunctions, ALoopCallingAnotherModsFunctionIsStoppedByItsOwnCount) {
    ModHost run;
    ASSERT_TRUE(run.StartMod("function on_start() game.nop = function() end end", "m2"));
    EXPECT_FALSE(run.StartMod("p = {0}\nfunction on_start() local nop, t = game.nop, p for i = 1, 1e15 do nop() t[1] = i end end"));
    EXPECT_NE(run.LastError().find("mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find(kCpuText), std::string::npos) << run.LastError();
    // At least three of the loop's own instructions a round (the call, the store, the loop's step).
    lua_State* L = run.host.L();
    run.host.impl().instances.back().env.Push(L);
    lua_getfield(L, -1, "p");
    lua_rawgeti(L, -1, 1);
    const double rounds = lua_tonumber(L, -1);
    lua_pop(L, 3);
    EXPECT_GT(rounds, 0);
    EXPECT_LE(rounds, 30'001'000.0 / 3) << rounds;
}

// A mod's text that closes the function it is loaded into, to reach the chunk around it, is
// refused with its own syntax error.
TEST(ModFunctions, ATextThatIsNoWholeChunkIsRefused) {
    ModHost run;
    EXPECT_FALSE(run.StartMod("end, (function(a) a[1] = 1 end)(...), function()"));
    EXPECT_NE(run.LastError().find("mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find("expected"), std::string::npos) << run.LastError();
}

// The check goes after every parameter list and nowhere else; the lines stay where they were.
TEST(ModFunctions, TheCheckGoesAfterEveryParameterListAndTheLinesStay) {
    struct Case {
        const char* source;
        int checks;
    };
    const Case kCases[] = {
        {"local function f(a, b) return a end\nfunction t.x:y(...) end\nlocal g = function() end", 3},
        {"local s = 'function() end' .. \"function(x)\" -- function() end\nreturn s", 0},
        {"local s = [==[\nfunction() end ]] ]==] --[[ function()\nend ]] local f = function\n(x)\nreturn x end", 1},
        {"local s = 'it\\'s function(' local t = {f = function(a) return function(b) return a + b end end}", 2},
        {"\xEF\xBB\xBFreturn 1", 0},
    };
    const kx::ModGuardNames names = kx::MakeModGuardNames();
    lua_State* L = luaL_newstate();
    for (const Case& c : kCases) {
        const std::string guarded = kx::GuardModFunctions(c.source, names, 7);
        const std::string check = names.reenter + "(7)";
        int checks = 0;
        for (size_t at = guarded.find(check); at != std::string::npos; at = guarded.find(check, at + 1)) ++checks;
        EXPECT_EQ(checks, c.checks) << c.source;
        EXPECT_EQ(std::count(guarded.begin(), guarded.end(), '\n'),
                  std::count(c.source, c.source + std::strlen(c.source), '\n') + 1)
            << c.source;
        EXPECT_EQ(luaL_loadstring(L, guarded.c_str()), LUA_OK) << guarded << "\n" << lua_tostring(L, -1);
        lua_settop(L, 0);
    }
    lua_close(L);
}

} // namespace

namespace {

// A mod making 300,000 timers a frame holds what they take from frame to frame: it is stopped
// in the frame that passes its memory budget, long before the process could grow by a
// gigabyte, and what its timers held is given back as they run.
TEST(ModFunctions, AFloodOfTimersIsStoppedInTheFrameItPassesTheBudget) {
    ModHost run;
    ASSERT_TRUE(run.StartMod("function on_update() for i = 1, 300000 do after(1e9, function() end) end end\n"
                             "function on_start() after(0, function() end) end"));
    kx::ScriptInstance& instance = run.host.impl().instances.back();
    const kx::ModBudget& budget = run.host.impl().lua->budget;
    const uint32_t owner = const_cast<kx::ModBudget&>(budget).OwnerOf("m1");
    ASSERT_EQ(budget.held.at(owner), kx::kTimerBytes);
    run.host.context.game_time = 1.0f;
    run.host.impl().RunTimers();  // the one due timer runs and gives back what it held
    EXPECT_EQ(budget.held.at(owner), 0u);
    int frames = 0;
    while (!instance.stopped && frames < 20) {
        lua_pushnumber(run.host.L(), 0.016);
        run.host.impl().CallScript(instance, instance.on_update, 1);
        ++frames;
    }
    ASSERT_TRUE(instance.stopped);
    const size_t per_frame = 300000 * kx::kTimerBytes;
    EXPECT_EQ(frames, static_cast<int>(kx::kModMemoryBudgetBytes / per_frame) + 1);
    EXPECT_NE(run.LastError().find("mod m1: "), std::string::npos) << run.LastError();
    EXPECT_NE(run.LastError().find("over its memory budget ("), std::string::npos) << run.LastError();
    EXPECT_LE(budget.held.at(owner), kx::kModMemoryBudgetBytes);
    EXPECT_GT(budget.held.at(owner), kx::kModMemoryBudgetBytes - per_frame);
}

} // namespace

namespace {

// What a mod's copies hold goes back when they are destroyed: a mod copying and destroying an
// object every frame holds no more after two hundred frames than after the first.
TEST(ModFunctions, AnEntityAModCopiesIsHeldUntilItIsDestroyed) {
    if (kx::platform::HeapBytesInUse() == 0) GTEST_SKIP() << "a heap that can't tell (a sanitizer's)";
    ModHost run;
    run.host.scene.registry.emplace<kx::NameComponent>(run.game_entity, "Crate");
    ASSERT_TRUE(run.StartMod("game.kept = {}\nfunction on_update() game.kept[#game.kept + 1] = spawn('Crate') end"));
    kx::ScriptInstance& instance = run.host.impl().instances.back();
    kx::ModBudget& budget = run.host.impl().lua->budget;
    const uint32_t owner = budget.OwnerOf("m1");
    for (int i = 0; i < 50; ++i) {
        lua_pushnumber(run.host.L(), 0.016);
        run.host.impl().CallScript(instance, instance.on_update, 1);
    }
    ASSERT_FALSE(instance.stopped) << run.LastError();
    ASSERT_GT(budget.held.size(), owner);
    const size_t fifty = budget.held[owner];
    EXPECT_GT(fifty, 0u);
    ASSERT_EQ(run.host.Run("for _, e in ipairs(game.kept) do e:destroy() end"), "");
    run.host.scripts.Update(0.016f);
    EXPECT_LT(budget.held[owner], fifty);
}

} // namespace
