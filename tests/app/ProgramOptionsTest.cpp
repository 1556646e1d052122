// The start-up options: the command line's option loop, the launcher decision and game.json.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/AppOptions.h"
#include "app/GameJson.h"
#include "app/ProgramMain.h"
#include "dist/Update.h"
#include "../base/TempFolder.h"

namespace fs = std::filesystem;
using kx::AppOptions;

namespace {

// Counts overlapping hits too, because each search starts one character after the last hit: "aa"
// in "aaa" gives 2. The tests use it to prove that a message is logged once and not repeated.
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One row of the option table. The args hold only what follows the program's name. The remaining
// fields are one input (viewer) and three expectations, so a new option usually needs a row here
// and no new test.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    bool viewer;        // set by the viewer pre-scan before the loop
    // Compared with what ReadCommandLine returns. Options such as --port or --camera leave it
    // false, while --host, --timeout or --vulkan make it true.
    bool runChosen;     // a run-selecting switch was given
    // Fragments are enough, but the number of entries matters as well: the loop compares it with
    // the number of warning lines, so an extra, unlisted warning fails the row.
    std::vector<std::string> warnings;  // the texts the log must hold, each once
    // Runs last, on the options as the loop left them. Defaults that are filled in after the loop
    // are not visible here.
    std::function<void(const AppOptions&)> check;
};

// Gives the message from its level word on, without the "[Quillmoor] " prefix that precedes it in
// the log. A change to the wording of this warning has to be made here too.
std::string Unknown(const std::string& arg) {
    return "warn  Unknown argument " + arg + ": ignored (--help lists them)";
}

// The ASSERT guards the dereferences below: without a position it returns from this helper, not
// from the calling test, which goes on with its next check.
void ExpectCamera(const AppOptions& o, float x, float y, float z, float yaw, float pitch) {
    ASSERT_TRUE(o.camera_position.has_value());
    EXPECT_FLOAT_EQ(o.camera_position->x, x);
    EXPECT_FLOAT_EQ(o.camera_position->y, y);
    EXPECT_FLOAT_EQ(o.camera_position->z, z);
    EXPECT_FLOAT_EQ(o.camera_yaw, yaw);
    EXPECT_FLOAT_EQ(o.camera_pitch, pitch);
}

} // namespace

