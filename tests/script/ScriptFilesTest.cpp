// Scripts from files: modules through require, and hot reload carrying a script's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ScriptTestHost.h"
#include "script/HotReload.h"
#include "scene/components/World.h"

using namespace kx;
using scripttest::FreshFolder;
using scripttest::Host;
using scripttest::WriteFile;

namespace fs = std::filesystem;

namespace {

// A level folder "levels" with its scripts folder; script files are allowed (a developer's run).
class ScriptFiles : public testing::Test {
protected:
    // The folder and the script_files switch are set here, but Start is left to each test, which
    // first writes the files its level needs. The level sits one folder below root, so a test can
    // put a file outside the level that TearDown still removes.
    void SetUp() override {
        root = FreshFolder();
        level = root / "levels";
        fs::create_directories(level / "scripts");
        host.scene.level_folder = level.string();
        host.context.script_files = true;
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes the file so that its write time surely differs from the one before.
    void Rewrite(const fs::path& path, const std::string& text) {
        WriteFile(path, text);
        // Two writes in quick succession can get the same time stamp, and an unforced HotReload
        // would then take the file for unchanged.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
    }

    fs::path root, level;
    Host host;
};

} // namespace

TEST_F(ScriptFiles, RequireFindsEachModuleOnceUnderAnySpelling) {
    // `loads` counts how often the file runs. The cases below require util five times under three
    // spellings, and the count has to stay at 1.
    WriteFile(level / "scripts" / "util.lua", "loads = (loads or 0) + 1\nreturn {answer = 42}\n");
    WriteFile(level / "scripts" / "sub" / "inner.lua", "return 'inner'");
    // The file starts with a UTF-8 byte order mark, which is no Lua syntax and has to be dropped
    // before the text is compiled. It lies in the level folder itself, which is searched besides
    // scripts.
    WriteFile(level / "beside.lua", "\xEF\xBB\xBFreturn 'beside the level'");
    // A module that returns nothing yields true, as with Lua's own require, while an explicit
    // false from no.lua is handed on as it is.
    WriteFile(level / "scripts" / "silent.lua", "x = 1");
    WriteFile(level / "scripts" / "no.lua", "return false");
    // On a file system that ignores case the second write would replace the first, and the last
    // case would fail.
    WriteFile(level / "scripts" / "Case.lua", "return 'upper'");
    WriteFile(level / "scripts" / "case.lua", "return 'lower'");
    host.Start();
    struct Case {
        const char* expression;
        const char* value;
    };
    // Comparing tables with == in Lua compares identity, so the second case proves that the
    // spellings share one table and not just equal contents.
    const Case cases[] = {
        {"require('util').answer", "42"},
        {"require('util.lua') == require('util') and require('./util') == require('util')", "true"},
        {"loads", "1"},
        {"require('sub\\\\inner') .. ' ' .. require('sub/inner')", "inner inner"},
        {"require('beside')", "beside the level"},
        {"require('silent')", "true"},
        {"require('no')", "false"},
        {"require('Case') .. ' ' .. require('case')", "upper lower"},  // Linux folders tell case apart
    };
    for (const Case& c : cases) EXPECT_EQ(host.Eval(c.expression), c.value) << c.expression;
    // The seven are util, sub/inner, beside, silent, no, Case and case: one entry for each file,
    // however often it was required. util was required first and so stands in front, and its chunk
    // name starts at the level folder's own name instead of the full path.
    EXPECT_EQ(host.impl().modules.size(), 7u);
    EXPECT_EQ(host.impl().modules.front().chunk_name, (fs::path("levels") / "scripts" / "util.lua").string());
}

TEST_F(ScriptFiles, RequireRefusesWhatIsNoModuleOfTheLevel) {
    // This file really exists, so "not found" for ../outside comes from the path being refused;
    // `escaped` would give away a run.
    WriteFile(root / "outside.lua", "escaped = true; return 1");
    WriteFile(level / "scripts" / "fails.lua", "tries = (tries or 0) + 1\nerror('module trouble')");
    // Requiring a loads b, which requires a again before a has returned, so the error names a.
    WriteFile(level / "scripts" / "a.lua", "return require('b')");
    WriteFile(level / "scripts" / "b.lua", "return require('a')");
    host.Start();
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"nope", "module 'nope' not found (in plugins or the level's scripts folder)"},
        {"../outside", "module '../outside' not found"},
        {"scripts/../../outside", "not found"},
        {"/etc/passwd", "not found"},
        {"C:/x", "not found"},
        {"fails", "module trouble"},
        {"a", "module 'a' is required again while it loads (a require cycle)"},
    };
    for (const Case& c : cases) {
        // pcall returns false and the error, and select(2, ...) keeps the error. The text is
        // searched rather than compared whole, because a position or an outer message may surround
        // it.
        const std::string error = host.Eval("select(2, pcall(require, '" + std::string(c.name) + "'))");
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(host.Eval("escaped"), "nil");
    // A failed load keeps nothing: the next require runs the file again.
    EXPECT_EQ(host.Eval("tries"), "1");
    host.Run("pcall(require, 'fails')");
    EXPECT_EQ(host.Eval("tries"), "2");
}

