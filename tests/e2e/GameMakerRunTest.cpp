// A first game's mistakes through the real executable: the loader names keys it doesn't read
// and words it doesn't know, a folder or a file that isn't a level given as the level and a
// missing display are said plainly on a line after the engine's own, mistyped callbacks and
// game.json keys are named, a failing test ends its run at once, and the sound library's own
// printing stays off the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Lines;
using e2e::Result;
using e2e::RunOptions;

namespace {

// Whether `second` is the line right after `first`.
// `second` is the next error line after `first`: the lines the engine's other threads log
// (narration, sound) can land between the two.
bool Follows(const std::string& text, const std::string& first, const std::string& second) {
    const std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != first) continue;
        for (size_t j = i + 1; j < lines.size(); ++j)
            if (lines[j].rfind("[Quillmoor] error", 0) == 0) return lines[j] == second;
        return false;
    }
    return false;
}

class GameMakerRun : public e2e::ScratchTest {
protected:
    GameMakerRun() : ScratchTest("kx_gamemaker_") {}
    fs::path Work() const { return root_ / "work"; }
    void Write(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

class GameMakerWindowedRun : public e2e::WindowedTest {
protected:
    GameMakerWindowedRun() : WindowedTest("kx_gamemaker_window_") {}
};

} // namespace

TEST_F(GameMakerRun, TheLoaderNamesWhatItDoesntUnderstandAndLoadsTheRest) {
    Write(Work() / "crates.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
        "scenes": [{"name": "Scene", "nodes": [0, 1, 2, 3], "extras": {"kx_gravty": 3}}],
        "extensions": {"KHR_lights_punctual": {"lights": [{"type": "directional", "intensity": 2049}]}},
        "nodes": [{"name": "Crate1", "extras": {"kx_bdy": "dynamic"}},
                  {"name": "Crate2", "extras": {"kx_body": "dynamik"}},
                  {"name": "Crate3", "extras": {"kx_bdy": "dynamic", "kx_body": "dynamik"}},
                  {"name": "Sun", "extensions": {"KHR_lights_punctual": {"light": 0}}}]})");
    const Result r = RunProcess(e2e::Bin(), {(Work() / "crates.gltf").string(), "--server", "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {
             "[Quillmoor] warn  Scene: kx_gravty is not a key the engine reads (kx_gravity?)\n",
             "[Quillmoor] warn  Crate1: kx_bdy is not a key the engine reads (kx_body?)\n",
             "[Quillmoor] warn  Crate2: kx_body is \"dynamik\", not one of static, dynamic, kinematic, trigger, none: "
             "static is used\n",
             "[Quillmoor] warn  Sun: its strength 2049 looks like physical units (lux, as Blender's glTF export writes "
             "lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with Lighting "
             "Mode \"Raw (Deprecated)\"\n",
             "[Quillmoor] info  Loaded ",
         })
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    // Once a load: Crate3 repeats both mistakes and is not named.
    EXPECT_FALSE(Has(r.err, "Crate3")) << r.err;
}

TEST_F(GameMakerRun, AFolderGivenAsTheLevelIsNamedWithWhatToGiveInstead) {
    const fs::path game = Work() / "first-game";
    Write(game / "game.json", R"({"title": "First Game", "scene": "levels/first.glb"})");
    const Result r = RunProcess(e2e::Bin(), {game.string(), "--server", "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Follows(r.err, "[Quillmoor] error Couldn't load the level " + game.string() + ": the test scene instead",
                        "[Quillmoor] error " + game.string() + " is a folder, not a level: give its level " +
                            (game / "levels/first.glb").string() +
                            ", or start the engine in that folder with no level (its game.json names the level)"))
        << r.err;
    // A folder that isn't a game's.
    fs::create_directories(Work() / "stuff");
    const Result other = RunProcess(e2e::Bin(), {(Work() / "stuff").string(), "--server", "--timeout", "1"});
    EXPECT_TRUE(Has(other.err, "[Quillmoor] error " + (Work() / "stuff").string() +
                                   " is a folder, not a level: give a level's .glb file, or start the engine in the "
                                   "game's folder (where its game.json is) with no level\n"))
        << other.err;
}