// Feeds each row through ReadCommandLine and checks three things: the return value, the warnings
// and the resulting fields. The rows also fix how many arguments an option takes, since a word
// that is not taken turns up as the level or as an unknown argument.
TEST(ProgramOptions, OptionLoop) {
    const std::vector<OptionCase> cases = {
        {"host with a port", {"--host", "28000"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.host_port, 28000); EXPECT_EQ(o.level, ""); }},
        {"host followed by a level", {"--host", "city.glb"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.host_port, 27960); EXPECT_EQ(o.level, "city.glb"); }},
        {"host last", {"--host"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.host_port, 27960); }},
        {"host port out of range", {"--host", "70000"}, false, true, {"--host 70000"},
         [](const AppOptions& o) { EXPECT_EQ(o.host_port, 27960); EXPECT_EQ(o.level, ""); }},
        {"join with a port", {"--join", "10.0.0.2:28000"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.join_address, "10.0.0.2"); EXPECT_EQ(o.join_port, 28000); }},
        {"join without a colon", {"--join", "example.lan"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.join_address, "example.lan"); EXPECT_EQ(o.join_port, 27960); }},
        {"join splits at the last colon", {"--join", "fe80::1:28001"}, false, true, {},
         [](const AppOptions& o) { EXPECT_EQ(o.join_address, "fe80::1"); EXPECT_EQ(o.join_port, 28001); }},
        {"join port out of range", {"--join", "h:-4"}, false, true, {"--join -4"},
         [](const AppOptions& o) { EXPECT_EQ(o.join_address, "h"); EXPECT_EQ(o.join_port, 27960); }},
        {"a port that is a word keeps the last good one", {"--port", "5000", "--port", "word"}, false, false,
         {"warn  --port word is not a port number: 5000 is used"},
         [](const AppOptions& o) { EXPECT_EQ(o.host_port, 5000); }},
        {"port out of range keeps the last good one", {"--port", "5000", "--port", "65536"}, false, false,
         {"--port 65536"}, [](const AppOptions& o) { EXPECT_EQ(o.host_port, 5000); }},
        {"debug port out of range", {"--debug-port", "99999999999"}, false, false, {"--debug-port 99999999999"},
         [](const AppOptions& o) { EXPECT_EQ(o.debug_port, 0); }},
        {"lower bounds apply to words and zero",
         {"--bots", "0", "--max-players", "many", "--tick", "fast", "--bench-frames", "x"}, false, true, {},
         [](const AppOptions& o) {
             // "0" and "many" both end at the lower bound of 1, and "x" ends at 30 for the
             // benchmark frames. The row lists no warnings, so these values are raised silently,
             // unlike a bad port, which is reported.
             EXPECT_EQ(o.bots, 1);
             EXPECT_EQ(o.max_players, 1);
             EXPECT_FLOAT_EQ(o.tick_rate, 1.0f);
             EXPECT_EQ(o.bench_frames, 30);
         }},
        {"non-finite decimals read as zero", {"--tick", "nan", "--vr-scale", "1e400"}, false, false, {},
         [](const AppOptions& o) {
             // Both inputs become 0 first. The tick rate is then lifted to its lower bound of 1,
             // while the VR scale has no such bound and stays 0.
             EXPECT_FLOAT_EQ(o.tick_rate, 1.0f);
             EXPECT_FLOAT_EQ(o.vr_scale, 0.0f);
         }},
        {"a time that is not a finite number of seconds keeps the last good one",
         {"--timeout", "0.2", "--timeout", "nan", "--timeout", "-5", "--timeout", "1e999", "--timeout", "2s"},
         false, true,
         {"--timeout nan is not a number of seconds: 0.2 is used", "--timeout -5 is not a number of seconds",
          "--timeout 1e999 is not", "--timeout 2s is not"},
         [](const AppOptions& o) { EXPECT_FLOAT_EQ(o.timeout, 0.2f); }},
        {"a value that is an option is not taken", {"--server", "--port", "--timeout", "1"}, false, true,
         {"warn  --port needs a number"},
         [](const AppOptions& o) {
             // --port finds "--timeout" next to it, warns and leaves that word alone. So --timeout
             // still gets its 1, and the 1 is not left over to become the level.
             EXPECT_EQ(o.host_port, 0);
             EXPECT_FLOAT_EQ(o.timeout, 1.0f);
             EXPECT_EQ(o.level, "");
         }},
        {"negative numbers are values", {"--size", "-5", "-5", "--camera-yup", "-1", "-.5", "0", "-90", "-10"},
         false, false, {"warn  --size -5 -5: Invalid window size; the window stays 1600 x 900"},
         [](const AppOptions& o) {
             // The two "-5" are taken as the size, not as unknown options, and then refused as a
             // pair, so both sides keep their defaults. The camera takes all of its five negative
             // or zero numbers, including "-.5" without a leading digit.
             EXPECT_EQ(o.width, 1600);
             EXPECT_EQ(o.height, 900);
             ExpectCamera(o, -1, -0.5f, 0, -90, -10);
         }},
        {"a zero size", {"--size", "0", "600"}, false, false, {"Invalid window size"},
         [](const AppOptions& o) { EXPECT_EQ(o.width, 1600); }},
        {"camera in Blender's axes", {"--camera", "1", "2", "3", "90", "10"}, false, false, {},
         [](const AppOptions& o) { ExpectCamera(o, 1, 3, -2, -90, 10); }},
        {"camera in the engine's axes", {"--camera-yup", "1", "2", "3", "90", "10"}, false, false, {},
         [](const AppOptions& o) { ExpectCamera(o, 1, 2, 3, 90, 10); }},
        {"camera in a viewer run", {"--camera", "1", "2", "3", "90", "10"}, true, false, {},
         [](const AppOptions& o) { ExpectCamera(o, 1, 2, 3, 90, 10); }},
        {"camera with three numbers", {"--camera", "1", "2", "3"}, false, false,
         {"warn  --camera needs five numbers: X Y Z YAW PITCH (ignored: 1 2 3)\n"},
         [](const AppOptions& o) { EXPECT_FALSE(o.camera_position.has_value()); EXPECT_EQ(o.level, ""); }},
        {"camera with two numbers before the level", {"--camera", "1", "2", "city.glb"}, false, false,
         {"warn  --camera needs five numbers: X Y Z YAW PITCH (ignored: 1 2)\n"},
         [](const AppOptions& o) { EXPECT_FALSE(o.camera_position.has_value()); EXPECT_EQ(o.level, "city.glb"); }},
        {"camera with four numbers and a word", {"--camera-yup", "1", "2", "3", "4", "five", "--timeout", "1"}, false,
         true, {"warn  --camera-yup needs five numbers: X Y Z YAW PITCH (ignored: 1 2 3 4)\n"},
         [](const AppOptions& o) {
             // The numbers 1 to 4 are used up by the failed camera option, so none of them becomes
             // the level. "five" ends the run of numbers and is read as an ordinary argument, and
             // reading then goes on with --timeout.
             EXPECT_FALSE(o.camera_position.has_value());
             EXPECT_EQ(o.level, "five");
             EXPECT_FLOAT_EQ(o.timeout, 1.0f);
         }},
        {"camera with no numbers", {"level.glb", "--camera", "--server"}, false, true,
         {"warn  --camera needs five numbers: X Y Z YAW PITCH\n"},
         [](const AppOptions& o) { EXPECT_FALSE(o.camera_position.has_value()); EXPECT_EQ(o.level, "level.glb"); }},
        {"vulkan clears the fallback", {"--vulkan"}, false, true, {},
         [](const AppOptions& o) { EXPECT_TRUE(o.vulkan); EXPECT_FALSE(o.opengl_fallback); }},
        {"opengl after vulkan", {"--vulkan", "--opengl"}, false, true, {},
         [](const AppOptions& o) { EXPECT_FALSE(o.vulkan); EXPECT_FALSE(o.opengl_fallback); }},
        {"gl keeps the fallback", {"--gl"}, false, true, {},
         [](const AppOptions& o) { EXPECT_FALSE(o.vulkan); EXPECT_TRUE(o.opengl_fallback); }},
        {"rtx benchmark", {"--opengl", "--rtx-benchmark"}, false, true, {},
         [](const AppOptions& o) {
             // The benchmark switch overrides the --opengl before it: it turns Vulkan on again,
             // sets the general benchmark flag as well and leaves no OpenGL fallback.
             EXPECT_TRUE(o.vulkan);
             EXPECT_TRUE(o.rtx_benchmark);
             EXPECT_TRUE(o.benchmark);
             EXPECT_FALSE(o.opengl_fallback);
         }},
        {"emit-spirv without its values", {"--emit-spirv", "out"}, false, false, {Unknown("--emit-spirv")},
         [](const AppOptions& o) { EXPECT_EQ(o.level, "out"); }},
        {"unknown option and a missing value",
         {"--frobnicate", "--size", "800"}, false, false,
         {Unknown("--frobnicate"), "warn  --size needs a width and a height"},
         [](const AppOptions& o) { EXPECT_EQ(o.width, 1600); EXPECT_EQ(o.level, "800"); }},
        {"a switch chooses the run even without its value", {"--script"}, false, true,
         {"warn  --script needs a Lua file"},
         [](const AppOptions& o) { EXPECT_TRUE(o.scripts.empty()); }},
        {"an option's name is never its value", {"--uid", "--server"}, false, true, {"warn  --uid needs an id"},
         [](const AppOptions& o) { EXPECT_EQ(o.uid, ""); EXPECT_TRUE(o.server); }},
        {"values and repeated options",
         {"a.glb", "--size", "800", "600", "--ssr", "5", "--script", "x.lua", "--script", "y.lua",
          "--plugin", "p", "--mods", "m", "b.glb", "--aa", "msaa", "--frames", "7"},
         false, true, {},
         [](const AppOptions& o) {
             // Two levels are given, and the later one wins, even with options between them.
             EXPECT_EQ(o.level, "b.glb");
             EXPECT_EQ(o.width, 800);
             EXPECT_EQ(o.height, 600);
             // The number 5 is stored as 1, so the field works as an on/off value. The word "on"
             // in the next row ends as 0, because it is not a number.
             EXPECT_EQ(o.ssr, 1);
             // Repeated --script options add up, in the order given; they don't replace each other
             // as the levels do.
             EXPECT_EQ(o.scripts, (std::vector<std::string>{"x.lua", "y.lua"}));
             // The loop below puts "base/plugins" in before parsing, so this shows that --plugin
             // appends to the folders already there.
             EXPECT_EQ(o.plugin_folders, (std::vector<std::string>{"base/plugins", "p"}));
             EXPECT_EQ(o.mod_folders, (std::vector<std::string>{"m"}));
             EXPECT_EQ(o.aa, "msaa");
             EXPECT_EQ(o.frames, 7);
         }},
        {"ssr word is off", {"--ssr", "on"}, false, false, {},
         [](const AppOptions& o) { EXPECT_EQ(o.ssr, 0); }},
        {"flags", {"--dev", "--no-mods", "--no-hot-reload", "--no-persist", "--crash-upload", "--crash-offer",
                   "--fullscreen", "--no-overlay", "--finish-update", "--viewer"},
         false, false, {},
         [](const AppOptions& o) {
             // The list also holds --finish-update and --viewer, which have no check here. The row
             // has no warnings, so it proves that the loop accepts both without calling them
             // unknown.
             EXPECT_TRUE(o.dev && o.no_mods && o.no_hot_reload && o.crash_upload && o.crash_offer &&
                         o.fullscreen && o.no_overlay);
             EXPECT_FALSE(o.persist);
         }},
        {"multiplayer texts", {"--server", "--bot", "--lobby", "lobby.example:9", "--persist", "w", "--uid", "u7"},
         false, true, {},
         [](const AppOptions& o) {
             EXPECT_TRUE(o.server && o.bot);
             // The lobby text is kept whole, with its port, while --join splits its value into an
             // address and a port.
             EXPECT_EQ(o.lobby, "lobby.example:9");
             EXPECT_EQ(o.persist_folder, "w");
             EXPECT_EQ(o.uid, "u7");
             EXPECT_EQ(o.host_port, 0);  // the server's default port is applied after the loop
         }},
        {"huge integers are clamped, not wrapped", {"--budget", "4294967297"}, false, false, {},
         [](const AppOptions& o) { EXPECT_EQ(o.budget, 2147483647); }},
    };

    // Each row gets new options and its own log capture, so no row depends on the ones before it
    // and their order is free.
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions o;
        // A known entry that must survive parsing. Without it, the plugin row could not tell
        // appending from replacing.
        o.plugin_folders.push_back("base/plugins");
        // Has to be set before the call, because it decides how --camera is read: 1 2 3 90 10
        // becomes position (1, 3, -2) with yaw -90 in a normal run, but stays as given in a viewer
        // run.
        o.viewer = c.viewer;
        // The log goes to stderr. GoogleTest allows one stderr capture at a time, so each start
        // needs its matching GetCapturedStderr before the next one.
        testing::internal::CaptureStderr();
        bool chosen = kx::ReadCommandLine(o, c.args);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(chosen, c.runChosen);
        for (const std::string& w : c.warnings) EXPECT_EQ(CountOf(log, w), 1) << log;
        // Counts all warning lines by their prefix. With an empty list this demands a log without
        // warnings; with two entries, exactly two warning lines.
        EXPECT_EQ(CountOf(log, "[Quillmoor] warn "), static_cast<int>(c.warnings.size())) << log;
        c.check(o);
    }
}

