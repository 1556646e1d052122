// The launcher's decisions: preselection from the settings and VR software, the remembered choice
// with Shift and with an offer, the background check, saving the choice, and the update thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "LoopbackHttp.h"
#include "StoredZip.h"
#include "UpdateSigner.h"
#include "dist/Launcher.h"

namespace fs = std::filesystem;
using namespace kx::launcher;

namespace {

// A file that doesn't exist reads as an empty string. The wait for the record at the end of the
// update test relies on that.
std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets or clears an environment variable for the test's length.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, since the pointer from getenv may not survive
        // setenv. had_ tells a variable that was empty from one that wasn't set.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        // A null value removes the variable for the scope.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Runs the launcher with hooks in place of the real window, Shift key and feed check. Tests set
// shift_, result_ and checks_, call Run through RunCapturing, and then look at what the window was
// shown and what was logged or saved.
class LauncherRun : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs side by side out of each other's folder, and removing it
        // first clears what an earlier process with the same id left.
        folder_ = fs::path(testing::TempDir()) / ("kx_launcher_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "xdg");
        game_.title = "Bar Game";
        game_.id = "bargame";
        game_.version = "1.0";
        // The check hook answers in place of the feed, so for Run it matters only that this isn't
        // empty.
        game_.update_feed = "https://127.0.0.1:1/games";
        hooks_.settings_file = folder_ / "settings.json";
        hooks_.shift_held = [this] { return shift_; };
        // The background check's thread may outlive the test: it reaches only the shared record.
        hooks_.check = [checks = checks_](const Game&, kx::update::Info* info, int timeout_ms) {
            std::lock_guard<std::mutex> lock(checks->mutex);
            checks->timeouts.push_back(timeout_ms);
            if (checks->offer) info->version = "1.1";
            return checks->offer;
        };
        // Stands in for the user: it notes what the window was opened with and returns result_ as
        // the choice. The offer is read under the lock because the state is shared with the update
        // check.
        hooks_.window = [this](const Game&, Mode preselected, bool remember, bool vr, const std::shared_ptr<UpdateState>& s) {
            ++windows_;
            shown_preselected_ = preselected;
            shown_remember_ = remember;
            shown_vr_ = vr;
            std::lock_guard<std::mutex> lock(s->mutex);
            shown_offered_ = s->offered;
            return result_;
        };
        result_.opened = true;
    }
    void TearDown() override { fs::remove_all(folder_); }
    void WriteSettings(const std::string& text) { std::ofstream(hooks_.settings_file) << text; }
    Mode RunCapturing(std::string& log) {
        testing::internal::CaptureStderr();
        const Mode mode = kx::launcher::Run(game_, hooks_);
        log = testing::internal::GetCapturedStderr();
        return mode;
    }

    fs::path folder_;
    Game game_;
    Hooks hooks_;
    bool shift_ = false;
    // The update checks the launcher made (their time-outs), and whether the feed offers a version.
    struct Checks {
        std::mutex mutex;
        std::vector<int> timeouts;
        bool offer = false;
    };
    // Returns a copy made under the lock, as the check's thread may add to the list at the same
    // moment.
    std::vector<int> CheckTimeouts() const {
        std::lock_guard<std::mutex> lock(checks_->mutex);
        return checks_->timeouts;
    }
    std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
    WindowResult result_;
    int windows_ = 0;
    // The first three start as the opposite of what the remembered-choice test expects, so its
    // checks can't pass unless the window hook really ran.
    Mode shown_preselected_ = Mode::Quit;
    bool shown_remember_ = false, shown_vr_ = true, shown_offered_ = false;
    // No VR software unless a test says so.
    ScopedEnv runtime_{"XR_RUNTIME_JSON", nullptr};
    // Both folder variables point at a folder that isn't created here, so a VR runtime installed
    // on the machine can't change the results. As members, they are set before SetUp and restored
    // after TearDown.
    ScopedEnv home_{"XDG_CONFIG_HOME", (fs::path(testing::TempDir()) / "kx_launcher_no_xr").c_str()};
    ScopedEnv dirs_{"XDG_CONFIG_DIRS", (fs::path(testing::TempDir()) / "kx_launcher_no_xr").c_str()};
};

} // namespace

