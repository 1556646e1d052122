// The executables' entry: usage, version, warnings, exit codes and where game.json is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Bin;
using e2e::Quote;
using e2e::Result;
using e2e::Slurp;

namespace {

// Start-up reads game.json and the command line, then stops at the bots' missing address: these
// tests see where game.json was looked for without starting a run.
const std::vector<std::string> kLookUpOnly = {"--bots", "1"};

// The run's stdout is compared with this text byte for byte, so any change to the program's help
// needs the same change here, down to spacing. The text starts right after the opening parenthesis
// with no blank line, and ends with a newline after "folder's.". The raw string lets the quotes
// around "scene" stand unescaped.
const char* const kUsage = R"USAGE(Quillmoor Engine

Usage:
  quillmoor [level.glb] [options]
  quillmoor --viewer [folder | model.glb]           the model viewer
  quillmoor --benchmark | --rtx-benchmark [--out dir] [--stage id] [--bench-frames N] [--aa taa|msaa|off]
  quillmoor --cook level.glb [...]                   BC7 textures into <level>.kxcache (no window)
  quillmoor --cook-astc level.glb [...]              ASTC textures, for Android and Quest builds
  quillmoor --emit-spirv OUT_DIR LIST                the web build's shaders as SPIR-V (docs/WEB.md)

Renderer and window:
  --vulkan                   Vulkan only (no OpenGL fallback). Vulkan is the default anyway.
  --opengl, --gl             the OpenGL renderer
  --size W H                 window size
  --fullscreen               fullscreen
  --monitor N                open on monitor N of the display (also KX_MONITOR=N)
  --ssr 0|1                  screen-space reflections off or on
  --aa taa|msaa|off          anti-aliasing
  --vr                       play in a VR headset (OpenXR)
  --vr-graphics light|full   the headset's look (light: the default, smoother)
  --vr-turn snap|smooth      turning in VR
  --vr-scale X               the headset's resolution, times its recommended size

Tests and screenshots:
  --script file.lua          run a Lua script beside the level's (more than one allowed)
  --timeout SECONDS          quit after that long (a test run: no launcher, display 1 unless KX_MONITOR)
  --screenshot out.png       save a screenshot and quit
  --frames N                 frames to wait before the screenshot
  --camera X Y Z YAW PITCH   a fixed fly camera, in Blender's and Lua's axes (Z up, meters); YAW degrees
                             counterclockwise from +X seen from above (90 looks along +Y), PITCH degrees up
  --camera-yup X Y Z YAW PITCH   the same in the engine's own Y-up axes (YAW -90 looks down -Z): how --camera
                             read its numbers before 2026-11-24
  --record file              record a replay of this run
  --replay file              play a replay back
  --crash-test KIND          crash on purpose (null, write, abort, stack, divide)
  --crash-report-url URL     where crash reports are offered to go
  --crash-upload             send the newest pending crash report and exit
  --crash-offer              offer a pending report even in a test run

Development:
  --dev                      a packaged game run as a developer's: scripts from files, reloaded; the console
  --debug-port N             wait for a Lua debugger on that port (docs/DEBUGGING.md)
  --plugin dir               load a plugin folder (or a folder of them)
  --mods dir                 another folder to find mods in
  --no-mods                  load no mods
  --no-hot-reload            don't reload a script when its file is saved during the run (F5 still does)
  --packs dir                where content packs are found
  --pack-key KEY             the key official packs are signed with
  --budget MB                the streaming memory budget

Multiplayer (docs/DEDICATED_SERVER.md):
  --host [port]              host a game (port 27960 unless given)
  --join address[:port]      join one
  --lobby address[:port]     the lobby server for games over the internet
  --server                   a dedicated server: no window
  --port N                   the port to host on
  --max-players N            players allowed
  --tick HZ                  the server's tick rate
  --persist dir              where the server keeps its world
  --no-persist               keep nothing
  --uid ID                   this player's id
  --bot                      a bot player (with --join): no window, plays itself
  --bots N                   N network-only bots in this process (with --join; --camera's point is their center)

  --help, -h                 this list
  --version, -v              the engine build (and the game's version when a game.json is beside the exe)

Environment: KX_MONITOR=N (the display), KX_LEAN=1 (the lighter render path), KX_VK_HEADLESS=1 (Vulkan with no
window: needs the driver's VK_EXT_headless_surface; where it's missing, as on GeForce GTX 16-series drivers, the run
falls back to a window).
A game.json beside the exe makes a packaged game (README.md: Package Game); one in the working folder gives a dev run its
level ("scene") and title when none is on the command line. quillmoor_player is always a player's run (no debug
tools): its game.json is the one beside it, else the working folder's.
)USAGE";

// A scratch folder with its own home and user folder, so no run touches the real ones.
class EntryTest : public e2e::ScratchTest {
protected:
    EntryTest() : ScratchTest("kx_entry_") {}

