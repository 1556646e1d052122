// The hand-over: the new version started from the staging folder with its arguments, the
// staged tree copied over the game with retries, the game restarted, the work folder cleared.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dist/Update.h"
#include "dist/UpdateJournal.h"

namespace fs = std::filesystem;
using namespace kx::update;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A stand-in executable: writes its arguments and working folder to `record` beside it.
void WriteRecorder(const fs::path& path) {
    Write(path, "#!/bin/sh\npwd > \"$(dirname \"$0\")/record\"\nfor a in \"$@\"; do echo \"$a\"; done >> "
                "\"$(dirname \"$0\")/record\"\n");
    fs::permissions(path, fs::perms(0755));
}

// Waits (boundedly) for a file another process or thread writes or removes.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

class UpdateHandOver : public testing::Test {
protected:
    void SetUp() override {
        game_ = fs::path(testing::TempDir()) / ("kx_update_handover_" + std::to_string(::getpid()));
        fs::remove_all(game_);
        exe_ = game_ / "quillmoor_player";
        staged_ = game_ / "update" / "staged" / "bargame";
        WriteRecorder(exe_);
        Write(game_ / "data" / "old.txt", "old");
        Write(game_ / "data" / "kept.txt", "kept");
        Write(staged_ / "data" / "old.txt", "new");
        Write(staged_ / "levels" / "deep" / "l.gltf", "level");
        Write(staged_ / "quillmoor_player", "#!/bin/sh\nexit 0\n");
    }
    void TearDown() override { fs::remove_all(game_); }

    std::vector<std::string> Args(const std::string& pid = "999999999") const {
        return {(staged_ / "quillmoor_player").string(), "--apply-update", staged_.string(), game_.string(), pid,
                exe_.string()};
    }
    // The hooks with no pauses; `locked` is a target that never gives way.
    HandOverHooks Hooks(const fs::path& locked = {}) {
        HandOverHooks hooks = SystemHandOver();
        HandOverHooks system = hooks;
        hooks.replace = [this, system, locked](const fs::path& from, const fs::path& to) {
            ++attempts_[to.filename().string()];
            return to != locked && system.replace(from, to);
        };
        hooks.pause = [this] { ++pauses_; };
        return hooks;
    }

    fs::path game_, exe_, staged_;
    std::map<std::string, int> attempts_;
    int pauses_ = 0;
};

} // namespace

TEST_F(UpdateHandOver, TheStagedTreeGoesOverTheGameAndTheGameRestarts) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ApplyPending(Args(), Hooks()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(kHandOverWarning), std::string::npos);
    EXPECT_EQ(Read(game_ / "data" / "old.txt"), "new");
    EXPECT_EQ(Read(game_ / "data" / "kept.txt"), "kept");
    EXPECT_EQ(Read(game_ / "levels" / "deep" / "l.gltf"), "level");
    EXPECT_EQ(pauses_, 0);
    // The new executable went over the recorder, so the restart ran the new one: no record.
    EXPECT_EQ(Read(game_ / "quillmoor_player"), "#!/bin/sh\nexit 0\n");
}