TEST(LauncherModes, NamesAndPreselection) {
    EXPECT_STREQ(ModeName(0), "play");
    EXPECT_STREQ(ModeName(1), "opengl");
    EXPECT_STREQ(ModeName(2), "vr");
    // Numbers outside the known modes, negative ones too, read as play.
    EXPECT_STREQ(ModeName(3), "play");
    EXPECT_STREQ(ModeName(-7), "play");
    struct Case {
        bool has_mode;
        Mode settings;
        bool game_vr;
        bool vr_software;
        Mode preselected;
    };
    // Without a saved mode, VR is preselected only when the game supports it and the software is
    // there. A saved mode goes first, but a saved VR falls back to Play when VR can't be used.
    const Case cases[] = {{false, Mode::Play, false, true, Mode::Play}, {false, Mode::Play, true, true, Mode::Vr},
                          {false, Mode::Play, true, false, Mode::Play}, {true, Mode::OpenGl, true, true, Mode::OpenGl},
                          {true, Mode::Vr, false, false, Mode::Play},   {true, Mode::Play, true, true, Mode::Play}};
    for (const Case& c : cases) {
        Game game;
        game.vr = c.game_vr;
        LauncherSettings settings;
        settings.has_mode = c.has_mode;
        settings.mode = c.settings;
        EXPECT_EQ(Preselect(game, settings, c.vr_software), c.preselected);
    }
}

TEST_F(LauncherRun, TheSettingsLauncherObjectIsReadWhateverItHolds) {
    struct Case {
        const char* text;
        bool has_mode;
        Mode mode;
        bool remember;
        bool writable;
    };
    // An unknown mode or one of another type still counts as a saved mode and reads as Play. Only
    // a JSON true sets remember, not "yes" or 1. The file is writable when its root is an object,
    // even if "launcher" in it is a string; a list or broken JSON isn't.
    const Case cases[] = {
        {R"({"launcher":{"mode":"opengl","remember":true}})", true, Mode::OpenGl, true, true},
        {R"({"launcher":{"mode":"vr"}})", true, Mode::Vr, false, true},
        {R"({"launcher":{"mode":"headset","remember":"yes"}})", true, Mode::Play, false, true},
        {R"({"launcher":{"mode":3,"remember":1}})", true, Mode::Play, false, true},
        {R"({"launcher":"opengl"})", false, Mode::Play, false, true},
        {R"({"volume":0.5})", false, Mode::Play, false, true},
        {R"([{"launcher":{"mode":"opengl"}}])", false, Mode::Play, false, false},
        {R"({"launcher":)", false, Mode::Play, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteSettings(c.text);
        const LauncherSettings s = ReadLauncherSettings(hooks_.settings_file);
        EXPECT_EQ(s.has_mode, c.has_mode);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.remember, c.remember);
        EXPECT_EQ(s.writable, c.writable);
    }
    fs::remove(hooks_.settings_file);
    // A missing file holds nothing that could be lost, so a choice may create it.
    EXPECT_TRUE(ReadLauncherSettings(hooks_.settings_file).writable);
}

TEST_F(LauncherRun, VrSoftwareIsTheRuntimeVariableOrAnActiveRuntimeInTheConfigFolders) {
    EXPECT_FALSE(VrSoftwarePresent());
    {
        // It is enough that the variable is set: the file it names doesn't exist.
        ScopedEnv set("XR_RUNTIME_JSON", "/nowhere/runtime.json");
        EXPECT_TRUE(VrSoftwarePresent());
    }
    fs::create_directories(folder_ / "xdg" / "openxr" / "1");
    std::ofstream(folder_ / "xdg" / "openxr" / "1" / "active_runtime.json") << "{}";
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        SCOPED_TRACE(variable);
        // One variable at a time points at the folder with the runtime while the other keeps the
        // fixture's empty one, so each is shown to work alone.
        ScopedEnv set(variable, (folder_ / "xdg").c_str());
        EXPECT_TRUE(VrSoftwarePresent());
    }
    // The file is still on disk, but with the scopes ended no variable leads to it.
    EXPECT_FALSE(VrSoftwarePresent());
}