    // Copies an executable into a folder of its own, so a game.json can sit beside it.
    fs::path Install(const std::string& name, const std::string& gameJson = "") {
        // The folder depends only on the name, as in bin_quillmoor. Installing the same name twice
        // in one test reuses it: the executable is overwritten, but an earlier game.json stays if
        // the second call passes no text.
        fs::path folder = root_ / ("bin_" + name);
        fs::create_directories(folder);
        fs::copy_file(Bin(name), folder / name, fs::copy_options::overwrite_existing);
        // Empty text means no game.json at all, not an empty file. The temporary stream closes at
        // the end of the statement, so the file is complete before the executable is started.
        if (!gameJson.empty()) std::ofstream(folder / "game.json", std::ios::binary) << gameJson;
        return folder / name;
    }

    // Replaces any game.json from an earlier step. The work folder has to exist already: nothing
    // here creates it, and a stream that fails to open would drop the text without an error.
    void WriteWorkGameJson(const std::string& text) {
        std::ofstream(root_ / "work" / "game.json", std::ios::binary) << text;
    }

    // The path can be a built executable from Bin() or a copy from Install(); tests that put a
    // game.json beside the executable need the copy. The result keeps stdout and stderr apart:
    // help and version text is looked for in out, log lines in err.
    Result Run(const fs::path& exe, const std::vector<std::string>& args) {
        e2e::RunOptions o;
        o.display = true;
        return RunProcess(exe, args, o);
    }
};

} // namespace

// Twelve runs: four executables, each with three spellings of the flag. All have to print the same
// text, so the usage doesn't vary with the executable's name.
TEST_F(EntryTest, HelpPrintsTheUsageExactly) {
    for (const char* exe : {"quillmoor", "quillmoor_player", "quillmoor_server", "quillmoor_viewer"}) {
        for (const char* flag : {"--help", "-h", "/?"}) {
            SCOPED_TRACE(std::string(exe) + " " + flag);
            // The help flag sits between an unknown argument and --version, so a pass shows that
            // neither an earlier bad argument nor a later --version changes the answer.
            Result r = Run(Bin(exe), {"--frobnicate", flag, "--version"});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, kUsage);
            EXPECT_EQ(r.err, "");  // answered before the option loop: no warning
        }
    }
}

TEST_F(EntryTest, VersionLine) {
    // Group 1 is the build's name. The day may be padded with a space, as in " 5", and the build
    // id is optional. The pattern is used with regex_match, so it has to cover the whole output: a
    // second line, such as a game's title and version, would fail it.
    const std::regex line(R"(Quillmoor Engine \((quillmoor|quillmoor_player)\), built [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}(, build id [0-9A-Fa-f]+)?\n)");
    // The server and the viewer report plain quillmoor; the player is the one build here with a
    // name of its own.
    struct { const char* exe; const char* name; } builds[] = {
        {"quillmoor", "quillmoor"}, {"quillmoor_player", "quillmoor_player"},
        {"quillmoor_server", "quillmoor"}, {"quillmoor_viewer", "quillmoor"}};
    for (const auto& b : builds) {
        SCOPED_TRACE(b.exe);
        for (const char* flag : {"--version", "-v"}) {
            // The reverse order of the help test: here --version comes first and wins over --help,
            // so of these two flags the earlier one decides.
            Result r = Run(Bin(b.exe), {flag, "--help"});
            EXPECT_EQ(r.code, 0);
            std::smatch m;
            // A failed match leaves no group 1 to compare, so the test stops here. The match
            // results point into r.out, which therefore has to outlive m.
            ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
            EXPECT_EQ(m[1].str(), b.name);
        }
    }
}