TEST_F(GameMakerRun, WithoutADisplayTheWindowsFailureSaysSo) {
    const Result r = RunProcess(e2e::Bin(), {"--timeout", "2"});  // DISPLAY and WAYLAND_DISPLAY unset
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Follows(r.err,
                        "[Quillmoor] error Can't start: The game couldn't open its window: this PC's graphics driver "
                        "didn't give it OpenGL 4.5. Updating the graphics driver usually fixes this.",
                        "[Quillmoor] error There is no display to open the window on (DISPLAY isn't set): start the "
                        "game in a desktop session, or under xvfb-run -a for a virtual display; --server runs "
                        "without a window"))
        << r.err;
}

TEST_F(GameMakerWindowedRun, TheSoundLibrarysOwnPrintingStaysInTheLog) {
    std::ofstream(root_ / "work" / "quit.lua") << "after(0.5, function() quit() end)\n";
    const Result r = RunWindowed({"--script", "quit.lua", "--timeout", e2e::WindowedTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "ALSA")) << r.err;
    // Every line standard error got has the engine's prefix; the library's lines, when this
    // machine's sound library printed any, are debug lines of the log file.
    for (const std::string& line : Lines(r.err)) EXPECT_EQ(line.rfind("[Quillmoor] ", 0), 0u) << line;
    const std::string log = e2e::Slurp(root_ / "home" / "user" / "Quillmoor Tests" / "log.txt");
    ASSERT_FALSE(log.empty());
    for (const std::string& line : Lines(log)) {
        if (Has(line, "ALSA lib")) {
            EXPECT_EQ(line.rfind("debug Audio: ALSA lib ", 0), 0u) << line;
        }
    }
}

// A game's test fails loudly: an error that escapes the --script file, or a --script file that
// can't be read, ends the run at once with exit code 2 and says why. "At once" is checked by the
// run's own words: it never reaches its time-out (the run is killed well before it would).
TEST_F(GameMakerRun, AFailingTestEndsTheRunAtOnceWithExitCode2) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> lines;  // the error's lines, in order
    };
    const Case cases[] = {
        {"an error at the top", "error('the level has no door')\n",
         {"[Quillmoor] error Script t.lua: t.lua:1: the level has no door\n", "stack traceback:\n"}},
        {"an assert in a timer", "after(0.2, function()\n  assert(false, 'the door is shut')\nend)\n",
         {"[Quillmoor] error Script after(): t.lua:2: the door is shut\n", "stack traceback:\n", "t.lua:2: in function"}},
        {"an error in a callback", "function on_update(dt)\n  error('no frames')\nend\n",
         {"[Quillmoor] error Script t.lua: t.lua:2: no frames\n", "stack traceback:\n"}},
        {"a script that doesn't compile", "after(0.2, function() quit( end)\n", {"[Quillmoor] error Script t.lua: t.lua:1:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Work() / "t.lua", c.script);
        RunOptions o;
        o.seconds = 60;
        const Result r = RunProcess(e2e::Bin(), {"--server", "--script", "t.lua", "--timeout", "120"}, o);
        EXPECT_EQ(r.code, 2) << r.err;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = r.err.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << r.err;
        }
        EXPECT_TRUE(Has(r.err, "[Quillmoor] error The run did not finish as asked: the test script t.lua raised an error\n"))
            << r.err;
        EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
    }

    // An error the test catches itself is its own business: the test goes on and passes.
    Write(Work() / "t.lua", "assert(not pcall(error, 'caught'))\nafter(0.2, function() quit() end)\n");
    const Result caught = RunProcess(e2e::Bin(), {"--server", "--script", "t.lua", "--timeout", "120"});
    EXPECT_EQ(caught.code, 0) << caught.err;

    // A script that isn't there: the level isn't even loaded.
    const Result missing = RunProcess(e2e::Bin(), {"--server", "--script", "nope.lua", "--timeout", "120"});
    EXPECT_EQ(missing.code, 2) << missing.err;
    EXPECT_TRUE(Has(missing.err, "[Quillmoor] warn  Could not read script nope.lua\n[Quillmoor] warn    no such file\n"))
        << missing.err;
    EXPECT_TRUE(Has(missing.err, "[Quillmoor] error The run did not finish as asked: the script nope.lua can't be read\n"))
        << missing.err;
    EXPECT_FALSE(Has(missing.err, "Loaded ")) << missing.err;
}