// The option's effect is a process-wide environment variable and not a field of the options, so
// the test clears it first: a value inherited from the shell could otherwise make it pass.
TEST(ProgramOptions, MonitorOptionSetsTheEnvironmentAtOnce) {
    unsetenv("KX_MONITOR");
    AppOptions o;
    kx::ReadCommandLine(o, {"--monitor", "3"});
    // If this fails, the test returns before the last unsetenv, but then there is no variable to
    // remove either.
    ASSERT_NE(std::getenv("KX_MONITOR"), nullptr);
    EXPECT_STREQ(std::getenv("KX_MONITOR"), "3");
    // The environment outlives the test; left set, the variable would reach later tests in the
    // same process.
    unsetenv("KX_MONITOR");
}

// Changes one condition at a time. The launcher needs a record with a title, and then either the
// flag in the second argument or a server run is enough to hide it.
TEST(ProgramOptions, LauncherDecisionAndChoices) {
    kx::launcher::Game game;
    AppOptions o;
    EXPECT_FALSE(kx::ShouldShowLauncher(game, false, o));  // no game.json: no record
    game.title = "Moor";
    EXPECT_TRUE(kx::ShouldShowLauncher(game, false, o));
    EXPECT_FALSE(kx::ShouldShowLauncher(game, true, o));
    o.server = true;
    EXPECT_FALSE(kx::ShouldShowLauncher(game, false, o));

    // goOn is the expected return value; vulkan and vr are the expected options afterwards. Only
    // the Quit row expects false. The cast value 7 covers a mode without a case of its own:
    // start-up goes on and vr keeps its value.
    struct { kx::launcher::Mode mode; bool goOn, vulkan, vr; } choices[] = {
        {kx::launcher::Mode::Play, true, true, false},
        {kx::launcher::Mode::OpenGl, true, false, false},
        {kx::launcher::Mode::Vr, true, false, true},
        {kx::launcher::Mode::Quit, false, true, true},
        {static_cast<kx::launcher::Mode>(7), true, true, true},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        AppOptions opts;
        // Starts as true so that a mode which turns VR off can be told from one that leaves it
        // alone: Play and OpenGl must clear it, Quit must not.
        opts.vr = true;
        EXPECT_EQ(kx::ApplyLauncherMode(opts, c.mode), c.goOn);
        EXPECT_EQ(opts.vulkan, c.vulkan);
        EXPECT_EQ(opts.vr, c.vr);
    }
}