TEST_F(UpdateHandOver, AFileLockedPastTheAttemptsWarnsOnceAndTheGameStillRestarts) {
    fs::remove(staged_ / "quillmoor_player");  // the recorder stays, so the restart shows
    testing::internal::CaptureStderr();
    EXPECT_EQ(ApplyPending(Args(), Hooks(game_ / "data" / "old.txt")), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t first = log.find(kHandOverWarning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(kHandOverWarning, first + 1), std::string::npos);
    EXPECT_EQ(attempts_["old.txt"], 40);
    EXPECT_EQ(pauses_, 40);
    // All or nothing: the old version stays whole, with nothing of the new one beside it.
    EXPECT_EQ(Read(game_ / "data" / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(game_ / "levels"));
    EXPECT_FALSE(fs::exists(JournalPath(game_)));
    for (const auto& entry : fs::recursive_directory_iterator(game_))
        EXPECT_NE(entry.path().extension(), ".kx-update") << entry.path();
    ASSERT_TRUE(Eventually([&] { return Read(game_ / "record").find("--finish-update") != std::string::npos; }));
    EXPECT_EQ(Read(game_ / "record"), fs::weakly_canonical(game_).string() + "\n--finish-update\n");
}

// The next start after a cut-off hand-over: before any file was replaced it is undone, once the
// replacing began it is finished; either way the log says which version this is.
TEST_F(UpdateHandOver, ACutOffHandOverIsFinishedOrUndoneByTheNextStart) {
    Write(game_ / "game.json", R"({"version": "1.0"})");
    Write(staged_ / "game.json", R"({"version": "1.1"})");
    struct Case {
        const char* name;
        HandOverStep step;
        bool finished;
    };
    const Case cases[] = {{"cut while copying", HandOverStep::Copying, false},
                          {"cut while replacing", HandOverStep::Replacing, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(game_ / "data" / "old.txt", "old");
        Write(game_ / "game.json", R"({"version": "1.0"})");
        ASSERT_TRUE(WriteJournal(game_, {c.step, "1.0", "1.1"}));
        // What the cut left: game.json already replaced or still waiting, old.txt still waiting.
        Write(TemporaryFor(game_ / "data" / "old.txt"), "new");
        if (c.step == HandOverStep::Replacing) Write(game_ / "game.json", R"({"version": "1.1"})");
        else Write(TemporaryFor(game_ / "game.json"), R"({"version": "1.1"})");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(RecoverHandOver(game_));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Read(game_ / "data" / "old.txt"), c.finished ? "new" : "old");
        EXPECT_EQ(GameVersion(game_), c.finished ? "1.1" : "1.0");
        EXPECT_FALSE(fs::exists(TemporaryFor(game_ / "data" / "old.txt")));
        EXPECT_FALSE(fs::exists(TemporaryFor(game_ / "game.json")));
        EXPECT_FALSE(fs::exists(JournalPath(game_)));
        EXPECT_NE(log.find(c.finished ? "it is finished now: this is version 1.1" : "it is undone: this is still version 1.0"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs::exists(staged_ / "data" / "old.txt"));  // the staged tree isn't touched
    }
    // Nothing to do without a journal; a journal whose hand-over still runs is left to it.
    EXPECT_FALSE(RecoverHandOver(game_));
    ASSERT_TRUE(WriteJournal(game_, {HandOverStep::Replacing, "1.0", "1.1"}));
    Write(TemporaryFor(game_ / "data" / "old.txt"), "newer");
    {
        const WorkFolderLock running(game_);  // the lock is the open folder's, as another process's would be
        ASSERT_TRUE(running.Held());
        EXPECT_FALSE(RecoverHandOver(game_));
    }
    EXPECT_TRUE(fs::exists(JournalPath(game_)));
    EXPECT_EQ(Read(game_ / "data" / "old.txt"), "new");
}

TEST_F(UpdateHandOver, HandOversThatDontComeFromThisGamesWorkFolderAreRefused) {
    const fs::path elsewhere = game_.parent_path() / ("kx_elsewhere_" + std::to_string(::getpid()));
    Write(elsewhere / "x", "x");
    struct Case {
        const char* name;
        size_t item;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"a staged root outside the work folder", 2, elsewhere.string()},
        {"the work folder itself", 2, (game_ / "update").string()},
        {"a staged root climbing out", 2, (game_ / "update" / "staged" / ".." / "..").string()},
        {"an executable elsewhere", 5, (elsewhere / "x").string()},
        {"a pid that isn't a number", 4, "12; rm"},
        {"an empty pid", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = Args();
        args[c.item] = c.value;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ApplyPending(args, Hooks()), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(kHandOverWarning), std::string::npos);
        EXPECT_TRUE(attempts_.empty());
        EXPECT_EQ(Read(game_ / "data" / "old.txt"), "old");
    }
    fs::remove_all(elsewhere);
    EXPECT_FALSE(fs::exists(game_ / "record"));
}

TEST_F(UpdateHandOver, OtherCommandLinesLetStartUpGoOn) {
    const std::vector<std::vector<std::string>> lines = {
        {"quillmoor_player"}, {"quillmoor_player", "--apply-update", "a", "b", "1"},
        {"quillmoor_player", "--Apply-Update", staged_.string(), game_.string(), "1", exe_.string()}};
    for (const auto& line : lines) EXPECT_EQ(ApplyPending(line, Hooks()), -1);
    EXPECT_TRUE(attempts_.empty());
}

TEST_F(UpdateHandOver, TheOldVersionIsWaitedForUntilItEnds) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(300000);
        ::_exit(0);
    }
    EXPECT_EQ(ApplyPending(Args(std::to_string(child)), Hooks()), 0);
    // The copy began only once the old version had ended: it is a zombie by now, not running.
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), child);
    EXPECT_EQ(Read(game_ / "data" / "old.txt"), "new");
}

TEST_F(UpdateHandOver, FinishingClearsOnlyAnUpdatesWorkFolder) {
    const std::vector<std::string> finish = {exe_.string(), "--finish-update"};
    EXPECT_EQ(ApplyPending(finish, Hooks()), -1);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(game_ / "update"); }));
    EXPECT_EQ(ApplyPending(finish, Hooks()), -1);  // already gone: nothing to do
    Write(game_ / "update" / "saves" / "slot1", "precious");
    EXPECT_EQ(ApplyPending(finish, Hooks()), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Read(game_ / "update" / "saves" / "slot1"), "precious");
    fs::remove_all(game_ / "update");
    fs::create_directories(game_ / "update");
    EXPECT_EQ(ApplyPending(finish, Hooks()), -1);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(game_ / "update"); }));
}

TEST_F(UpdateHandOver, TheNewVersionStartsFromTheStagingFolderWithTheHandOversArguments) {
    WriteRecorder(staged_ / "quillmoor_player");
    testing::internal::CaptureStderr();
    std::string error;
    ASSERT_TRUE(StartNewVersion(staged_, game_, exe_, &error)) << error;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Update: " + staged_.string() +
                                                           " will replace this version when it closes"),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return Read(staged_ / "record").find(exe_.string()) != std::string::npos; }));
    EXPECT_EQ(Read(staged_ / "record"), fs::weakly_canonical(staged_).string() + "\n--apply-update\n" +
                                            staged_.string() + "\n" + game_.string() + "\n" +
                                            std::to_string(::getpid()) + "\n" + exe_.string() + "\n");
    fs::remove(staged_ / "quillmoor_player");
    EXPECT_FALSE(StartNewVersion(staged_, game_, exe_, &error));
    EXPECT_EQ(error, "couldn't start the new version");
}
