// The script host: a level's start and stop, instances and their callbacks, the error report,
// the registered surface, entity values, the per-frame update and its timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "ScriptTestHost.h"
#include "base/Profiler.h"
#include "input/InputMap.h"
#include "scene/NodeExtras.h"
#include "script/ApiSurface.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"

using namespace kx;
using scripttest::Host;

namespace {

// The instance is named after the object plus ".lua", so an object "Door" is later found as
// "Door.lua" in InstanceGlobal and in error texts. Only the component is added here. The instance
// itself comes with Start, or with AttachScriptFile when the level already runs.
entt::entity AddScripted(Scene& scene, const std::string& name, const std::string& source) {
    const entt::entity e = scene.CreateEntity(name);
    scene.registry.emplace<Script>(e, Script{name + ".lua", source, ""});
    return e;
}

// The stderr of `work`.
template <class Work> std::string Captured(Work&& work) {
    // GoogleTest allows one stderr capture at a time, so `work` must not capture by itself or call
    // this helper again. The text is gone from the console afterwards, which is why many
    // expectations print `err` on failure.
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

} // namespace

// ---- a level's start and stop

TEST(ScriptHost, ALevelStartsItsScriptsInOrderAndCountsThem) {
    Host h;
    // First is created before Second, yet the expected list further down has Second.lua ahead of
    // First.lua. The creation order of these two lines matters to the test.
    const entt::entity first = AddScripted(h.scene, "First", "order = (order or '') .. 'a'");
    const entt::entity second = AddScripted(h.scene, "Second", "function on_start(self) print('second starts') end");
    const entt::entity spare = AddScripted(h.scene, "Spare", "print('a template never starts')");
    // The Template component is what keeps Spare from starting. Its script would print a line with
    // the word "template", so the last check on `err` proves that not even its top level ran.
    h.scene.registry.emplace<Template>(spare);
    h.scene.scene_script = "print('the scene')";
    const std::string err = Captured([&] { h.Start({{"startup.lua", "function on_start() print('startup starts') end"}}); });

    // The built-in script comes first, then the scene's own script, then the scripts passed to
    // Start, and the objects' scripts last with the newer object ahead of the older one.
    EXPECT_EQ(h.InstanceNames(),
              (std::vector<std::string>{"population.lua (built in)", "Scene script", "startup.lua", "Second.lua",
                                        "First.lua"}));
    EXPECT_TRUE(h.impl().FindInstance(first) && h.impl().FindInstance(second));
    EXPECT_FALSE(h.impl().FindInstance(spare));
    EXPECT_NE(err.find("lua: the scene\n"), std::string::npos) << err;
    // The on_start callbacks follow the instance order, so a level script has started before any
    // object's script does.
    EXPECT_LT(err.find("lua: startup starts"), err.find("lua: second starts")) << err;
    // Five are the built-in script, the scene script, startup.lua and the two objects. The
    // template isn't counted.
    EXPECT_NE(err.find("[Quillmoor] info  Scripts: 5 running\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("template"), std::string::npos) << err;

    // Without any script the living world still runs.
    Host empty;
    // The one running script is population.lua, which needs no level script to start it.
    EXPECT_NE(Captured([&] { empty.Start(); }).find("Scripts: 1 running"), std::string::npos);
}

TEST(ScriptHost, TwoStartsLeaveOneStateWithTheSecondLevelsScripts) {
    Host h;
    h.scripts.Stop();  // stopping what never started is nothing
    // The first level leaves two things behind that must not reach the second: a variable and a
    // timer. No Update runs before the next Start, so the timer is still waiting then.
    h.Start({{"one.lua", "from_one = true; after(0, function() fired = true end)"}});
    // There is no Stop between the two calls on purpose: Start has to clear away a level that
    // still runs.
    h.Start({{"two.lua", "from_two = true"}});
    ASSERT_TRUE(h.scripts.Running());
    EXPECT_EQ(h.InstanceNames(), (std::vector<std::string>{"population.lua (built in)", "two.lua"}));
    EXPECT_EQ(h.Eval("from_one"), "nil");
    EXPECT_EQ(h.InstanceGlobal("two.lua", "from_two"), "true");
    // The timer from one.lua never got an update to fire in, so only the restart can have emptied
    // this list.
    EXPECT_TRUE(h.impl().timers.empty());
    h.scripts.Stop();
    EXPECT_FALSE(h.scripts.Running());
    // Both this Update and the Stop after it act on a host that has already stopped, and both must
    // do nothing.
    h.scripts.Update(0.1f);  // nothing runs between levels
    h.scripts.Stop();
}

TEST(ScriptHost, TheGameTableStartsFromTheInitialState) {
    struct Case {
        const char* state;
        const char* seen;
    };
    // Only text that parses to a JSON object fills the game table. Empty text, an array and broken
    // JSON still give scripts a table, just one without `a`, so a script can index `game` without
    // checking it. The number 1 arrives as a Lua integer, as a float would print as 1.0.
    const Case cases[] = {
        {"", "table 0"},
        {"[1, 2]", "table 0"},
        {"not json", "table 0"},
        {R"({"a": 1})", "table 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Host h;
        // The state is set before Start because the script reads `game` at its top level, and the
        // table has to be filled by then. Each case gets a fresh host for the same reason.
        h.context.game_state = c.state;
        h.Start({{"reads.lua", "seen = type(game) .. ' ' .. tostring(game.a or 0)"}});
        EXPECT_EQ(h.InstanceGlobal("reads.lua", "seen"), c.seen);
    }
    Host h;
    h.Start({{"sets.lua", "game.level = 2; game.items = {'key', 'map'}"}});
    // The keys come out alphabetically here although `level` was set first, the Lua list becomes a
    // JSON array, and the integer 2 isn't turned into 2.0.
    EXPECT_EQ(h.scripts.GameStateJson(), R"({"items":["key","map"],"level":2})");
    // Run works on the shared globals, so this takes away the table that GameStateJson reads. The
    // answer is then empty text, not "{}" or "null".
    h.Run("game = nil");
    EXPECT_EQ(h.scripts.GameStateJson(), "");
    h.scripts.Stop();
    EXPECT_EQ(h.scripts.GameStateJson(), "");
}

TEST(ScriptHost, TheSeventhErrorPushesOutTheFirst) {
    Host h;
    h.Start();
    // The capture only keeps the seven reports out of the test's own output; its result is
    // dropped.
    Captured([&] {
        for (int i = 1; i <= 7; ++i) h.impl().ReportError("who", "error " + std::to_string(i));
    });
    // The list holds the newest six with the oldest in front. After seven reports "error 1" is
    // gone, so the front is "error 2" and the back "error 7".
    ASSERT_EQ(h.context.script_errors.size(), 6u);
    EXPECT_EQ(h.context.script_errors.front(), "who: error 2");
    EXPECT_EQ(h.context.script_errors.back(), "who: error 7");
}

// ---- instances

TEST(ScriptHost, SelfIsTheObjectInCallbacksAndNilAtTopLevel) {
    Host h;
    // The callbacks name their parameter `me`, so `self` inside on_start is not that parameter but
    // a name the host provides while it calls. The object therefore arrives both ways. At top
    // level `self` is still nil, which `at_top` records.
    AddScripted(h.scene, "Door", R"(
at_top = tostring(self)
function on_start(me) started_with = tostring(me); self_in_start = tostring(self) end
function on_update(me, dt) updated_with = tostring(me) .. ' ' .. dt end
)");
    // This script belongs to no object, so its on_update gets dt as the first argument instead of
    // an Entity.
    h.Start({{"level.lua", "function on_update(dt) level_dt = dt end"}});
    // 0.5 is exact in binary and prints as "0.5" after the step from float to Lua's double. A
    // value such as 0.1f would print with a tail of extra digits and break the text comparisons.
    h.scripts.Update(0.5f);
    EXPECT_EQ(h.InstanceGlobal("Door.lua", "at_top"), "nil");
    EXPECT_EQ(h.InstanceGlobal("Door.lua", "started_with"), "Entity(Door)");
    EXPECT_EQ(h.InstanceGlobal("Door.lua", "self_in_start"), "Entity(Door)");
    EXPECT_EQ(h.InstanceGlobal("Door.lua", "updated_with"), "Entity(Door) 0.5");
    EXPECT_EQ(h.InstanceGlobal("level.lua", "level_dt"), "0.5");
    // What a script assigns at top level stays in its own table.
    EXPECT_EQ(h.Eval("at_top"), "nil");
}

TEST(ScriptHost, AFailingScriptIsReportedAndTheOthersRun) {
    Host h;
    std::string err = Captured([&] {
        // The three scripts fail at different stages: broken.lua doesn't compile, raises.lua
        // compiles but fails while its top level runs, and fine.lua starts well and fails inside
        // its second on_update.
        h.Start({{"broken.lua", "x = = 1"},
                 {"raises.lua", "error('at the top')"},
                 {"fine.lua", "function on_update() n = (n or 0) + 1; if n == 2 then error('second update') end end"}});
        for (int i = 0; i < 4; ++i) h.scripts.Update(0.1f);
    });
    // A script that fails before its top level has finished leaves no instance. One that fails in
    // a callback keeps its place in the list and is only skipped from then on.
    EXPECT_EQ(h.InstanceNames(), (std::vector<std::string>{"population.lua (built in)", "fine.lua"}));
    // The first "broken.lua" is the host's label for the script, the second is Lua's own position,
    // the chunk name and line.
    EXPECT_NE(err.find("[Quillmoor] error Script broken.lua: broken.lua:1: unexpected symbol near '='"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Quillmoor] error Script raises.lua: raises.lua:1: at the top"), std::string::npos) << err;
    // Reported once, then the instance is skipped.
    EXPECT_EQ(h.InstanceGlobal("fine.lua", "n"), "2");
    // Four updates ran and the second one failed. Had the instance been called again after that,
    // `n` would be past 2. The loop counts how often the message itself was written.
    size_t reports = 0;
    for (size_t at = err.find("second update"); at != std::string::npos; at = err.find("second update", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << err;
    // One entry for each of the three failures, compile, top level and callback, all in the same
    // list.
    EXPECT_EQ(h.context.script_errors.size(), 3u);
}

TEST(ScriptHost, AnOnStartThatAttachesAScriptSeesItsOnStartInTheSamePass) {
    Host h;
    // Late has no Script component when the level starts, so Start gives it no instance and the
    // attach below is the only way it can get one.
    const entt::entity late = h.scene.CreateEntity("Late");
    h.Start();
    // Attaching gives the object its instance and runs its on_start at once; a second attach is
    // nothing.
    h.scene.registry.emplace<Script>(late, Script{"late.lua", "count = (count or 0) + 1; function on_start() "
                                                              "started = (started or 0) + 1 end", ""});
    h.scripts.AttachScriptFile(late);
    h.scripts.AttachScriptFile(late);
    // `count` goes up when the chunk runs and `started` when on_start runs. Both read 1 after two
    // attach calls.
    EXPECT_EQ(h.InstanceGlobal("late.lua", "count"), "1");
    EXPECT_EQ(h.InstanceGlobal("late.lua", "started"), "1");
}

TEST(ScriptHost, UpdatesSkipGonePausedAndStoppedInstances) {
    Host h;
    const entt::entity gone = AddScripted(h.scene, "Gone", "function on_update() n = (n or 0) + 1 end");
    const entt::entity paused = AddScripted(h.scene, "Paused", "function on_update() n = (n or 0) + 1 end");
    h.Start();
    h.scripts.Update(0.1f);
    // Destroying the entity directly in the registry leaves its instance in the list, and its
    // variables can still be read below. The update therefore has to find out for itself that the
    // object is gone before it calls the script.
    h.scene.registry.destroy(gone);
    h.scripts.SetScriptSuspended(paused, true);
    // Suspending is a flag and not a counter: after two calls with true, the single call with
    // false below is enough to resume the script.
    h.scripts.SetScriptSuspended(paused, true);
    h.scripts.Update(0.1f);
    // The first update brought both counters to 1. The second skipped both, one for its destroyed
    // object and one for being suspended. The third calls only the resumed one, which reaches 2.
    EXPECT_EQ(h.InstanceGlobal("Gone.lua", "n"), "1");
    EXPECT_EQ(h.InstanceGlobal("Paused.lua", "n"), "1");
    h.scripts.SetScriptSuspended(paused, false);
    h.scripts.Update(0.1f);
    EXPECT_EQ(h.InstanceGlobal("Paused.lua", "n"), "2");
}

// The same calls whether the profiler records the frame or not: every live instance once a
// frame, a failing one stopped after its error, an object's with its Entity, an object-less one
// with dt alone.
TEST(ScriptHost, UpdatesCallTheSameWithAndWithoutTheProfiler) {
    for (const bool profiled : {false, true}) {
        SCOPED_TRACE(profiled ? "profiled" : "plain");
        Host h;
        AddScripted(h.scene, "Good", "function on_update(self, dt) n = (n or 0) + 1; seen = tostring(self) end");
        AddScripted(h.scene, "Bad", "function on_update() n = (n or 0) + 1; if n == 2 then error('second') end end");
        // `more` is there to catch a second argument. Its type must be nil, so a script without an
        // object gets dt and nothing after it.
        h.Start({{"loose.lua", "function on_update(dt, more) n = (n or 0) + 1; args = type(dt) .. ' ' .. type(more) end"}});
        // The profiler switch is static and outlives this host, so it is turned off again right
        // after the updates and doesn't stay on for the tests that follow.
        CpuProfiler::SetEnabled(profiled);
        const std::string err = Captured([&] {
            for (int i = 0; i < 4; ++i) h.scripts.Update(0.25f);
        });
        CpuProfiler::SetEnabled(false);
        EXPECT_EQ(h.InstanceGlobal("Good.lua", "n"), "4");
        EXPECT_EQ(h.InstanceGlobal("Good.lua", "seen"), "Entity(Good)");
        // Bad raises when its counter reaches 2 and is skipped in frames three and four, while the
        // other two scripts reach 4.
        EXPECT_EQ(h.InstanceGlobal("Bad.lua", "n"), "2");
        EXPECT_EQ(h.InstanceGlobal("loose.lua", "n"), "4");
        EXPECT_EQ(h.InstanceGlobal("loose.lua", "args"), "number nil");
        EXPECT_NE(err.find("Script Bad.lua: Bad.lua:1: second"), std::string::npos) << err;
        EXPECT_EQ(h.context.script_errors.size(), 1u);
    }
}

// Endless recursion runs into Lua's limits: the Lua stack's (a million frames deep) or the C
// stack's (recursion through metamethods and protected calls). Each is reported once with a
// traceback cut to its first and last frames, its instance stops and the others go on.
TEST(ScriptHost, RunawayRecursionIsReportedOnceAndTheOthersGoOn) {
    struct Case {
        const char* name;
        const char* on_update;
        const char* error;
    };
    // In "Lua calls" and "a coroutine" the addition after the call matters: a plain `return f()`
    // is a tail call, which uses no stack and would loop forever instead of overflowing. In
    // "protected calls" error(e, 0) passes the message on without adding a position at each level.
    // The coroutine has a Lua stack of its own, and wrap carries its error out to the callback.
    const Case cases[] = {
        {"Lua calls", "local function f(n) return 1 + f(n + 1) end f(1)", "stack overflow"},
        {"a metamethod", "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) local x = t.x",
         "C stack overflow"},
        {"protected calls", "local function f() local _, e = pcall(f) error(e, 0) end f()", "stack overflow"},
        {"a coroutine", "coroutine.wrap(function() local function f() return 1 + f() end f() end)()", "stack overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        AddScripted(h.scene, "Good", "function on_update() n = (n or 0) + 1 end");
        // The counter goes up before the recursion begins, so `n` tells how often the callback was
        // entered. It must stay at 1 over three updates.
        AddScripted(h.scene, "Runaway", std::string("function on_update() n = (n or 0) + 1\n") + c.on_update + " end");
        h.Start();
        const std::string err = Captured([&] {
            for (int i = 0; i < 3; ++i) h.scripts.Update(0.1f);
        });
        EXPECT_EQ(h.InstanceGlobal("Good.lua", "n"), "3");
        EXPECT_EQ(h.InstanceGlobal("Runaway.lua", "n"), "1");
        // This has to be an ASSERT, because the next line reads the first entry and the list could
        // be empty.
        ASSERT_EQ(h.context.script_errors.size(), 1u) << err;
        const std::string& report = h.context.script_errors[0];
        EXPECT_NE(report.find(c.error), std::string::npos) << report;
        EXPECT_NE(report.find("stack traceback:"), std::string::npos) << report;
        EXPECT_LT(std::count(report.begin(), report.end(), '\n'), 40) << report;
        // The state goes on: a fresh deep call works after the overflow has unwound.
        EXPECT_EQ(h.Run("local function d(n) if n == 0 then return 0 end return 1 + d(n - 1) end assert(d(10000) == 10000)"),
                  "");
    }
}

TEST(ScriptHost, AModsCallsAreReportedAsTheModsAndCounted) {
    // A mod's script runs through the same StartInstance as others, with the mod's name as the
    // last argument. That name then shows up in the report as "mod m1: " after the script's label.
    Host h;
    h.Start();
    // Until the sandbox is built a mod's code sees an empty environment: error is nil too.
    ASSERT_TRUE(h.impl().StartInstance(entt::null, "m1 (loop.lua)", "function on_update() error('x') end", "", "m1"));
    // With `error` missing from the environment, the call to it is a call of a nil value, which
    // raises an error all the same. The check therefore looks only at the prefix and not at the
    // message.
    const std::string err = Captured([&] { h.scripts.Update(0.1f); });
    EXPECT_NE(err.find("Script m1 (loop.lua): mod m1: "), std::string::npos) << err;
    EXPECT_EQ(h.impl().stopped_count, 1);
}

// ---- the registered surface

TEST(ScriptHost, ScriptsSeeTheWholeSurfaceAndNoMore) {
    Host h;
    h.Start();
    // These names must be absent from the globals. `require` on the next line must be a function
    // even though `package` is not there.
    EXPECT_EQ(h.Run("assert(package == nil and io == nil and debug == nil and __kx_require == nil)"), "");
    EXPECT_EQ(h.Run("assert(string and table and math and coroutine and os and utf8 and type(require) == 'function')"),
              "");
    EXPECT_EQ(h.Run("assert(next(time) == 'now' or next(time) == nil)"), "");
    // No initial state was given, so `game` is an empty table. The persist functions have a table
    // of their own and are not reached through `net`.
    EXPECT_EQ(h.Run("assert(type(game) == 'table' and next(game) == nil and net.persist == nil)"), "");
    struct Count {
        const char* table;
        int functions;
    };
    // These are exact counts. Adding or removing a function in one of these tables needs the
    // number changed here, and a value that is not a function fails the inner assert.
    const Count counts[] = {{"net", 46},    {"persist", 9}, {"vr", 12},      {"scripts", 3}, {"console", 2},
                            {"crowds", 17}, {"destruction", 11}, {"terrain", 4}, {"input", 42}, {"access", 8},
                            {"ui", 33},     {"camera", 19}, {"cameras", 12}, {"layers", 8}, {"mods", 10},
                            {"grapple", 11}, {"body", 4}};
    // The count is written as a function called in place because Eval takes an expression. If the
    // assert in it fails, Eval returns an error text, which can't equal the number.
    for (const Count& c : counts)
        EXPECT_EQ(h.Eval("(function() local n = 0; for _, f in pairs(" + std::string(c.table) +
                         ") do assert(type(f) == 'function'); n = n + 1 end; return n end)()"),
                  std::to_string(c.functions))
            << c.table;
    // Every Entity member, each key once (look_at twice in the lists), the 18 members the
    // built-in abilities script adds (attr, apply_effect, give_ability, activate, ...) and the
    // behaviour runtime's `behaviour`.
    size_t members = 0;
    for (MemberList list : {kEntityMembers, kEntityCuttingMembers, kEntityKnifeMembers, kEntityDestructionMembers,
                            kEntityCharacterMembers, kEntityMotionMembers, kEntityTextureMembers, kEntitySpeechMembers})
        members += list.size();
    EXPECT_EQ(members, 191u);
    // PushMembers leaves the table on the Lua stack. Storing it as a global pops it again and
    // makes it reachable for the expression below.
    lua::PushMembers(h.L(), kEntityType);
    lua_setglobal(h.L(), "entity_members");
    // The 191 listed members hold look_at twice, which is 190 different keys. With the 18 from the
    // abilities script and `behaviour` that makes 209.
    EXPECT_EQ(h.Eval("(function() local n = 0; for _ in pairs(entity_members) do n = n + 1 end; return n end)()"),
              "209");
}

TEST(ScriptHost, ForwardersAndNeutralAnswers) {
    Host h;
    h.Start();
    struct Case {
        const char* expression;
        const char* value;
    };
    // On a level with nothing in it these calls must give a usable answer instead of raising an
    // error. The cases with # also need a table to come back, as taking the length of nil is an
    // error. A glyph is returned as a token with the action's name in it, and a device that is not
    // a string is left out of the token.
    const Case cases[] = {
        {"input.glyph('jump')", "{@jump}"},
        {"input.glyph('jump', 'pad')", "{@jump:pad}"},
        {"input.glyph('jump', 3)", "{@jump}"},
        {"mods.changed()", "false"},
        {"#find_all('Crate')", "0"},
        {"input.down('W')", "false"},
        {"select('#', ui.video('intro.mp4'))", "3"},
        {"tostring(terrain.height(1, 2))", "nil"},
        {"#animations()", "0"},
        {"scripts.reloads()", "0"},
        {"net.stats().frame_ms", "0.0"},
        {"net.host()", "false"},
        {"#trail_markers()", "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.expression), c.value) << c.expression;
}

// ---- entity values

TEST(ScriptHost, EntityValuesCompareByHandleAndPrintTheirName) {
    Host h;
    const entt::entity crate = h.scene.CreateEntity("Crate");
    const entt::entity gone = h.scene.CreateEntity("Gone");
    h.Start();
    // Each push makes a new Lua value, so `a` and `b` are two values for one entity. They are
    // equal through the type's own comparison but not under rawequal. The null entity becomes
    // plain nil.
    ScriptSystem::Impl::EntityObject(h.L(), crate);
    lua_setglobal(h.L(), "a");
    ScriptSystem::Impl::EntityObject(h.L(), crate);
    lua_setglobal(h.L(), "b");
    ScriptSystem::Impl::EntityObject(h.L(), gone);
    lua_setglobal(h.L(), "c");
    ScriptSystem::Impl::EntityObject(h.L(), entt::null);
    lua_setglobal(h.L(), "none");
    // The entity is destroyed after its Lua value was made. The script still holds the value, so
    // comparing and printing it must work without the entity.
    h.scene.registry.destroy(gone);
    EXPECT_EQ(h.Run("assert(a == b and not rawequal(a, b) and a ~= c and none == nil)"), "");
    EXPECT_EQ(h.Eval("a"), "Entity(Crate)");
    EXPECT_EQ(h.Eval("c"), "Entity(destroyed)");
    // Lua compares a userdata with a number as unequal without asking the type. Two userdata, as
    // with vec3() in the next check, do go to the type's comparison, which then rejects an
    // argument that is no Entity.
    EXPECT_EQ(h.Eval("a == 1"), "false");
    EXPECT_NE(h.Eval("a == vec3()").find("stack index 2, expected Entity, received userdata"), std::string::npos);
    // `valid` exists but can only be read, while `nosuch` isn't known at all. Both writes fail,
    // each with its own message.
    EXPECT_EQ(h.Run("a.valid = false"), "sol: cannot write to a readonly property");
    EXPECT_EQ(h.Run("a.nosuch = 1"),
              "sol: cannot set (new_index) into this object: no defined new_index operation on usertype");
    EXPECT_EQ(h.Eval("Entity()"), "error: sol: cannot call this constructor (tagged as non-constructible)");
}

// ---- the update and its timers

TEST(ScriptHost, TimersFireInTheirOrderFromTheNextUpdateOnAndSurviveErrors) {
    Host h;
    std::string err = Captured([&] {
        h.Start({{"timers.lua", R"(
log = ''
after(0.2, function() log = log .. 'a' end)
after(0.1, function() log = log .. 'b' end)
after(0.1, function() error('this timer fails') end)
after(0.1, function() log = log .. 'c' end)
after(0/0, function() log = log .. 'n' end)
after(1/0, function() log = log .. 'i' end)
function on_update()
    if not asked then
        asked = true
        after(0, function() log = log .. 'z' end)
    end
end
)"}});
        // The test sets the game time by hand, and the timers are measured against it. At 0 the
        // delays of 0.1 and 0.2 are not due, but NaN and infinity count as due at once.
        h.context.game_time = 0.0f;
        h.scripts.Update(0.0f);  // due: the two that are no finite delays
        EXPECT_EQ(h.InstanceGlobal("timers.lua", "log"), "ni");
        h.context.game_time = 0.0f;
        // The on_update of the previous call asked for after(0). Even a zero delay waits for the
        // next update, so "z" is missing from the log before this call and present after it.
        h.scripts.Update(0.0f);  // after(0) from the last update
        EXPECT_EQ(h.InstanceGlobal("timers.lua", "log"), "niz");
        h.context.game_time = 0.5f;
        // At 0.5 every remaining timer is due. The 0.2 timer was registered first and so writes
        // "a" ahead of the 0.1 timers. The one that fails sits between "b" and "c", and "c" still
        // runs.
        h.scripts.Update(0.5f);  // registration order, not due order
        EXPECT_EQ(h.InstanceGlobal("timers.lua", "log"), "nizabc");
    });
    EXPECT_NE(err.find("[Quillmoor] error Script after(): timers.lua:5: this timer fails"), std::string::npos) << err;
    EXPECT_EQ(h.Eval("time.now"), "0.5");
    EXPECT_EQ(h.Eval("time.delta"), "0.5");
}

TEST(ScriptHost, FrameHooksAddedByHooksRunWithoutMovingTheRunningOne) {
    Host h;
    h.Start();
    std::vector<int> ran;
    h.impl().frame_hooks.push_back([&] {
        ran.push_back(1);
        // Sixty-four additions during the call are enough to make a growing array reallocate. If
        // that moved the hook that is running, its captured references would be gone when it
        // pushes the 3.
        for (int i = 0; i < 64; ++i) h.impl().frame_hooks.push_back([&] { ran.push_back(2); });
        ran.push_back(3);  // this hook's own captures are still in place
    });
    h.scripts.Update(0.1f);
    // The hook adds 2 numbers itself and its 64 new hooks add one each, so they all ran in the
    // same update. The 3 in second place shows that they waited until the first hook had returned.
    ASSERT_EQ(ran.size(), 66u);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 3);
}

TEST(ScriptHost, PauseButtonsAreTakenOnceAndOutOfRangeIsConsumed) {
    Host h;
    h.Start();
    ASSERT_EQ(h.Run("pressed = 0; function press() pressed = pressed + 1 end"), "");
    lua_getglobal(h.L(), "press");
    // The protected function keeps its own hold on `press`, so the copy on the stack is popped
    // right after and the stack stays balanced.
    h.impl().pause_buttons.push_back(lua::MakeProtected(h.L(), -1));
    lua_pop(h.L(), 1);
    // 0 is the only valid index with one button, 5 lies past the end and -1 means that nothing was
    // pressed. The field is back at -1 after each update, so one press can't fire twice.
    for (int pressed : {0, 5, -1}) {
        h.context.pause_button_pressed = pressed;
        h.scripts.Update(0.1f);
        EXPECT_EQ(h.context.pause_button_pressed, -1);
    }
    EXPECT_EQ(h.Eval("pressed"), "1");
}

// ---- small host helpers

TEST(ScriptHost, ViewShotCamerasFaceTheirDirection) {
    struct Case {
        glm::vec3 direction;
        float pitch, yaw;
    };
    // Yaw 0 looks along +X and -90 along -Z. Looking straight up leaves the yaw open, and -90 is
    // the value expected there.
    const Case cases[] = {{{0, 1, 0}, 90.0f, -90.0f}, {{1, 0, 0}, 0.0f, 0.0f}, {{0, 0, -1}, 0.0f, -90.0f}};
    Camera base;
    // The base's roll must not be carried over, as the shot has to be level, while the near plane
    // has to be kept.
    base.roll = 12.0f;
    base.near_plane = 0.3f;
    for (const Case& c : cases) {
        const Camera shot = MakeViewCamera(base, {1, 2, 3}, c.direction, 50.0f);
        EXPECT_NEAR(shot.pitch, c.pitch, 1e-3f);
        EXPECT_NEAR(shot.yaw, c.yaw, 1e-3f);
        EXPECT_TRUE(shot.view_shot);
        EXPECT_EQ(shot.roll, 0.0f);
        EXPECT_EQ(shot.fov, 50.0f);
        EXPECT_EQ(shot.near_plane, 0.3f);  // the rest is the base's
    }
}

TEST(ScriptHost, OffsetsKeepTheirWorldLengthUnderScale) {
    const glm::mat4 doubled = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
    // Under a scale of 2 a local offset of 0.5 is 1 unit long in the world, so the asked length is
    // divided by the scale.
    EXPECT_EQ(OffsetWithoutScale(doubled, {1, 0, 0}), glm::vec3(0.5f, 0.0f, 0.0f));
    // With a scale of zero the division would give infinity. The result is held to a large finite
    // number, 1e6 for an offset of 1.
    const glm::vec3 flat = OffsetWithoutScale(glm::scale(glm::mat4(1.0f), glm::vec3(0.0f)), {1, 1, 1});
    EXPECT_TRUE(std::isfinite(flat.x) && flat.x == 1e6f);
}

TEST(ScriptHost, AMeshPoseFingerprintFollowsWhatMovesAgainstTheBase) {
    Host h;
    const entt::entity base = h.scene.CreateEntity("Base");
    const entt::entity part = h.scene.CreateEntity("Part");
    h.scene.registry.emplace<Parent>(part, Parent{base});
    h.scene.registry.emplace<MeshRenderer>(part);
    h.Start();
    const ScriptSystem::Impl& impl = h.impl();
    const uint64_t first = impl.MeshPoseFingerprint(base, {part});
    // Zero is the answer when no listed part is left, as the end of the test shows, so a real pose
    // must not give it.
    EXPECT_NE(first, 0u);
    h.scene.registry.get<Transform>(base).position = {5, 0, 0};  // the group moves as a whole
    EXPECT_EQ(impl.MeshPoseFingerprint(base, {part}), first);
    // Now the part moves within its parent while the base stays, which changes its pose against
    // the base and so the fingerprint.
    h.scene.registry.get<Transform>(part).position = {0, 1, 0};
    EXPECT_NE(impl.MeshPoseFingerprint(base, {part}), first);
    h.scene.registry.get<MeshRenderer>(part).visible = false;
    // A hidden part still counts and gives a fingerprint that isn't zero. The value is taken
    // before the part is destroyed, after which its stale handle in the list is passed over.
    const uint64_t hidden = impl.MeshPoseFingerprint(base, {part});
    h.scene.registry.destroy(part);
    EXPECT_EQ(impl.MeshPoseFingerprint(base, {part}), 0u);
    EXPECT_NE(hidden, 0u);
}

TEST(ScriptHost, ALayerTakesTheWholeTree) {
    Host h;
    const entt::entity root = h.scene.CreateEntity("Root");
    const entt::entity child = h.scene.CreateEntity("Child");
    const entt::entity grandchild = h.scene.CreateEntity("Grandchild");
    const entt::entity other = h.scene.CreateEntity("Other");
    // The links are made from the bottom up so that the result can't depend on the order in which
    // they were added.
    h.scene.registry.emplace<Parent>(grandchild, Parent{child});  // made before its parent's link
    h.scene.registry.emplace<Parent>(child, Parent{root});
    h.Start();
    h.impl().AddToLayer(root, "night");
    // Each member of the tree gets a component of its own, the grandchild too, although only the
    // root was named in the call.
    for (entt::entity e : {root, child, grandchild}) {
        const DataLayer* layer = h.scene.registry.try_get<DataLayer>(e);
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->layer, "night");
        EXPECT_EQ(layer->saved_intensity, -1.0f);
        EXPECT_TRUE(layer->pending);
    }
    EXPECT_FALSE(h.scene.registry.all_of<DataLayer>(other));
}

TEST(ScriptHost, ActionHandlersGetTheirPhasesOfTheFrame) {
    InputMap input;  // outlives the host, whose script system resets its actions as it stops
    Host h;
    h.context.input = &input;
    const int32_t jump = input.actions.DefineAction("jump", ValueType::Button, "");
    const int32_t other = input.actions.DefineAction("other", ValueType::Axis1D, "");
    h.Start();
    // The handler writes each call down as action, phase, value and x. `value` prints as a boolean
    // for a Button action.
    ASSERT_EQ(h.Run("calls = {}; function handler(e) calls[#calls + 1] = e.action .. ' ' .. e.event .. ' ' .. "
                    "tostring(e.value) .. ' ' .. e.x end; function fails() error('handler trouble') end"),
              "");
    const auto subscribe = [&](const char* function, int32_t action, uint32_t phases) {
        lua_getglobal(h.L(), function);
        h.impl().action_subscriptions.push_back({h.impl().next_action_id++, action, phases,
                                                 lua::MakeProtected(h.L(), -1)});
        lua_pop(h.L(), 1);
    };
    // The phases are a bit mask. With Started and Completed set, the Triggered event of the same
    // action must not reach the handler.
    subscribe("handler", jump, kEventStarted | kEventCompleted);
    subscribe("fails", other, kEventTriggered);
    // The events are written in by hand, without a device. The one whose handler fails stands
    // before the last jump event, so the second entry in `calls` also proves that an error doesn't
    // hold up the events after it.
    input.actions.events = {{jump, kEventStarted, 1.0f, 0.0f},
                            {jump, kEventTriggered, 1.0f, 0.0f},
                            {other, kEventTriggered, 0.5f, 0.0f},
                            {jump, kEventCompleted, 0.0f, 0.0f}};
    testing::internal::CaptureStderr();
    h.scripts.Update(0.1f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Eval("table.concat(calls, ', ')"), "jump started false 1.0, jump completed false 0.0");
    // The report names the action that was subscribed to and not a script. "code" is the chunk
    // name of text passed to Run.
    EXPECT_NE(err.find("Script input.on_action(\"other\"): code:1: handler trouble"), std::string::npos) << err;
}