// The argument list includes the program's name in front. A result of -1 lets the normal start-up
// go on, and the failing hand-over gives 1. The switch counts only as the first argument after the
// name: behind "level.glb" the same words are ignored.
TEST(ProgramOptions, UpdateHandOverArguments) {
    struct { std::vector<std::string> args; int result; bool logs; } cases[] = {
        {{"q"}, -1, false},
        {{"q", "--finish-update", "--server"}, -1, false},
        {{"q", "--apply-update", "staged", "game", "42"}, -1, false},  // too few: start-up goes on
        {{"q", "level.glb", "--apply-update", "staged", "game", "42", "q"}, -1, false},
        // Nothing can be copied here, so the hand-over reports a failure instead of starting
        // the engine on the staged folder.
        {{"q", "--apply-update", "staged", "game", "42", "q"}, 1, true},
    };
    for (const auto& c : cases) {
        // The rows have 1, 3, 5, 7 and 6 arguments, so the count alone tells which one failed. A
        // new row of an equal length would need another label.
        SCOPED_TRACE(c.args.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(kx::update::ApplyPending(c.args), c.result);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("error Update: ") != std::string::npos, c.logs) << log;
    }
}

// A folder Contents/MacOS maps to its sibling Resources, but only when that exists. Any other
// folder comes back unchanged, even Contents itself with a Resources folder inside it.
TEST(ProgramOptions, DataFolderOfBundle) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // The remove_all that follows clears what an earlier process with the same id may have left.
    fs::path root = fs::temp_directory_path() / ("kx_datafolder_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Game.app/Contents/MacOS");
    // Has no Resources folder on purpose; creating one would remove the case in which the input
    // folder is returned.
    fs::create_directories(root / "Bare/Contents/MacOS");
    fs::create_directories(root / "Game.app/Contents/Resources");
    EXPECT_EQ(kx::DataFolderOf(root / "Game.app/Contents/MacOS"), root / "Game.app/Contents/Resources");
    EXPECT_EQ(kx::DataFolderOf(root / "Bare/Contents/MacOS"), root / "Bare/Contents/MacOS");
    EXPECT_EQ(kx::DataFolderOf(root / "Game.app/Contents"), root / "Game.app/Contents");
    fs::remove_all(root);
}

