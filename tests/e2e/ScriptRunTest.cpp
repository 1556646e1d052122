// Test runs of the real engine with a Blender-made level of scripted objects and a --script:
// what the scripts print and report, the run's end by quit() or by its time-out, and a
// developer's hot reload of an edited script file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class ScriptRunTest : public e2e::ScratchTest {
protected:
    ScriptRunTest() : ScratchTest("kx_scripts_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        level_ = root_ / "work" / "level";
        fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_scripts", level_, fs::copy_options::recursive);
        Write(level_ / "scripts" / "helper.lua", "return {greeting = 'hi from helper'}\n");
    }

    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    Result RunScript(const std::string& script, const std::string& timeout = "30") {
        Write(root_ / "work" / "test.lua", script);
        return RunProcess(e2e::Bin(), {(level_ / "level_scripts.glb").string(), "--server", "--script", "test.lua",
                                       "--timeout", timeout});
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path level_;
};

const char* const kTestScript = R"lua(
print('a', 1, nil, true)
print('', 'x')
print('libraries', package, io, debug)
print('constructor', pcall(Entity))
print('require', pcall(require, 'nope'))
print('module', require('helper').greeting)
set_time_scale(10)
print('time scale', time_scale())

local frames = 0
function on_update(dt)
    frames = frames + 1
    if frames == 1 then
        after(0, function() print('after zero at frame', frames) end)
    elseif frames == 2 then
        error('update fails once')
    end
end

after(0.1, function() error('timer fails') end)
after(0.1, function() print('later timer ran') end)
after(0.5, function() quit() end)
)lua";

} // namespace

TEST_F(ScriptRunTest, AScriptedLevelRunsItsScriptsUntilQuit) {
    const Result r = RunScript(kTestScript);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "[Quillmoor] info  Scripts: 6 running\n",
        "[Quillmoor] info  lua: hello from Entity(Crate)\n",
        "[Quillmoor] info  lua: hello from Entity(Barrel)\n",
        "[Quillmoor] info  lua: door from its file\n",
        "[Quillmoor] info  lua: the level begins\n",
        "[Quillmoor] info  lua: a  1  nil  true\n",
        "[Quillmoor] info  lua: x\n",
        "[Quillmoor] info  lua: libraries  nil  nil  nil\n",
        "[Quillmoor] info  lua: constructor  false  sol: cannot call this constructor (tagged as non-constructible)\n",
        "[Quillmoor] info  lua: require  false  module 'nope' not found (in plugins or the level's scripts folder)\n",
        "[Quillmoor] info  lua: module  hi from helper\n",
        "[Quillmoor] info  lua: time scale  4.0\n",
        "[Quillmoor] info  lua: after zero at frame  1\n",
        "[Quillmoor] info  lua: later timer ran\n",
        "[Quillmoor] error Script Broken: Broken:2: ')' expected near 'print'\n",
        // The traceback that follows stays on the error's line (its line feeds written as \n).
        "[Quillmoor] error Script after(): test.lua:21: timer fails\\nstack traceback:",
        "[Quillmoor] error Script test.lua: test.lua:17: update fails once\\nstack traceback:",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    // Reported once: the instance is skipped afterwards.
    EXPECT_EQ(Count(r.err, "update fails once"), 1u) << r.err;
    EXPECT_FALSE(Has(r.err, "lua: door, the copy inside the level")) << r.err;
    EXPECT_FALSE(Has(r.err, "a template never runs")) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

TEST_F(ScriptRunTest, ATestRunThatNeverQuitsTimesOut) {
    const Result r = RunScript("print('waiting')\n", "2");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Timed out after 2 s\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Scripts: 6 running\n")) << r.err;
}

// The door's file changes while the level runs; scripts.reload() runs it again: its lower-case
// global and its captured local go on counting, its capitalised constant takes the new value.
TEST_F(ScriptRunTest, AnEditedScriptReloadsKeepingItsState) {
    const fs::path edited = root_ / "work" / "door_edited.lua";
    Write(edited, R"lua(-- The door, edited while the level runs.
opened = 0
local swings = 0
SPEED = 7

function on_update(self, dt)
    opened = opened + 1
    swings = swings + 1
end

function on_reload(self)
    print('door reloaded', opened, swings, SPEED, tostring(self))
end
)lua");
    const std::string script = "after(1, function()\n"
                               "    os.execute(\"cp '" + edited.string() + "' '" +
                               (level_ / "scripts" / "door.lua").string() +
                               "'\")\n"
                               "    print('reloaded', scripts.reload(), scripts.reloads())\n"
                               "    after(0.1, function() quit() end)\n"
                               "end)\n";
    const Result r = RunScript(script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  lua: reloaded  1  1\n")) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(lua: door reloaded  (\d+)  (\d+)  7  Entity\(Door\))")))
        << r.err;
    // About 30 updates ran before the reload; a reset would read 0.
    EXPECT_GT(std::stoi(m[1]), 5) << r.err;
    EXPECT_EQ(m[1], m[2]) << r.err;
}