TEST_F(LauncherRun, ARememberedChoiceSkipsTheWindowUnlessShiftOrAnOffer) {
    struct Case {
        const char* name;
        bool shift;
        bool offer;
        bool feed;
        int windows;
        std::vector<int> checks;
        Mode mode;
    };
    // A remembered choice waits at most 2000 ms for the feed, while the window opened by Shift
    // gives the check 8000 ms. Without VR software the remembered "vr" starts as Play.
    const std::vector<Case> cases = {
        {"remembered vr without VR software", false, false, true, 0, {2000}, Mode::Play},
        {"no feed: nothing is checked", false, false, false, 0, {}, Mode::Play},
        {"Shift held", true, false, true, 1, {8000}, Mode::OpenGl},
        {"a newer version on the feed", false, true, true, 1, {2000}, Mode::OpenGl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a choice made in the window is saved to this file.
        WriteSettings(R"({"launcher":{"mode":"vr","remember":true}})");
        shift_ = c.shift;
        {
            // The check of an earlier case may still be running on its own thread.
            std::lock_guard<std::mutex> lock(checks_->mutex);
            checks_->offer = c.offer;
            checks_->timeouts.clear();
        }
        game_.update_feed = c.feed ? "https://127.0.0.1:1/games" : "";
        windows_ = 0;
        // The window's choice differs from the remembered one, so the returned mode shows which of
        // the two was used.
        result_.mode = Mode::OpenGl;
        std::string log;
        EXPECT_EQ(RunCapturing(log), c.mode);
        // The background check runs on a thread of its own.
        for (int i = 0; i < 100 && CheckTimeouts().size() < c.checks.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(CheckTimeouts(), c.checks);
        EXPECT_EQ(windows_, c.windows);
        const bool remembered = log.find("Launcher: play (remembered; hold Shift as the game starts to choose again)") !=
                                std::string::npos;
        EXPECT_EQ(remembered, c.windows == 0) << log;
        if (c.windows == 0) continue;
        // The remembered "vr" can't be used here, so the window opens on Play with VR off, yet the
        // remember box keeps its saved state.
        EXPECT_EQ(shown_preselected_, Mode::Play);
        EXPECT_FALSE(shown_vr_);
        EXPECT_TRUE(shown_remember_);
        EXPECT_EQ(shown_offered_, c.offer);
    }
}

TEST_F(LauncherRun, TheChoiceIsSavedAndLoggedAndQuittingSavesNothing) {
    struct Case {
        const char* name;
        Mode mode;
        bool remember;
        bool for_update;
        Mode returned;
        std::string line;      // the log line, ending the output
        std::string launcher;  // the saved object, empty: the file is unchanged
    };
    // "volume" isn't the launcher's, so it has to survive each save.
    const std::string before = R"({"launcher":{"mode":"play","remember":false},"volume":0.25})";
    const std::vector<Case> cases = {
        {"Play with OpenGL, box clear", Mode::OpenGl, false, false, Mode::OpenGl, "Launcher: opengl\n",
         R"({"mode":"opengl","remember":false})"},
        {"Play, remembered", Mode::Play, true, false, Mode::Play, "Launcher: play (remembered)\n",
         R"({"mode":"play","remember":true})"},
        {"Escape or the close button", Mode::Quit, true, false, Mode::Quit, "", ""},
        {"an update takes over", Mode::Quit, false, true, Mode::Quit, "Launcher: quitting so the update can be put in\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(before);
        result_.mode = c.mode;
        result_.remember = c.remember;
        // Quitting for an update returns the same mode as closing the window. Only this flag makes
        // the log line differ.
        result_.for_update = c.for_update;
        std::string log;
        EXPECT_EQ(RunCapturing(log), c.returned);
        if (!c.line.empty()) {
            EXPECT_GE(log.size(), c.line.size());
            // Only the end of the output is compared, so other messages may come before the
            // launcher's line.
            EXPECT_EQ(log.substr(log.size() - c.line.size()), c.line) << log;
        }
        const nlohmann::json saved = nlohmann::json::parse(Read(hooks_.settings_file));
        EXPECT_EQ(saved["volume"], 0.25);
        // After quitting, the object must equal the one written before the run, even though the
        // second Quit case before the update ticked the box.
        EXPECT_EQ(saved["launcher"], nlohmann::json::parse(c.launcher.empty() ? R"({"mode":"play","remember":false})"
                                                                               : c.launcher));
    }
}

TEST_F(LauncherRun, ASettingsFileThatIsntJsonIsNeverOverwritten) {
    // "[1, 2]" is valid JSON, but without an object at the root there is no place for the choice,
    // so it is treated like the broken text.
    for (const char* text : {"{\"volume\": 0.5,", "[1, 2]"}) {
        SCOPED_TRACE(text);
        WriteSettings(text);
        result_.mode = Mode::OpenGl;
        std::string log;
        // The choice still holds for this start. Only saving it is skipped.
        EXPECT_EQ(RunCapturing(log), Mode::OpenGl);
        EXPECT_EQ(Read(hooks_.settings_file), text);
        EXPECT_NE(log.find("Launcher: settings.json isn't valid JSON: the choice isn't remembered"), std::string::npos);
    }
}

TEST_F(LauncherRun, NoWindowStartsThePreselectedChoice) {
    result_.opened = false;
    // When the window couldn't open, its mode means nothing: taken at its word, this Quit would
    // end the game before it started.
    result_.mode = Mode::Quit;
    game_.vr = true;
    ScopedEnv set("XR_RUNTIME_JSON", "/nowhere/runtime.json");
    std::string log;
    EXPECT_EQ(RunCapturing(log), Mode::Vr);
    // Nobody made a choice, so nothing is saved, not even a new file.
    EXPECT_FALSE(fs::exists(hooks_.settings_file));
}

// The update thread: a finished download hands over, unless the launcher has closed meanwhile.
TEST_F(LauncherRun, TheUpdateThreadHandsOverOnlyWhileTheLauncherIsOpen) {
    // The new player is a script that writes its first argument into a file beside itself. The
    // record thus shows that the staged program was started, and with which argument.
    const std::string recorder = "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/record\"\n";
    // The mode 0755 has to survive unpacking, or the script couldn't be started.
    const std::string archive = storedzip::Make({{"bargame/quillmoor_player", recorder, 0755}});
    loopback::Server server([&](const loopback::Request&) { return loopback::Reply(200, archive); });
    game_.update_feed = server.Url("/games");
    game_.folder = folder_;
    game_.exe = folder_ / "quillmoor_player";
    std::ofstream(game_.exe) << "old";
    const fs::path record = folder_ / "update" / "staged" / "bargame" / "record";
    // The open round goes first and deletes its record at the end, so in the closed round a record
    // could only come from a wrong start.
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closed" : "open");
        auto state = std::make_shared<UpdateState>();
        state->info.url = "u.zip";
        // The hash is computed from the very archive the server sends, so the download's check
        // passes and the two rounds differ only in closing.
        state->info.sha512 = updatetest::Sha512Text(archive);
        state->busy = true;
        state->closing = closing;
        testing::internal::CaptureStderr();
        // Called directly and not on a thread, so the state is final when it returns and the
        // captured output is complete.
        RunUpdate(game_, state);
        const std::string log = testing::internal::GetCapturedStderr();
        std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_FALSE(state->busy);
        // busy is cleared either way. After that exactly one of restarting and failed is set,
        // which is how the window can tell a handover from an update that ended early.
        EXPECT_EQ(state->restarting, !closing);
        EXPECT_EQ(state->failed, closing);
        if (closing) {
            EXPECT_EQ(state->error, "cancelled");
            EXPECT_NE(log.find("Update failed: cancelled"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(record));
        } else {
            EXPECT_EQ(state->error, "");
            EXPECT_NEAR(state->progress.load(), 1.0f, 1e-6);
            // The new program runs as a process of its own and may write its record after
            // RunUpdate has returned, so the test waits up to 2 seconds for it.
            for (int i = 0; i < 100 && Read(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(Read(record), "--apply-update\n");
            fs::remove(record);
        }
    }
}