TEST_F(ScriptFiles, APrecompiledModuleIsNeverRun) {
    host.Start();
    // string.dump makes a binary chunk that this very Lua could load, so the refusal can't come
    // from a version mismatch.
    ASSERT_EQ(host.Run("compiled = string.dump(function() ran = true; return 1 end)"), "");
    lua_getglobal(host.L(), "compiled");
    size_t size = 0;
    // A binary chunk may hold zero bytes, so its size is taken along with the pointer. The pointer
    // is good only while the string stays on the stack, which is why the pop comes after the
    // write.
    const char* bytes = lua_tolstring(host.L(), -1, &size);
    WriteFile(level / "scripts" / "compiled.lua", std::string(bytes, size));
    lua_pop(host.L(), 1);
    EXPECT_NE(host.Eval("select(2, pcall(require, 'compiled'))").find("binary chunk"), std::string::npos);
    EXPECT_EQ(host.Eval("ran"), "nil");
}

// One instance goes through a good reload, a failing one, a missing file and a removed object. The
// steps build on each other: the values 13 and 7 from the good reload are what the failing one
// must leave in place.
TEST_F(ScriptFiles, AReloadKeepsStateTakesConstantsAndJoinsCapturedLocals) {
    const fs::path file = level / "scripts" / "door.lua";
    WriteFile(file, R"(count = 0
SPEED = 5
local ticks = 0
function on_update(self, dt) count = count + 1; ticks = ticks + 1 end
function read_ticks() return ticks end
)");
    const entt::entity door = host.scene.CreateEntity("Door");
    // With script_files on, the file runs and not the source stored in the component: that source
    // defines no count, yet count is read below.
    host.scene.registry.emplace<Script>(door, Script{"Door (door.lua)", "print('as exported')", file.string()});
    host.Start();
    // Three updates bring both count and the local ticks to 3.
    for (int i = 0; i < 3; ++i) host.scripts.Update(0.1f);
    EXPECT_EQ(host.scripts.HotReload(false, nullptr), 0);  // nothing changed

    Rewrite(file, R"(count = 0
SPEED = 7
local ticks = 0
function on_update(self, dt) count = count + 10; ticks = ticks + 10 end
function read_ticks() return ticks end
function on_reload(self) reloaded_with = tostring(self) end
)");
    std::string log;
    EXPECT_EQ(host.scripts.HotReload(false, &log), 1);
    EXPECT_EQ(log, "Door (door.lua)\n");
    // One update of the new code adds 10 to the kept 3, which gives 13; had the file's `count = 0`
    // been applied, it would be 10.
    host.scripts.Update(0.1f);
    EXPECT_EQ(host.InstanceGlobal("Door (door.lua)", "count"), "13");
    EXPECT_EQ(host.InstanceGlobal("Door (door.lua)", "SPEED"), "7");
    EXPECT_EQ(host.InstanceGlobal("Door (door.lua)", "reloaded_with"), "Entity(Door)");
    ScriptInstance& instance = *host.impl().FindInstance(door);
    // ticks is a local and can't be read as a field of the environment, so read_ticks is called.
    // The call replaces the function by its result, which leaves the environment and the number on
    // the stack: two values to pop.
    instance.env.Push(host.L());
    lua_getfield(host.L(), -1, "read_ticks");
    lua_call(host.L(), 0, 1);
    EXPECT_EQ(lua_tointeger(host.L(), -1), 13);  // the new function counts on the old local
    lua_pop(host.L(), 2);

    // A reload that raises halfway puts every value back, constants too, and stays counted out.
    Rewrite(file, "count = -1\nSPEED = 9\nerror('halfway')\n");
    std::string failed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.scripts.HotReload(false, &failed), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Script Door (door.lua) (reload): Door (door.lua):3: halfway"), std::string::npos) << err;
    // rfind with position 0 can match only at the start, so this tests that the log begins with
    // the script's name.
    EXPECT_EQ(failed.rfind("Door (door.lua): ", 0), 0u) << failed;
    EXPECT_EQ(host.InstanceGlobal("Door (door.lua)", "count"), "13");
    EXPECT_EQ(host.InstanceGlobal("Door (door.lua)", "SPEED"), "7");

    // A file that can't be read isn't reloaded, nor counted; a removed object's script stays out.
    fs::remove(file);
    EXPECT_EQ(host.scripts.HotReload(true, nullptr), 0);
    // The file is readable again and the reload is forced, so only the `removed` flag can keep the
    // script out.
    WriteFile(file, "count = 0");
    instance.removed = true;
    EXPECT_EQ(host.scripts.HotReload(true, nullptr), 0);
    // Of the five HotReload calls just one succeeded.
    EXPECT_EQ(host.impl().reload_count, 1);
}

