// Runs of the real engine: headless servers and bots, the level or the test level in its place,
// the user folder of test runs, settings.json across two runs and the exit codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;
using e2e::Slurp;

namespace {

// Each test gets its own home, user folder and working folder, and no display: a run that tried
// to open a window would fail.
class RunTest : public e2e::ScratchTest {
protected:
    RunTest() : ScratchTest("kx_run_") {}

    fs::path User(const std::string& folder) const { return root_ / "home" / "user" / folder; }

    Result Run(const std::vector<std::string>& args, const std::string& env = "") {
        return RunExe(e2e::Bin(), args, env);
    }

    Result RunExe(const fs::path& exe, const std::vector<std::string>& args, const std::string& env = "",
                  bool display = false) {
        e2e::RunOptions o;
        o.display = display;
        o.env = env;
        if (display) o.seconds = e2e::WindowedWait();   // a windowed run's first frame waits for its shaders
        return RunProcess(exe, args, o);
    }
};

const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level.glb";

} // namespace

TEST_F(RunTest, DedicatedServerLoadsItsLevelTimesOutAndEndsWell) {
    Result r = Run({"--server", kLevel, "--timeout", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const std::string& line :
         {std::string("[Quillmoor] info  Headless: a dedicated server, 30 frames a second\n"),
          "[Quillmoor] info  Loaded " + kLevel + ": ", std::string("[Quillmoor] warn  Timed out after 2 s\n")})
        EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    const std::string log = Slurp(User("Quillmoor") / "log.txt");
    EXPECT_TRUE(Has(log, "Headless: a dedicated server, 30 frames a second")) << log;
    EXPECT_TRUE(Has(log, "Timed out after 2 s")) << log;
    EXPECT_TRUE(fs::is_directory(User("Quillmoor") / "crashes"));
    EXPECT_FALSE(Has(r.err, "error")) << r.err;
}

TEST_F(RunTest, ALevelThatCannotBeLoadedGivesTheTestLevel) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool complaint;
    };
    const std::vector<Case> cases = {
        {"missing file", {"missing.glb", "--server", "--timeout", "1"}, true},
        {"no level at all", {"--server", "--timeout", "1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Has(r.err, "[Quillmoor] error Couldn't load the level missing.glb: the test scene instead\n"),
                  c.complaint)
            << r.err;
        EXPECT_FALSE(Has(r.err, "Loaded ")) << r.err;
        EXPECT_TRUE(Has(r.err, "Timed out after 1 s")) << r.err;
    }
}