// A file given as the level that isn't a glTF level, or isn't there, is refused with the reason
// on the line after the engine's own, and the test scene is shown.
TEST_F(GameMakerRun, ALevelThatIsntOneSaysWhy) {
    Write(Work() / "game.json", R"({"title": "First Game", "scene": "levels/first.glb", "launcher": false})");
    Write(Work() / "door.lua", "function on_start(self) end\n");
    Write(Work() / "plain.json", R"({"nodes": [{"name": "Crate"}]})");
    const std::string notGltf =
        "it is not a glTF level: a level is a .glb or .gltf file, exported from Blender with File > Export > glTF 2.0";
    const struct {
        const char* level;
        std::string reason;  // after "Could not parse <level>"; "" when the loader isn't reached
    } cases[] = {
        {"game.json", notGltf + " (its JSON has no \"asset\": a game.json, or another file's?)"},
        {"plain.json", notGltf + " (its JSON has no \"asset\": a game.json, or another file's?)"},
        {"door.lua", notGltf},
        {"nowhere.glb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string level = (Work() / c.level).string();
        const Result r = RunProcess(e2e::Bin(), {level, "--server", "--timeout", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string refused = "[Quillmoor] error Couldn't load the level " + level + ": the test scene instead\n";
        if (!c.reason.empty()) {
            EXPECT_TRUE(Has(r.err, "[Quillmoor] error Could not parse " + level + "\n[Quillmoor] error   " + c.reason +
                                       "\n"))
                << r.err;
            EXPECT_FALSE(Has(r.err, "parse_error")) << r.err;  // not the JSON library's words
            EXPECT_TRUE(Has(r.err, refused)) << r.err;
        } else {
            EXPECT_TRUE(Has(r.err, refused + "[Quillmoor] error " + level + ": no such file\n")) << r.err;
        }
    }
}

// The silent mistakes of a first game, named once each: a callback's name mistyped in a level's
// script (two objects share it) and in a test, and a mistyped key in a developer's game.json.
TEST_F(GameMakerRun, MistypedCallbacksAndGameJsonKeysAreNamed) {
    const std::string door = R"(function on_trigger_entr(self, other) end\nfunction on_start(self) end\n)";
    Write(Work() / "levels" / "first.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
        "scenes": [{"nodes": [0, 1]}],
        "nodes": [{"name": "Door1", "extras": {"kx_script": ")" + door + R"(", "kx_script_name": "Door"}},
                  {"name": "Door2", "extras": {"kx_script": ")" + door + R"(", "kx_script_name": "Door"}}]})");
    Write(Work() / "game.json", R"({"title": "Typos", "scen": "levels/first.gltf", "launcher": false})");
    Write(Work() / "t.lua", "function on_updat(dt) end\nafter(0.2, function() quit() end)\n");

    // The developer's game.json names no level: the level is given.
    const Result r = RunProcess(e2e::Bin(), {"levels/first.gltf", "--server", "--script", "t.lua", "--timeout", "30"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "[Quillmoor] warn  Door: on_trigger_entr is not a callback the engine calls "
                                "(on_trigger_enter?)\n"),
              1u)
        << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  t.lua: on_updat is not a callback the engine calls (on_update?)\n"))
        << r.err;
    EXPECT_FALSE(Has(r.err, "on_start is not")) << r.err;
    EXPECT_TRUE(Has(r.err, "game.json: \"scen\" is not a key the engine reads (\"scene\"?)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "game.json names no \"scene\" (the first level)")) << r.err;
}

// A level's sound that can't be loaded names the object and its key after the sound's own line.
TEST_F(GameMakerRun, ASoundThatCantBeLoadedNamesItsObject) {
    Write(Work() / "hum.gltf", R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Speaker", "extras": {"kx_sound": "hum.wav", "kx_sound_autoplay": true}}]})");
    const Result r = RunProcess(e2e::Bin(), {"hum.gltf", "--server", "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The level's folder is the working folder made absolute, as for a level named by its path.
    const std::string wav = (Work() / "hum.wav").string();
    const size_t sound = r.err.find("[Quillmoor] warn  Could not load sound " + wav + "\n");
    ASSERT_NE(sound, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Quillmoor] warn  Speaker: its kx_sound names " + wav + ", which can't be loaded\n", sound),
              std::string::npos)
        << r.err;
}

// The slips that used to pass without a word, each named once: a test that "fails" with quit(1)
// (it passes), a script linked to a file that isn't there, trigger callbacks on an object that
// isn't a trigger, and a key that runs on past the one meant.
TEST_F(GameMakerRun, TheSilentSlipsOfAFirstGameAreNamed) {
    Write(Work() / "scripts" / "door.lua", "function on_start(self) end\n");
    Write(Work() / "coins.gltf", R"json({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0, 1, 2]}],
        "nodes": [{"name": "Door", "extras": {"kx_script": "function on_start(self) end",
                                              "kx_script_name": "Door (dor.lua)"}},
                  {"name": "Coin", "extras": {"kx_script": "function on_trigger_enter(self, other) end"}},
                  {"name": "Crate", "extras": {"kx_bodytype": "dynamic"}}]})json");
    Write(Work() / "t.lua", "after(0.2, function() quit(1) end)\n");
    const Result r = RunProcess(e2e::Bin(), {"coins.gltf", "--server", "--script", "t.lua", "--timeout", "30"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const std::string line : {
             std::string("[Quillmoor] warn  quit(1): quit() takes no argument and ends the run as a pass; a test "
                         "fails with error() or assert()\n"),
             "[Quillmoor] warn  Door: kx_script_name links dor.lua, but there is no such file in " +
                 (Work() / "scripts").string() + ":",
             std::string("[Quillmoor] warn  on_trigger_enter on Coin, which isn't a trigger: set kx_body to trigger\n"),
             std::string("[Quillmoor] warn  Crate: kx_bodytype is not a key the engine reads (kx_body?)\n"),
         })
        EXPECT_EQ(e2e::Count(r.err, line), 1u) << line << r.err;
}

// A level given by its bare file name in the game's folder (`cd game && quillmoor head.glb`) is
// inside its game as an absolute path is: the game's voices and a recording beside the level are
// taken; a recording outside the game's folders is refused and says so.
TEST_F(GameMakerRun, ABareLevelNameIsInsideItsGame) {
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", Work() / "head.glb");
    fs::create_directories(Work() / "voice");
    Write(Work() / "paths.lua",
          "print('voices', tostring(speech.voices('voice')))\n"
          "print('record', tostring(record{path = 'take.mp4', seconds = 0.1, audio = false}))\n"
          "print('elsewhere', tostring(record{path = '/nowhere/take.mp4', seconds = 0.1, audio = false}))\n"
          "quit()\n");
    for (const std::string level : {std::string("head.glb"), (Work() / "head.glb").string()}) {
        SCOPED_TRACE(level);
        const Result r = RunProcess(e2e::Bin(), {level, "--server", "--script", "paths.lua", "--timeout", e2e::HeadlessTimeout()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: voices  " + (Work() / "voice").string() + "\n")) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: record  true\n")) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: elsewhere  false\n")) << r.err;
        EXPECT_TRUE(Has(r.err, "/nowhere/take.mp4 is outside the game's folder and the user folder")) << r.err;
        EXPECT_FALSE(Has(r.err, "voices: ")) << r.err;
    }
}

// Every build, the viewer build too, runs the file it is given as a level; a model of another
// format given so says how to look at it.
TEST_F(GameMakerRun, AModelGivenAsTheLevelSaysHowToViewIt) {
    Write(Work() / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    for (const char* exe : {"quillmoor", "quillmoor_viewer"}) {
        SCOPED_TRACE(exe);
        const Result r = RunProcess(e2e::Bin(exe), {"tri.obj", "--server", "--timeout", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Follows(r.err, "[Quillmoor] error Couldn't load the level tri.obj: the test scene instead",
                            "[Quillmoor] error tri.obj is a model, not a level: give --viewer before it to show it in the "
                            "model viewer"))
            << r.err;
    }
}
