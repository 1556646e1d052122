// Test runs of the real engine with a Blender-made level of scripted objects and a --script:
// what the scripts print and report, the run's end by quit() or by its time-out, and a
// developer's hot reload of an edited script file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

    // Without a time-out ("") the run is no test run: an error of the script doesn't end it.
    Result RunScript(const std::string& script, const std::string& timeout = e2e::HeadlessTimeout()) {
        Write(root_ / "work" / "test.lua", script);
        std::vector<std::string> args{(level_ / "level_scripts.glb").string(), "--server", "--script", "test.lua"};
        if (!timeout.empty()) args.insert(args.end(), {"--timeout", timeout});
        return RunProcess(e2e::Bin(), args);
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
    // Its errors are what it checks, so it is no test run (which its first error would end).
    const Result r = RunScript(kTestScript, "");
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
        // The traceback follows on lines of its own, each with the prefix.
        "[Quillmoor] error Script after(): test.lua:21: timer fails\n[Quillmoor] error   stack traceback:\n",
        "[Quillmoor] error Script test.lua: test.lua:17: update fails once\n[Quillmoor] error   stack traceback:\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "\\n")) << "a line break written as \\n:\n" << r.err;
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

// A clip's events reach the script of the entity it plays on: "Move" plays from the start
// (kx_autoplay) and fires "step" at 0.25 s and "land" at 0.75 s.
TEST_F(ScriptRunTest, TheScriptOfAnAnimatedEntityHearsTheClipsEvents) {
    Write(root_ / "work" / "clip.gltf", R"({
        "asset": {"version": "2.0"}, "scene": 0,
        "scenes": [{"nodes": [0], "extras": {"kx_autoplay": true,
                                              "kx_anim_events": {"Move": [[0.75, "land"], [0.25, "step"]]}}}],
        "nodes": [{"name": "Mover", "extras": {"kx_script":
            "local heard = 0\nfunction on_anim_event(self, event, clip)\n  print('heard', tostring(self), event, clip)\n  heard = heard + 1\n  if heard == 2 then quit() end\nend"}}],
        "buffers": [{"byteLength": 32, "uri": "data:application/octet-stream;base64,AAAAAAAAgD8AAAAAAAAAAAAAAAAAAIA/AAAAAAAAAAA="}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 8}, {"buffer": 0, "byteOffset": 8, "byteLength": 24}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 2, "type": "SCALAR", "min": [0], "max": [1]},
                      {"bufferView": 1, "componentType": 5126, "count": 2, "type": "VEC3"}],
        "animations": [{"name": "Move", "samplers": [{"input": 0, "output": 1}],
                        "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}]}]})");
    const Result r = RunProcess(e2e::Bin(), {(root_ / "work" / "clip.gltf").string(), "--server",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t step = r.err.find("[Quillmoor] info  lua: heard  Entity(Mover)  step  Move\n");
    const size_t land = r.err.find("[Quillmoor] info  lua: heard  Entity(Mover)  land  Move\n");
    EXPECT_NE(step, std::string::npos) << r.err;
    EXPECT_NE(land, std::string::npos) << r.err;
    EXPECT_LT(step, land) << r.err;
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

// A reload whose new text raises is reported and contained: the test that called scripts.reload()
// goes on to its own checks, and the door's values are the ones it had before the reload.
TEST_F(ScriptRunTest, AReloadThatRaisesDoesntEndTheTestThatAskedForIt) {
    const fs::path broken = root_ / "work" / "door_broken.lua";
    Write(broken, "opened = -100\nerror('half-typed door')\n");
    const fs::path door = level_ / "scripts" / "door.lua";
    std::ifstream in(door);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Write(door, text + "\nfunction opened_count() return opened end\n");
    const std::string script = "local door = find('Door')\n"
                               "after(1, function()\n"
                               "    os.execute(\"cp '" + broken.string() + "' '" + door.string() +
                               "'\")\n"
                               "    print('reloaded', scripts.reload())\n"
                               "    after(0.2, function()\n"
                               "        print('after the reload', door:call('opened_count'))\n"
                               "        quit()\n"
                               "    end)\n"
                               "end)\n";
    const Result r = RunScript(script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  lua: reloaded  0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, " (reload): ")) << r.err;
    EXPECT_TRUE(Has(r.err, "half-typed door")) << r.err;
    EXPECT_FALSE(Has(r.err, "the test script test.lua raised an error")) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(lua: after the reload  (-?\d+))"))) << r.err;
    EXPECT_GT(std::stoi(m[1]), 5) << r.err;  // the count it had, not the new text's -100
}

// A level's object script that recurses without end on its fifth update: Lua's stack limit ends
// it with an error reported once, its traceback cut short, and the frames go on. The test's own
// script watches: the processor time the runaway frame took, and frames after it.
TEST_F(ScriptRunTest, RunawayRecursionInALevelScriptIsReportedAndTheFramesGoOn) {
    Write(root_ / "work" / "runaway.gltf", R"({
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Runaway", "extras": {"kx_script":
            "local updates = 0\nlocal function deeper(n) return 1 + deeper(n + 1) end\nfunction on_update(self)\n  updates = updates + 1\n  if updates == 5 then game.runaway_at = os.clock(); deeper(1) end\nend"}}]})");
    Write(root_ / "work" / "watch.lua", R"lua(
local after = 0
function on_update()
    if not game.runaway_at then return end
    after = after + 1
    if after == 1 then print(string.format('runaway frame took %.2f s of processor time', os.clock() - game.runaway_at)) end
    if after == 30 then print('frames after it', after) quit() end
end
)lua");
    const Result r = RunProcess(e2e::Bin(), {(root_ / "work" / "runaway.gltf").string(), "--server", "--script",
                                             "watch.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(r.err, "stack overflow"), 1u) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] error Script Runaway: Runaway:2: stack overflow")) << r.err;
    EXPECT_TRUE(Has(r.err, "(skipping ")) << r.err;
    EXPECT_LT(Count(r.err, "in upvalue 'deeper'"), 30u) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(lua: runaway frame took ([0-9.]+) s of processor time)"))) << r.err;
    EXPECT_LT(std::stod(m[1]), 1.0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: frames after it  30\n")) << r.err;
}

// A level whose script loops for ever as the level starts never gets to a frame: --timeout still
// ends the run, a grace after the time-out, with the step the start was in.
TEST_F(ScriptRunTest, ARunThatHangsInItsStartEndsAtTheTimeOut) {
    Write(root_ / "work" / "stuck.gltf", R"({
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Stuck", "extras": {"kx_script": "while true do end"}}]})");
    const Result r = RunProcess(e2e::Bin(), {(root_ / "work" / "stuck.gltf").string(), "--server", "--timeout", "1"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Timed out after 1 s before the first frame, while starting the level\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "The run did not finish as asked: it timed out before its first frame")) << r.err;
    EXPECT_FALSE(Has(r.err, "First frame:")) << r.err;
}