TEST_F(RunTest, BotsAndTickRates) {
    Result r = Run({"--bot", "--tick", "10", "--timeout", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Headless: a bot, 10 frames a second\n")) << r.err;
}

TEST_F(RunTest, TestRunsKeepTheirOwnFolderAndNeverSaveSettings) {
    std::ofstream(root_ / "work" / "check.lua") << "-- a test script\n";
    std::ofstream(root_ / "work" / "empty.lua");
    Result r = Run({"--server", "--script", "check.lua", "--timeout", "1"});
    // Its scripts never ended it: a test run that timed out has failed.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "The run did not finish as asked: the test run timed out")) << r.err;
    EXPECT_TRUE(fs::exists(User("Quillmoor Tests") / "log.txt"));
    EXPECT_FALSE(fs::exists(User("Quillmoor Tests") / "settings.json"));
    EXPECT_FALSE(fs::exists(User("Quillmoor")));

    // An empty script is no test: the run ends before the level, and has failed.
    r = Run({"--server", "--script", "empty.lua", "--script", "check.lua", "--timeout", "1"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  Could not read script empty.lua\n[Quillmoor] warn    the file is empty\n"))
        << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
    EXPECT_FALSE(fs::exists(User("Quillmoor Tests") / "settings.json"));

    // A script without a time-out is no test run, but still uses the " Tests" folder.
    r = Run({"--server", "--script", "check.lua", "--tick", "1000"}, "KX_PAUSE_PAGE=mods KX_PAUSE_SHOT=x.png");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(User("Quillmoor Tests") / "settings.json"));
}

TEST_F(RunTest, SettingsAreWrittenThenReadBackAndKeepOnlyWhatTheEngineKnows) {
    Result r = Run({"--server", "--timeout", "0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Graphics quality: ")) << r.err;
    EXPECT_TRUE(Has(r.err, "(first run on none (headless))")) << r.err;
    const fs::path file = User("Quillmoor") / "settings.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));

    nlohmann::json settings = nlohmann::json::parse(Slurp(file));
    ASSERT_TRUE(settings["graphics"].is_object());
    settings["achievements"] = {"first steps"};
    settings["input"] = {{"bindings", {{"jump", "Space"}}}};
    settings["graphics"]["gi_cascades"] = 9;
    settings["graphics"]["ssao"] = "yes";
    settings["graphics"]["multiview"] = false;
    settings["volume"] = "loud";
    std::ofstream(file) << settings.dump(2);

    r = Run({"--server", "--timeout", "0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "(saved settings)")) << r.err;
    EXPECT_FALSE(Has(r.err, "first run")) << r.err;
    const nlohmann::json back = nlohmann::json::parse(Slurp(file));
    EXPECT_FALSE(back.contains("achievements")) << "a key the engine doesn't read is not written back";
    // A binding that isn't four slots is the player's edit gone wrong: the default is written.
    EXPECT_EQ(back["input"]["bindings"]["jump"], nlohmann::json({32, -1, -1, 0}));
    EXPECT_EQ(back["graphics"]["gi_cascades"], 4);
    EXPECT_TRUE(back["graphics"]["ssao"].is_boolean());
    EXPECT_FALSE(back["graphics"].contains("multiview"));
    EXPECT_EQ(back["volume"], 1.0);

    // A setting forced for one run is used but not written back.
    r = Run({"--server", "--timeout", "0.5", "--aa", "off"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(Slurp(file))["graphics"]["aa"], back["graphics"]["aa"]);

    // A file that can't be read is kept beside as settings.json.bad before the defaults replace it.
    const std::string cut = R"({"graphics": {"ssao": tr)";
    std::ofstream(file, std::ios::trunc) << cut;
    r = Run({"--server", "--timeout", "0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  " + file.string() + " can't be read (")) << r.err;
    EXPECT_TRUE(Has(r.err, "): kept as " + file.string() + ".bad, and the defaults are used\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "(first run on none (headless))")) << r.err;
    EXPECT_EQ(Slurp(fs::path(file.string() + ".bad")), cut);
    EXPECT_TRUE(nlohmann::json::parse(Slurp(file))["graphics"].is_object());
}

TEST_F(RunTest, RunsThatCouldNotDoWhatTheyWereAskedFail) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a screenshot without a renderer", {"--server", "--screenshot", "shot.png", "--frames", "3"}, 2,
         "Screenshot: shot.png was not written (no renderer (headless))"},
        {"a screenshot cut short by the time-out", {"--server", "--screenshot", "shot.png", "--frames", "100000",
                                                    "--timeout", "0.5"}, 2, "no screenshot was taken"},
        {"crash upload without a report", {"--crash-upload"}, 1, "Crash upload: not sent (no report)"},
        {"a window without a display", {"--timeout", "1"}, 1, "Can't start: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(Has(r.err, c.line)) << r.err;
        EXPECT_FALSE(fs::exists(root_ / "work" / "shot.png"));
    }
}

TEST_F(RunTest, ATestRunShowsNoSplash) {
    // A packaged game whose splash picture is missing: a run that shows the splash says so.
    const fs::path folder = root_ / "game";
    fs::create_directories(folder);
    fs::copy_file(e2e::Bin(), folder / "quillmoor");
    std::ofstream(folder / "game.json") << R"({"title": "Moor", "scene": "none.glb", "splash": "nosplash.png",
                                              "launcher": false})";
    std::ofstream(root_ / "work" / "t.lua") << "-- test\n";
    const std::string warning = "splash: can't read " + (folder / "nosplash.png").string();

    Result shown = RunExe(folder / "quillmoor", {"--timeout", "1"});
    EXPECT_TRUE(Has(shown.err, warning)) << shown.err;
    Result test = RunExe(folder / "quillmoor", {"--timeout", "1", "--script", "t.lua"});
    EXPECT_FALSE(Has(test.err, "splash")) << test.err;
    // Neither has a display here: the window can't open, and only the test run skips the box.
    EXPECT_EQ(shown.code, 1);
    EXPECT_EQ(test.code, 1);
    EXPECT_TRUE(fs::exists(User("Moor Tests") / "log.txt"));
    EXPECT_TRUE(fs::exists(User("Moor") / "log.txt"));
}

TEST_F(RunTest, AWindowedGameShowsItsSplashWhileItStarts) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const fs::path folder = root_ / "game";
    fs::create_directories(folder);
    fs::copy_file(e2e::Bin(), folder / "quillmoor");
    // A 64 x 32 picture (24-bit BMP, rows bottom to top).
    {
        const uint32_t w = 64, h = 32, row = w * 3, size = 54 + row * h;
        std::vector<uint8_t> b(size, 90);
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        std::fill(b.begin(), b.begin() + 54, 0);
        b[0] = 'B';
        b[1] = 'M';
        put(2, size);
        put(10, 54);
        put(14, 40);
        put(18, w);
        put(22, h);
        b[26] = 1;
        b[28] = 24;
        std::ofstream(folder / "splash.bmp", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), size);
    }
    std::ofstream(folder / "game.json") << R"({"title": "Moor", "scene": ")" << kLevel
                                        << R"(", "splash": "splash.bmp", "splash_text": "Loading", "launcher": false})";
    Result r = RunExe(folder / "quillmoor", {"--opengl", "--timeout", "2"}, "", true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "splash")) << r.err;
    EXPECT_TRUE(Has(r.err, "Loaded " + kLevel)) << r.err;
    EXPECT_TRUE(Has(r.err, "Timed out after 2 s")) << r.err;
    EXPECT_TRUE(fs::exists(User("Moor") / "settings.json"));
}