// ---- game.json ---------------------------------------------------------------------------------

namespace {

// Gives each test a data folder, for the player's game.json, and a working folder, for the
// developer's. GoogleTest builds a new fixture object per test, so the options and the launcher
// record start at their defaults; a test that reads several files has to reset them itself.
class GameJsonTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = coretest::FreshTempFolder("kx_gamejson_");
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "work");
        // These two are globals that ReadGameJson writes, so unlike the members they would carry a
        // value from one test into the next.
        kx::GameDefaultBody = kx::DefaultBody = "default_guy.glb";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Replaces a file that is already there. The stream is a temporary, closed at the end of the
    // statement, so the text is on disk before the reader opens it. Binary mode keeps the bytes
    // exactly as given.
    void Write(const fs::path& folder, const std::string& text) {
        std::ofstream(folder / "game.json", std::ios::binary) << text;
    }
    // Reads data/game.json; returns the log.
    std::string Read(const std::string& text, bool* result = nullptr) {
        Write(data(), text);
        // Capturing begins after the file is written, so the returned log holds only what the
        // reader itself prints.
        testing::internal::CaptureStderr();
        bool r = kx::ReadGameJson(options_, game_, data());
        if (result) *result = r;
        return testing::internal::GetCapturedStderr();
    }
    fs::path data() const { return root_ / "data"; }
    fs::path work() const { return root_ / "work"; }

    fs::path root_;
    AppOptions options_;
    kx::launcher::Game game_;
};

} // namespace

// Gives the keys valid values and follows them to their three targets: the options, the launcher's
// record and the default-body globals. It also shows that the data folder's file may contain both
// kinds of comment.
TEST_F(GameJsonTest, FullManifestWithComments) {
    bool ok = false;
    std::string log = Read(R"({
        // a line comment
        "title": "Moor", /* a block comment */
        "fullscreen": true, "vr": true, "width": 1280, "height": 720.9,
        "lobby": "lobby.example:7000", "lock_view": "first", "version": "1.2",
        "splash": "art/splash.png", "splash_text": "Loading", "icon": "/abs/icon.png",
        "id": "moor", "pack_key": "K", "packs": ["core", "\u00e9t\u00e9"], "default_body": "female",
        "allow_debugger": true, "crash_report_url": "https://crash.example", "crash_reports": false,
        "scene": "levels/first.glb", "update_feed": "https://feed.example", "update_key": "UK"
    })", &ok);
    EXPECT_TRUE(ok);
    // An empty log means that each key in the text is known and has an accepted type; a new key
    // that the reader doesn't know would show up here.
    EXPECT_EQ(log, "");
    const AppOptions& o = options_;
    EXPECT_TRUE(o.player_run);
    EXPECT_EQ(o.title, "Moor");
    EXPECT_TRUE(o.title_given);
    EXPECT_TRUE(o.fullscreen);
    EXPECT_TRUE(o.vr);
    EXPECT_EQ(o.width, 1280);
    // 720.9 loses its fraction and is not rounded up to 721.
    EXPECT_EQ(o.height, 720);
    EXPECT_EQ(o.lobby, "lobby.example:7000");
    EXPECT_TRUE(o.lock_first_person);
    EXPECT_EQ(o.game_version, "1.2");
    // A relative path is taken from the folder of game.json, not from the current folder. The
    // scene is treated the same way.
    EXPECT_EQ(o.splash, (data() / "art/splash.png").string());
    EXPECT_EQ(o.splash_text, "Loading");
    EXPECT_EQ(o.icon, "/abs/icon.png");  // an absolute value replaces the folder
    EXPECT_EQ(o.game_id, "moor");
    EXPECT_EQ(o.pack_key, "K");
    EXPECT_EQ(o.packs, "[\"core\",\"\xC3\xA9t\xC3\xA9\"]");
    // The manifest gives a word, not a file name: "female" selects this file. Both globals have to
    // change, since SetUp gave both the other one.
    EXPECT_EQ(kx::GameDefaultBody, "default_girl.glb");
    EXPECT_EQ(kx::DefaultBody, "default_girl.glb");
    EXPECT_TRUE(o.allow_debugger);
    EXPECT_EQ(o.crash_report_url, "https://crash.example");
    EXPECT_FALSE(o.crash_reports);
    EXPECT_EQ(o.level, (data() / "levels/first.glb").string());
    EXPECT_EQ(o.game_folder, data().string());

    // The launcher's record gets its own copy of the values it shares with the options, such as
    // title, id and version.
    EXPECT_EQ(game_.title, "Moor");
    EXPECT_EQ(game_.id, "moor");
    EXPECT_EQ(game_.version, "1.2");
    EXPECT_EQ(game_.update_feed, "https://feed.example");
    EXPECT_EQ(game_.update_key, "UK");
    EXPECT_TRUE(game_.vr);
    EXPECT_EQ(game_.icon, "/abs/icon.png");
    // No key of the manifest gives the program's path or folder, so the reader has to find them
    // itself. Their exact value depends on where the test program lies, hence the loose check.
    EXPECT_FALSE(game_.exe.empty());
    EXPECT_EQ(game_.folder, game_.exe.parent_path());
}

