// What a headless run sets up before its first frame: the user folder of its kind, the extra
// scripts, the game context's systems and the server's persistence folder.
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/Application.h"
#include "app/BotScript.h"
#include "base/Log.h"
#include "render_data/RenderFlags.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Points the user folder at a temp folder, so the files a run writes can be checked there and
// don't touch the real ones, and keeps the two render flags to put back afterwards.
class RunStart : public testing::Test {
protected:
    void SetUp() override {
        root_ = coretest::FreshTempFolder("kx-runstart-");
        // Has to come before the setenv below, so that Restore in TearDown brings back the value
        // from before the test.
        env_.Save("KX_USER_DIR");
        setenv("KX_USER_DIR", (root_ / "user").c_str(), 1);
        gl_ = GlRendererActive;
        headless_ = HeadlessRun;
    }
    void TearDown() override {
        // A run sets process-wide state; later tests of this program start from it unchanged.
        GlRendererActive = gl_;
        HeadlessRun = headless_;
        unsetenv("KX_AUDIO_NULL");
        detail::ResetLogForTesting();
        env_.Restore();
        fs::remove_all(root_);
    }
    fs::path root_;
    coretest::SavedEnv env_;
    bool gl_ = true;
    bool headless_ = false;
};

} // namespace

TEST_F(RunStart, ServerWithScriptsKeepsThemInOrderAndEndsAtAnUnreadableOne) {
    std::ofstream(root_ / "a.lua") << "-- a";
    // Opened and closed without a write, which leaves a file of zero bytes.
    std::ofstream(root_ / "empty.lua");
    std::ofstream(root_ / "b.lua") << "-- b";
    AppOptions o;
    o.server = true;
    o.tick_rate = 1000.0f;
    // With nobody to stop the run, this short limit ends it; timed_out below confirms that.
    o.timeout = 0.05f;
    // A script that can't be read (empty or missing) ends the run before the level loads.
    for (const char* unreadable : {"empty.lua", "missing.lua"}) {
        SCOPED_TRACE(unreadable);
        // The unreadable script stands in the middle: a.lua before it is kept and b.lua after it
        // is not reached, hence one extra script below.
        o.scripts = {(root_ / "a.lua").string(), (root_ / unreadable).string(), (root_ / "b.lua").string()};
        auto failed = std::make_unique<Application>();
        EXPECT_EQ(failed->Run(o), kRunFailedExitCode);
        // A timeout gives a server run the same exit code, so this flag and the failure text tell
        // the two apart.
        EXPECT_FALSE(failed->run.timed_out);
        EXPECT_EQ(failed->run.failure, "the script " + (root_ / unreadable).string() + " can't be read");
        EXPECT_EQ(failed->context.extra_scripts.size(), 1u);
    }

    o.scripts = {(root_ / "a.lua").string(), (root_ / "b.lua").string()};
    auto app = std::make_unique<Application>();
    EXPECT_EQ(app->Run(o), kRunFailedExitCode);   // a test run that timed out

    const GameContext& c = app->context;
    ASSERT_EQ(c.extra_scripts.size(), 2u);
    // Each entry pairs the file name without its folder with the script's text; the full path is
    // in extra_script_paths at the same index.
    EXPECT_EQ(c.extra_scripts[0].first, "a.lua");
    EXPECT_EQ(c.extra_scripts[0].second, "-- a");
    EXPECT_EQ(c.extra_scripts[1].first, "b.lua");
    ASSERT_EQ(c.extra_script_paths.size(), 2u);
    EXPECT_EQ(c.extra_script_paths[1], (root_ / "b.lua").string());
    EXPECT_TRUE(c.dedicated);
    EXPECT_FALSE(c.bot);
    EXPECT_EQ(c.game_name, "Quillmoor Tests");
    // The context points into the application's own members, so it must not be used after the
    // application is gone.
    EXPECT_EQ(c.scene, &app->scene);
    EXPECT_EQ(c.scripts, &app->scripts);
    EXPECT_EQ(c.narrator, app->narrator.get());
    EXPECT_EQ(app->persistence.folder, (root_ / "user" / "Quillmoor Tests" / "server").string());
    EXPECT_TRUE(app->run.timed_out);
    EXPECT_TRUE(app->window.ShouldClose());
    // A server run leaves no settings.json in the user folder, while the bot run below does.
    EXPECT_FALSE(fs::exists(root_ / "user" / "Quillmoor Tests" / "settings.json"));
}

TEST_F(RunStart, BotRunsTheBuiltInBotScript) {
    AppOptions o;
    o.bot = true;
    o.title = "Moor";
    // The given title also names the run's folder: the files checked below are under "user/Moor".
    o.title_given = true;
    o.tick_rate = 1000.0f;
    o.timeout = 0.05f;
    auto app = std::make_unique<Application>();
    // A bot that reaches its time limit has succeeded, unlike the server run with scripts above.
    EXPECT_EQ(app->Run(o), 0);
    ASSERT_EQ(app->context.extra_scripts.size(), 1u);
    EXPECT_EQ(app->context.extra_scripts[0].first, kBotScriptName);
    EXPECT_EQ(app->context.extra_scripts[0].second, kBotScript);
    // The built-in script has no file, yet it gets an empty path so that both lists keep the same
    // length.
    EXPECT_EQ(app->context.extra_script_paths, std::vector<std::string>{""});
    EXPECT_TRUE(app->context.bot);
    EXPECT_TRUE(app->persistence.folder.empty());   // only servers persist
    EXPECT_TRUE(fs::exists(root_ / "user" / "Moor" / "log.txt"));
    EXPECT_TRUE(fs::exists(root_ / "user" / "Moor" / "settings.json"));
}

TEST_F(RunStart, ServerWithoutPersistenceKeepsNothing) {
    AppOptions o;
    o.server = true;
    o.persist = false;   // --no-persist
    o.tick_rate = 1000.0f;
    o.timeout = 0.05f;
    auto app = std::make_unique<Application>();
    // The exit code is left unchecked, as only the persistence state matters here.
    app->Run(o);
    EXPECT_TRUE(app->persistence.folder.empty());
    EXPECT_FALSE(app->persistence.on);
    EXPECT_FALSE(fs::exists(root_ / "user" / "Quillmoor Tests" / "server"));
}
