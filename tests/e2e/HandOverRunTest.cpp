// The update's hand-over through the real executable, killed part-way: whenever the kill comes,
// the next start of the game leaves either the old version or the new one whole, and says which
// when it had a cut-off hand-over to finish or undo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"

extern char** environ;

namespace fs = std::filesystem;
using e2e::Has;

namespace {

constexpr int kFiles = 1500;
constexpr size_t kFileBytes = 24 * 1024;

class HandOverRun : public e2e::ScratchTest {
protected:
    HandOverRun() : ScratchTest("kx_hand_over_") {}

    fs::path Game() const { return root_ / "game"; }
    fs::path Staged() const { return Game() / "update" / "staged" / "bargame-1.1"; }

    // A version's tree: game.json naming it and kFiles files filled with its last digit.
    static void WriteVersion(const fs::path& folder, const std::string& version) {
        e2e::Put(folder / "game.json", R"({"title": "Bar Game", "id": "bargame", "launcher": false, "version": ")" +
                                           version + "\"}");
        fs::create_directories(folder / "data");
        const std::string bytes(kFileBytes, version.back());
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.bin", i);
            e2e::Put(folder / "data" / name, bytes);
        }
    }
    // The old game (1.0, the engine itself as its executable) with 1.1 staged in its work folder.
    void MakeGame() {
        fs::remove_all(Game());
        WriteVersion(Game(), "1.0");
        fs::create_hard_link(e2e::Bin(), Game() / "quillmoor");
        WriteVersion(Staged(), "1.1");
    }

    // Starts the hand-over as the new version would run it and kills it (with whatever it
    // started) after `seconds`.
    void HandOverKilledAfter(double seconds) {
        const std::string exe = e2e::Bin().string();
        std::vector<std::string> args = {exe, "--apply-update", Staged().string(), Game().string(), "999999999",
                                         (Game() / "quillmoor").string()};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
        for (const std::string& e : FolderEnv()) env.push_back(e);
        std::vector<char*> cargs, cenv;
        for (std::string& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        for (std::string& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execve(cargs[0], cargs.data(), cenv.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // The version every file of the game holds, or "mixed".
    std::string VersionOnDisk() const {
        const std::string json = e2e::Slurp(Game() / "game.json");
        const char digit = Has(json, "\"version\": \"1.1\"") ? '1' : Has(json, "\"version\": \"1.0\"") ? '0' : '?';
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.bin", i);
            const std::string bytes = e2e::Slurp(Game() / "data" / name);
            if (bytes.size() != kFileBytes || bytes.front() != digit || bytes.back() != digit) return "mixed";
        }
        return digit == '1' ? "1.1" : digit == '0' ? "1.0" : "mixed";
    }
    size_t Temporaries() const {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(Game()))
            count += entry.path().extension() == ".kx-update" && !Has(entry.path().string(), "/update/staged/");
        return count;
    }
};

} // namespace

TEST_F(HandOverRun, AKilledHandOverLeavesTheOldOrTheNewVersionWholeAndTheNextStartSaysWhich) {
    for (const double seconds : {0.1, 0.2, 0.4, 0.8}) {
        SCOPED_TRACE("killed after " + std::to_string(seconds) + " s");
        MakeGame();
        HandOverKilledAfter(seconds);
        const bool journalled = fs::exists(Game() / "update" / "hand-over.json");
        std::printf("killed after %.1f s: %s on disk, %s\n", seconds, VersionOnDisk().c_str(),
                    journalled ? "journalled" : "no journal");

        const e2e::Result next = RunProcess(Game() / "quillmoor", {"--server", "--timeout", "1"});
        const std::string log = next.out + next.err;
        const std::string version = VersionOnDisk();
        EXPECT_NE(version, "mixed") << log;
        EXPECT_EQ(Temporaries(), 0u);
        EXPECT_FALSE(fs::exists(Game() / "update" / "hand-over.json"));
        const bool finished = Has(log, "Update: the hand-over to version 1.1 was cut off; it is finished now: this is "
                                       "version 1.1\n");
        const bool undone = Has(log, "Update: the hand-over to version 1.1 was cut off before any file was replaced; it "
                                     "is undone: this is still version 1.0\n");
        EXPECT_EQ(finished || undone, journalled) << log;
        if (finished) {
            EXPECT_EQ(version, "1.1");
        }
        if (undone) {
            EXPECT_EQ(version, "1.0");
        }
    }
}