// Each row is a small manifest for one rule, with a check on the options, the launcher's record or
// the log. The rows run on the same fixture, so the loop resets what the reader writes.
TEST_F(GameJsonTest, SmallVariations) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const AppOptions&, const kx::launcher::Game&, const std::string& log)> check;
    };
    const std::vector<Case> cases = {
        {"no launcher", R"({"title": "T", "scene": "a.glb", "launcher": false})",
         [](const AppOptions& o, const kx::launcher::Game& g, const std::string&) {
             // "launcher": false still makes a player's run, but leaves the launcher's record
             // empty. An empty title is what keeps ShouldShowLauncher from showing it.
             EXPECT_TRUE(o.player_run);
             EXPECT_TRUE(g.title.empty());
             EXPECT_TRUE(g.exe.empty());
         }},
        {"empty title", R"({"title": "", "scene": "a.glb"})",
         [](const AppOptions& o, const kx::launcher::Game& g, const std::string&) {
             EXPECT_EQ(o.title, "");
             // Records that the key is present, not that it has a usable text. An empty title
             // counts as given, and so does one of the wrong type.
             EXPECT_TRUE(o.title_given);
             EXPECT_TRUE(g.title.empty());
         }},
        {"Female is not female", R"({"default_body": "Female", "scene": "a.glb"})",
         [](const AppOptions&, const kx::launcher::Game&, const std::string&) {
             // The comparison is case-sensitive, and a word other than "female" gives the standard
             // body without an error.
             EXPECT_EQ(kx::GameDefaultBody, "default_guy.glb");
         }},
        {"packs as an object", R"({"packs": {"a": 1}, "scene": "a.glb"})",
         [](const AppOptions& o, const kx::launcher::Game&, const std::string&) {
             // The reader passes on whatever JSON value "packs" has, as text. It makes no check
             // here that the value is a list.
             EXPECT_EQ(o.packs, "{\"a\":1}");
         }},
        {"packs as a text", R"({"packs": "x", "scene": "a.glb"})",
         [](const AppOptions& o, const kx::launcher::Game&, const std::string&) {
             EXPECT_EQ(o.packs, "\"x\"");
         }},
        {"no scene", R"({"title": "T"})",
         [this](const AppOptions& o, const kx::launcher::Game& g, const std::string& log) {
             // Without a scene the reader leaves the level as it was, here the loop's "keep.glb",
             // and logs an error. The rest of the manifest still applies.
             EXPECT_EQ(o.level, "keep.glb");
             EXPECT_EQ(g.title, "T");
             EXPECT_NE(log.find("error " + (data() / "game.json").string() +
                                " names no \"scene\" (the first level): the test scene instead"),
                       std::string::npos) << log;
         }},
        {"another lock view", R"({"lock_view": "third", "scene": "a.glb"})",
         [](const AppOptions& o, const kx::launcher::Game&, const std::string& log) {
             EXPECT_FALSE(o.lock_first_person);
             EXPECT_NE(log.find("error game.json: \"lock_view\" is \"first\" (or left out), not \"third\""),
                       std::string::npos) << log;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options_ = AppOptions();
        // A level set beforehand, so that the row without a scene can prove it is left alone and
        // not cleared.
        options_.level = "keep.glb";
        game_ = kx::launcher::Game();
        // A value the reader never writes itself. If "default_guy.glb" stands here afterwards, the
        // reader has set it and it is not left over from SetUp.
        kx::GameDefaultBody = "unset";
        std::string log = Read(c.json);
        EXPECT_TRUE(options_.player_run);
        c.check(options_, game_, log);
    }
}

// A wrong type costs only its own key: the file still counts as read and the run is still a
// player's run. Each bad key must keep its default and be named in the log.
TEST_F(GameJsonTest, WrongTypesWarnAndKeepDefaults) {
    bool ok = false;
    std::string log = Read(R"({
        "title": 5, "fullscreen": 1, "vr": "yes", "width": "wide", "height": 1e20,
        "lobby": null, "lock_view": true, "version": 2, "splash": [], "icon": {},
        "default_body": false, "allow_debugger": "true", "crash_reports": 0,
        "scene": 3, "launcher": "no", "update_feed": 9
    })", &ok);
    EXPECT_TRUE(ok);
    const AppOptions defaults;
    const AppOptions& o = options_;
    EXPECT_TRUE(o.player_run);
    EXPECT_EQ(o.title, defaults.title);
    EXPECT_TRUE(o.title_given);
    EXPECT_FALSE(o.fullscreen);
    EXPECT_FALSE(o.vr);
    EXPECT_EQ(o.width, defaults.width);
    // 1e20 is a number but doesn't fit an int, so it is handled like a wrong type: reported and
    // not clamped, unlike a huge integer on the command line.
    EXPECT_EQ(o.height, defaults.height);
    EXPECT_EQ(o.lobby, "");
    EXPECT_FALSE(o.lock_first_person);
    EXPECT_EQ(o.game_version, "");
    EXPECT_EQ(o.splash, "");
    EXPECT_EQ(o.icon, "");
    EXPECT_EQ(kx::GameDefaultBody, "default_guy.glb");
    EXPECT_FALSE(o.allow_debugger);
    EXPECT_TRUE(o.crash_reports);
    EXPECT_EQ(o.level, "");
    EXPECT_EQ(game_.title, defaults.title);  // "launcher" of the wrong type keeps its default: shown
    EXPECT_EQ(game_.update_feed, "");
    // The same keys as in the text above, so a key added there belongs here too, or a missing
    // message would go unnoticed.
    for (const char* key : {"title", "fullscreen", "vr", "width", "height", "lobby", "lock_view", "version",
                            "splash", "icon", "default_body", "allow_debugger", "crash_reports", "scene",
                            "launcher", "update_feed"}) {
        EXPECT_NE(log.find(std::string("\"") + key + "\" should be"), std::string::npos) << key << "\n" << log;
    }
    // A scene of the wrong type is also treated as a missing one, so it gives two messages: the
    // type and the missing first level.
    EXPECT_NE(log.find("names no \"scene\""), std::string::npos);
}