// An instance stopped by a failing on_update is called again once a reload mends it, and one
// that had no on_update gets the one the reload gives it.
TEST_F(ScriptFiles, AReloadGivesThePerFrameUpdateWhatTheNewCodeHas) {
    struct Case {
        const char* name;
        const char* first;  // the file the level starts with
        const char* calls_before;
    };
    // The first script counts to 1, raises and is stopped, so the second and third updates don't
    // reach it. The other has nothing to call and stays at 0.
    const Case cases[] = {
        {"stopped by its error", "calls = 0\nfunction on_update(self, dt) calls = calls + 1; error('broken') end\n", "1"},
        {"without an on_update", "calls = 0\n", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A Host for each case gives it a level that starts with its own first version of the
        // file.
        Host h;
        h.scene.level_folder = level.string();
        h.context.script_files = true;
        const fs::path file = level / "scripts" / "lamp.lua";
        WriteFile(file, c.first);
        const entt::entity lamp = h.scene.CreateEntity("Lamp");
        h.scene.registry.emplace<Script>(lamp, Script{"Lamp (lamp.lua)", "", file.string()});
        h.Start();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) h.scripts.Update(0.1f);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.InstanceGlobal("Lamp (lamp.lua)", "calls"), c.calls_before);

        Rewrite(file, "calls = 0\nfunction on_update(self, dt) calls = calls + 1 end\n");
        EXPECT_EQ(h.scripts.HotReload(false, nullptr), 1);
        for (int i = 0; i < 2; ++i) h.scripts.Update(0.1f);
        // The reload keeps `calls` in spite of the file's `calls = 0`, and two updates add 2: 1
        // becomes 3, and 0 becomes 2.
        EXPECT_EQ(h.InstanceGlobal("Lamp (lamp.lua)", "calls"), std::to_string(std::stoi(c.calls_before) + 2));
    }
}