TEST_F(EntryTest, VersionPrintsTheGamesLineFromBesideTheExecutable) {
    fs::path exe = Install("quillmoor", R"({"title": "Moor", "version": "1.2", "scene": "a.glb"})");
    // A decoy: --version takes the game's line from beside the executable, even though other runs
    // fall back to the working folder's file.
    WriteWorkGameJson(R"({"title": "Elsewhere", "version": "9"})");
    Result r = Run(exe, {"--version"});
    EXPECT_EQ(r.code, 0);
    // The leading newline ties the match to the start of a line after the engine's own: title, a
    // space, then version.
    EXPECT_NE(r.out.find("\nMoor 1.2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Elsewhere"), std::string::npos);

    // Defaults for missing keys; a file with comments is not read here.
    std::ofstream(exe.parent_path() / "game.json") << R"({"scene": "a.glb"})";
    // With neither key present, the title becomes "game" and the version "dev".
    r = Run(exe, {"--version"});
    EXPECT_NE(r.out.find("\ngame dev\n"), std::string::npos) << r.out;
    std::ofstream(exe.parent_path() / "game.json") << "{ // c\n\"title\": \"Moor\" }";
    r = Run(exe, {"--version"});
    // One newline means that just the engine's line was printed. The comment in the JSON makes the
    // file unreadable here, and it is passed over without the "game dev" defaults.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST_F(EntryTest, UnknownArgumentsAndExitCodes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> errLines;  // substrings that must be in the log
    };
    // Nothing listens on the port: the bot never connects.
    const std::string nobody = "127.0.0.1:" + std::to_string(e2e::FreeUdpPort());
    // Cases with exit code 1 stop at the bots' missing address, which ends them quickly after the
    // warnings under test. --emit-spirv and --apply-update count as unknown arguments when too few
    // values follow. The count of 0 is raised to 1, and that run exits with 0 at its timeout
    // although its bot never connected.
    const std::vector<Case> cases = {
        {"unknown argument warns and goes on", {"--frobnicate", "-x", "--bots", "2"}, 1,
         {"[Quillmoor] warn  Unknown argument --frobnicate: ignored (--help lists them)\n",
          "[Quillmoor] warn  Unknown argument -x: ignored (--help lists them)\n"}},
        {"emit-spirv without its values", {"--bots", "1", "--emit-spirv"}, 1,
         {"[Quillmoor] warn  Unknown argument --emit-spirv: ignored (--help lists them)\n"}},
        {"bots without an address", {"--bots", "3"}, 1,
         {"[Quillmoor] error --bots needs --join address[:port]\n"}},
        {"a count of 0 still starts one bot", {"--bots", "0", "--join", nobody, "--timeout", "0.5"}, 0,
         {"[Quillmoor] info  Bots: 1 joining " + nobody + "\n", "Bots at the end: 0 of 1 connected, "}},
        {"cook with nothing after it", {"--frobnicate", "--cook"}, 0, {}},
        {"an update hand-over with too few arguments goes on", {"--apply-update", "a", "--bots", "1"}, 1,
         {"Unknown argument --apply-update"}},
    };
    // One copy serves all the cases. No game.json lies beside it or in the working folder, so none
    // can add messages to a log that has to be empty.
    fs::path exe = Install("quillmoor");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Run(exe, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& line : c.errLines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        // An empty list is a check of its own: nothing may be logged. For --cook that includes no
        // warning about the --frobnicate before it.
        if (c.errLines.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(EntryTest, ServerLooksBesideItThenInTheWorkingFolder) {
    // These manifests leave out "scene" on purpose. The resulting message starts with the path of
    // the file that was read, which tells the test which of the two candidates was used.
    const std::string noScene = "names no \"scene\" (the first level): the test scene instead";
    fs::path exe = Install("quillmoor_server");
    fs::path work = root_ / "work";

    // Nothing anywhere: no message at all.
    Result r = Run(exe, kLookUpOnly);
    // The exit code comes from the missing bot address, not from the missing game.json.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.find("game.json"), std::string::npos) << r.err;

    // Only the working folder has one: it is read as the game's manifest.
    WriteWorkGameJson(R"({"title": "Work"})");
    r = Run(exe, kLookUpOnly);
    EXPECT_NE(r.err.find((work / "game.json").string() + " " + noScene), std::string::npos) << r.err;

    // One beside the executable wins; the working folder's isn't read.
    std::ofstream(exe.parent_path() / "game.json") << R"({"title": "Beside"})";
    r = Run(exe, kLookUpOnly);
    EXPECT_NE(r.err.find((exe.parent_path() / "game.json").string() + " " + noScene), std::string::npos) << r.err;
    // The working folder's file still exists from the step before, so its absence from the log
    // shows that it was passed over.
    EXPECT_EQ(r.err.find((work / "game.json").string()), std::string::npos) << r.err;

    // One beside it that is not JSON: reported, then the working folder's is read.
    std::ofstream(exe.parent_path() / "game.json") << "{ nope";
    r = Run(exe, kLookUpOnly);
    EXPECT_NE(r.err.find("error " + (exe.parent_path() / "game.json").string() +
                         " is not valid JSON: the game's settings are ignored"), std::string::npos) << r.err;
    // Both messages come from the same run: the broken file is reported and the search still goes
    // on to the next place.
    EXPECT_NE(r.err.find((work / "game.json").string() + " " + noScene), std::string::npos) << r.err;
}

// The warning needs both places to be empty. It names the executable's folder, so the expected
// text is built from the installed path.
TEST_F(EntryTest, PlayerWarnsWhenNoGameJsonIsFound) {
    fs::path exe = Install("quillmoor_player");
    const std::string warning = "[Quillmoor] warn  quillmoor_player: no game.json beside it (" +
                                exe.parent_path().string() +
                                ") or in the working folder: a player's run of the level on the command line\n";
    Result r = Run(exe, kLookUpOnly);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;

    // A file in the working folder alone is enough to silence the warning. It names a scene,
    // unlike the server test's manifests.
    WriteWorkGameJson(R"({"title": "Work", "scene": "a.glb"})");
    r = Run(exe, kLookUpOnly);
    EXPECT_EQ(r.err.find("no game.json beside it"), std::string::npos) << r.err;
}

TEST_F(EntryTest, FullBuildDeveloperRunFromTheWorkingFolder) {
    // An array is well-formed JSON, but a manifest has to be an object, so it gets the same "not
    // valid JSON" message and the working folder's file is used.
    fs::path exe = Install("quillmoor", "[\"not an object\"]");
    WriteWorkGameJson(R"({"title": "Dev", "scene": "levels/a.glb"})");
    Result r = Run(exe, kLookUpOnly);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not valid JSON: the game's settings are ignored"), std::string::npos) << r.err;
    // The relative scene is joined to the working folder: levels/a.glb becomes work/levels/a.glb
    // under the scratch root. The test never creates that level, as the run stops before it would
    // be needed.
    EXPECT_NE(r.err.find("[Quillmoor] info  game.json in the working folder: level " +
                         (root_ / "work" / "levels/a.glb").string() +
                         " (a dev run: no launcher, debug tools on)\n"), std::string::npos) << r.err;

    // The viewer reads no game.json at all.
    r = Run(exe, {"--viewer", "--bots", "1"});
    // Both files from above are still in place, and the array beside the executable would be
    // reported if it were read, so a log without "game.json" shows that the viewer skips the
    // search.
    EXPECT_EQ(r.err.find("game.json"), std::string::npos) << r.err;
}

// Graphics drivers on laptops with two GPUs look for these two exported names in the executable to
// choose the faster one. They have to be in the executable's own export table, so each of the four
// is checked.
TEST_F(EntryTest, HybridGraphicsSymbolsAreExported) {
    if (std::system("command -v nm > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nm";
    for (const char* exe : {"quillmoor", "quillmoor_player", "quillmoor_server", "quillmoor_viewer"}) {
        SCOPED_TRACE(exe);
        // -D lists the dynamic symbols, the ones visible from outside, and --defined-only drops
        // those merely imported. The command goes through a shell, hence the quoted paths; each
        // pass overwrites nm.txt.
        std::string cmd = "nm -D --defined-only " + Quote(Bin(exe).string()) + " > " +
                          Quote((root_ / "nm.txt").string());
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string symbols = Slurp(root_ / "nm.txt");
        // The letter before the name is nm's symbol type: D for initialised data, B for zeroed
        // data, R for read-only data. Capitals mean a global symbol, so a local variable or a
        // function of that name doesn't match.
        EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(\b[DBR] NvOptimusEnablement\b)"))) << symbols.substr(0, 200);
        EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(\b[DBR] AmdPowerXpressRequestHighPerformance\b)")));
    }
}