// A mistyped key is named with the key meant, in a player's and in a developer's run alike, and
// a developer's game.json without "scene" says what the run shows instead.
TEST_F(GameJsonTest, UnknownKeysAreNamedWithTheNearestKey) {
    // Two keys are close to real ones, "zzzzzz" is close to none and must get no suggestion, and
    // "launcher" is spelt correctly and must not be reported.
    const std::string text = R"({"titel": "Moor", "scen": "levels/a.glb", "launcher": false, "zzzzzz": 1})";
    // Runs the same text through both readers. Each row writes the file and returns the log in its
    // own way, and names the path that the messages must contain.
    const struct {
        const char* run;
        std::function<std::string()> read;
        fs::path file;
    } runs[] = {
        {"player's", [&] { return Read(text); }, data() / "game.json"},
        {"developer's",
         [&] {
             Write(work(), text);
             testing::internal::CaptureStderr();
             // The data folder is passed as well, because the reader skips a working folder that
             // is the same place. Here the two differ, so the file is read.
             kx::ReadWorkingFolderGameJson(options_, work(), data());
             return testing::internal::GetCapturedStderr();
         },
         work() / "game.json"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.run);
        options_ = AppOptions();
        const std::string log = run.read();
        const std::string file = run.file.string();
        // The line break at the end is part of each expected text. It makes sure that the message
        // for "zzzzzz" ends without a suggestion.
        for (const std::string& line :
             {"warn  " + file + ": \"titel\" is not a key the engine reads (\"title\"?)\n",
              "warn  " + file + ": \"scen\" is not a key the engine reads (\"scene\"?)\n",
              "warn  " + file + ": \"zzzzzz\" is not a key the engine reads\n"})
            EXPECT_NE(log.find(line), std::string::npos) << line << log;
        EXPECT_EQ(log.find("\"launcher\" is not"), std::string::npos) << log;  // known, if not read in a dev run
        EXPECT_NE(log.find(file + " names no \"scene\" (the first level)"), std::string::npos) << log;
        // The suggestion is only printed: the value of "scen" is not used as if it were the scene.
        EXPECT_EQ(options_.level, "");
    }
}

// Covers text that is cut off, a list, a bare string, an empty file and a byte that is not valid
// UTF-8. All five give the same error, and no setting is applied, in contrast to a wrong type,
// which spoils one key only.
TEST_F(GameJsonTest, NotAnObject) {
    for (const char* text : {"{ \"title\": ", "[1, 2]", "\"text\"", "", "{\"a\": \"\xff\"}"}) {
        SCOPED_TRACE(text);
        options_ = AppOptions();
        game_ = kx::launcher::Game();
        // Starts as the opposite of the expected result, so the check can't pass on an untouched
        // variable.
        bool ok = true;
        std::string log = Read(text, &ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(options_.player_run);
        EXPECT_EQ(options_.title, "Quillmoor");
        EXPECT_TRUE(game_.title.empty());
        EXPECT_EQ(CountOf(log, "error " + (data() / "game.json").string() +
                                   " is not valid JSON: the game's settings are ignored"), 1) << log;
    }
}

// Files an attacker (or an accident) puts in game.json's place: each is refused at once with
// one line saying why, and nothing of it is used.
TEST_F(GameJsonTest, HostileFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        // The text that follows the file's path in the error. For the deep nesting it runs on into
        // the next log line, which gives the reason.
        const char* line;
    };
    // Opening a fifo to read normally waits for a writer, and /dev/zero has no end, so a reader
    // that simply opened and read these would hang. The third file has 17 x 1048576 = 17825792
    // spaces, above the limit of 16777216 bytes, and the last one nests far beyond 100 levels.
    const Case cases[] = {
        {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); }, "can't be read (not a regular file)"},
        {"device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "can't be read (not a regular file)"},
        {"too large", [](const fs::path& f) { std::ofstream(f) << "{" << std::string(17 << 20, ' ') << "}"; },
         "can't be read (larger than 16777216 bytes)"},
        {"nested 100,000 deep",
         [](const fs::path& f) { std::ofstream(f) << "{\"packs\":" << std::string(100000, '[') << std::string(100000, ']') << "}"; },
         "is not valid JSON: the game's settings are ignored\n[Quillmoor] error   nested more than 100 deep\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = data() / "game.json";
        // mkfifo and create_symlink both fail when the name exists, so the previous case's file
        // has to go first. For the device case this removes the link, not its target.
        fs::remove(file);
        c.make(file);
        options_ = AppOptions();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kx::ReadGameJson(options_, game_, data()));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(CountOf(log, "[Quillmoor] error " + file.string() + " " + c.line), 1) << log;
        // One entry: its reason, when it has one, is the line below it, indented.
        EXPECT_EQ(CountOf(log, "[Quillmoor]"), 1 + CountOf(log, "[Quillmoor] error   ")) << log;
        EXPECT_FALSE(options_.player_run);
        EXPECT_TRUE(options_.packs.empty());
    }
}