TEST_F(ScriptFiles, AModuleReloadUpdatesTheTableEveryoneHolds) {
    const fs::path file = level / "scripts" / "shared.lua";
    WriteFile(file, R"(local M = {greeting = 'hello', LIMIT = 1}
local calls = 0
function M.call() calls = calls + 1; return 'old ' .. calls end
return M
)");
    // user.lua requires the module while the level starts, so its table already has a holder when
    // the file changes.
    host.Start({{"user.lua", "shared = require('shared')"}});
    EXPECT_EQ(host.Eval("require('shared').call()"), "old 1");

    Rewrite(file, R"(local M = {greeting = 'changed', LIMIT = 2, added = true}
local calls = 0
function M.call() calls = calls + 1; return 'new ' .. calls end
function M.on_reload() _G.reloaded = true end
return M
)");
    // Only the module counts; user.lua, which uses it, isn't run again.
    EXPECT_EQ(host.scripts.HotReload(false, nullptr), 1);
    struct Case {
        const char* expression;
        const char* value;
    };
    // The fields follow the same rule as a script's globals: greeting keeps its old value, LIMIT
    // is written in capitals and takes the new one, and added is a new key. The local `calls`
    // stood at 1 after "old 1", so the new function answers "new 2".
    const Case cases[] = {
        {"require('shared') == require('shared')", "true"},
        {"require('shared').call()", "new 2"},  // the old table, the new function, the old local
        {"require('shared').greeting", "hello"},
        {"require('shared').LIMIT", "2"},
        {"require('shared').added", "true"},
        {"reloaded", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(host.Eval(c.expression), c.value) << c.expression;

    // Forced, it reloads unchanged files too; a module file that is gone isn't counted.
    EXPECT_EQ(host.scripts.HotReload(true, nullptr), 1);
    fs::remove(file);
    EXPECT_EQ(host.scripts.HotReload(false, nullptr), 0);
    // The count went on from 2 to 3, so the forced reload joined the local once more, and the
    // loaded module still works without its file.
    EXPECT_EQ(host.Eval("require('shared').call()"), "new 3");
}

// The cases pin the rule that decides whether a reload takes the file's value: a name of capitals,
// digits and underscores that starts with a capital passes, while a lowercase letter, a leading
// underscore or an empty name fails.
TEST(ScriptHotReload, ConstantNames) {
    Host host;
    host.Start();
    struct Case {
        const char* key;
        bool constant;
    };
    const Case cases[] = {{"MAX_SPEED", true}, {"X", true}, {"HP2", true}, {"Speed", false},
                          {"_1", false},       {"max", false}, {"", false}};
    for (const Case& c : cases) {
        lua_pushstring(host.L(), c.key);
        EXPECT_EQ(IsConstantName(host.L(), -1), c.constant) << c.key;
        lua_pop(host.L(), 1);
    }
    // Keys of a Lua table may be numbers too. Reading one with lua_tolstring would turn it into a
    // string in place, which upsets a lua_next traversal.
    lua_pushinteger(host.L(), 5);
    EXPECT_FALSE(IsConstantName(host.L(), -1));
    lua_pop(host.L(), 1);
}

// A built-in script's name carries its file in the form "Car (vehicle.lua, built in)". A file part
// with a folder in it gives "", and so does a name without that form, such as "bot.lua (built
// in)".
TEST(ScriptHotReload, BuiltInScriptsAreWatchedOnlyAsPlainFilesOfTheEngineFolder) {
    Host host;
    host.context.script_files = true;
    host.Start();
    const ScriptSystem::Impl& impl = host.impl();
    EXPECT_EQ(impl.BuiltInScriptFile("Car (vehicle.lua, built in)"), "");  // no such file there
    EXPECT_EQ(impl.BuiltInScriptFile("Car (../../etc/x.lua, built in)"), "");
    EXPECT_EQ(impl.BuiltInScriptFile("Car (sub/x.lua, built in)"), "");
    EXPECT_EQ(impl.BuiltInScriptFile("bot.lua (built in)"), "");
    EXPECT_NE(impl.EngineScriptsFolder("PopulationScript.cpp"), "");
    // The switch is read at each call and not remembered from Start, so turning it off takes
    // effect at once.
    host.context.script_files = false;
    EXPECT_EQ(impl.EngineScriptsFolder("PopulationScript.cpp"), "");
}