// Width and height are judged as a pair. In the second text the width of 800 is fine, but the
// height of 0 makes the reader drop both. In the first, -5 alone is enough.
TEST_F(GameJsonTest, AWindowSizeBelowOnePixelIsRefused) {
    for (const char* text : {R"({"width": -5, "scene": "a.glb"})", R"({"width": 800, "height": 0, "scene": "a.glb"})"}) {
        SCOPED_TRACE(text);
        options_ = AppOptions();
        const std::string log = Read(text);
        EXPECT_EQ(CountOf(log, "game.json: Invalid window size"), 1) << log;
        EXPECT_EQ(options_.width, 1600);
        EXPECT_EQ(options_.height, 900);
    }
}

// A folder without game.json is an ordinary start and not an error: the reader returns false, logs
// nothing and leaves the options as a run without a manifest needs them.
TEST_F(GameJsonTest, MissingFileIsQuiet) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kx::ReadGameJson(options_, game_, root_ / "nowhere"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(options_.player_run);
}

// Covers the working folder's reader in three steps: which keys it takes, that it refuses
// comments, and that it doesn't read the data folder's file a second time. Unlike ReadGameJson, it
// leaves player_run false.
TEST_F(GameJsonTest, WorkingFolderDeveloperRun) {
    Write(work(), R"({"title": "Dev", "scene": "levels/a.glb", "lock_view": "first", "width": 10,
                      "fullscreen": true, "id": "castle", "pack_key": "S2V5", "packs": [{"id": "dlc1"}]})");
    // The fixture's Read is no use here, since it writes to the data folder and calls the other
    // reader. So the capture is done by hand.
    testing::internal::CaptureStderr();
    kx::ReadWorkingFolderGameJson(options_, work(), data());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(options_.title, "Dev");
    EXPECT_TRUE(options_.title_given);
    EXPECT_TRUE(options_.lock_first_person);
    // The scene is resolved against the working folder, although the data folder is passed in too.
    EXPECT_EQ(options_.level, (work() / "levels/a.glb").string());
    EXPECT_FALSE(options_.player_run);
    // The game's identity and packs are read too, so a dev run checks its packs' signatures.
    EXPECT_EQ(options_.game_id, "castle");
    EXPECT_EQ(options_.pack_key, "S2V5");
    EXPECT_EQ(options_.packs, R"([{"id":"dlc1"}])");
    EXPECT_EQ(options_.width, 1600);  // the window's and the player's keys are not
    EXPECT_FALSE(options_.fullscreen);
    EXPECT_NE(log.find("info  game.json in the working folder: level " + options_.level +
                       " (a dev run: no launcher, debug tools on)"), std::string::npos) << log;

    // Comments are not allowed in the working folder's file.
    options_ = AppOptions();
    // The same kind of comment passes in the data folder's file, as the full manifest shows. Here
    // it makes the whole file invalid, so the scene in it is not used.
    Write(work(), "{ // dev\n \"scene\": \"a.glb\" }");
    testing::internal::CaptureStderr();
    kx::ReadWorkingFolderGameJson(options_, work(), data());
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(options_.level, "");
    EXPECT_NE(log.find("error game.json in the working folder is not valid JSON"), std::string::npos) << log;

    // The working folder is the data folder: its game.json was already tried.
    options_ = AppOptions();
    Write(data(), R"({"scene": "a.glb"})");
    testing::internal::CaptureStderr();
    // The added "." spells the same folder differently, so the reader has to compare the places
    // and not the path texts. The file does name a scene, so reading it would show in the level or
    // in the log.
    kx::ReadWorkingFolderGameJson(options_, data(), root_ / "data" / "." );
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(options_.level, "");
}
