// The hand-over between the old and the new version: the old one starts the new executable from
// the staging folder and quits; the new one waits for it, puts itself in place of the game (all
// or nothing, see UpdateJournal.h) and starts the game again, which then clears the work folder.
#include "dist/Update.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "base/Log.h"
#include "dist/ModFiles.h"
#include "dist/UpdateJournal.h"
#include "platform/Platform.h"

extern char** environ;

namespace kx::update {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 40;
constexpr auto kAttemptPause = std::chrono::milliseconds(250);
constexpr int kOldVersionWaitMs = 60000;

// The process's own arguments, the program name first.
std::vector<std::string> OwnCommandLine() {
    std::vector<std::string> args;
    std::string all;
    if (!ReadWholeFile("/proc/self/cmdline", all)) return args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

// Starts the program with these arguments (never through a shell) in the working folder.
bool Spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0;
}

// What the hand-over's command line names.
struct HandOver {
    fs::path staged_root;
    fs::path game_folder;
    std::string pid;
    fs::path executable;
};

bool IsNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool Inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path relative = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(folder, ec));
    return !ec && !relative.empty() && *relative.begin() != "..";
}

// Only a staged tree of this game's own work folder goes over it, and only its own executable
// is started again.
bool Trusted(const HandOver& h) {
    std::error_code ec;
    return IsNumber(h.pid) && Inside(h.staged_root, h.game_folder / "update" / "staged") &&
           fs::weakly_canonical(h.executable, ec).parent_path() == fs::weakly_canonical(h.game_folder, ec) && !ec;
}

// Waits for the old version to end; one already gone isn't waited for.
void WaitForOldVersion(const std::string& pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
    if (fd < 0) return;
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, kOldVersionWaitMs);
    ::close(fd);
}

// Up to kAttempts tries, pausing after each failed one.
bool ReplaceWithAttempts(const fs::path& from, const fs::path& to, const HandOverHooks& hooks) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (hooks.replace(from, to)) return true;
        if (hooks.pause) hooks.pause();
    }
    Log(LogLevel::Warn, "Update: couldn't replace %s", Utf8Text(to).c_str());
    return false;
}

// Copies every staged file beside its target in the game folder, making the folders the game
// lacks (kept in `made`). Stops at the first file that can't be copied: false, and the game's own
// files are untouched either way.
bool CopyStagedTree(const HandOver& h, const HandOverHooks& hooks, std::vector<fs::path>& made) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(h.staged_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const fs::path relative = fs::relative(it->path(), h.staged_root, entry_ec);
        if (entry_ec || relative.empty()) continue;
        const fs::path target = h.game_folder / relative;
        if (fs::is_directory(it->symlink_status(entry_ec))) {
            if (!fs::exists(fs::symlink_status(target, entry_ec)) && fs::create_directories(target, entry_ec))
                made.push_back(target);
        } else if (!ReplaceWithAttempts(it->path(), target, hooks)) {
            return false;
        }
    }
    return !ec;
}

// A hand-over that couldn't copy everything leaves the old version as it was.
void UndoCopies(const fs::path& game_folder, const std::vector<fs::path>& made) {
    DeleteTemporaries(game_folder);
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        std::error_code ec;
        fs::remove(*folder, ec);  // only when empty: nothing else of the game is touched
    }
    RemoveJournal(game_folder);
}

// Puts the staged version in place all or nothing, journalled so that a cut at any moment is
// finished or undone by the next start. False when the old version stays, or when the last
// step must be finished by the next start.
bool PutInPlace(const HandOver& h, const HandOverHooks& hooks) {
    const WorkFolderLock lock(h.game_folder);
    if (!lock.Held()) {
        Log(LogLevel::Warn, "Update: another hand-over of %s is running", Utf8Text(h.game_folder).c_str());
        return false;
    }
    HandOverJournal journal{HandOverStep::Copying, GameVersion(h.game_folder), GameVersion(h.staged_root)};
    if (!WriteJournal(h.game_folder, journal)) return false;
    std::vector<fs::path> made;
    journal.step = HandOverStep::Replacing;
    if (!CopyStagedTree(h, hooks, made) || !WriteJournal(h.game_folder, journal)) {
        UndoCopies(h.game_folder, made);
        return false;
    }
    if (!RenameTemporaries(h.game_folder)) return false;  // the journal stays: the next start finishes it
    RemoveJournal(h.game_folder);
    return true;
}

void WarnIncomplete() { Log(LogLevel::Warn, "%s", kHandOverWarning); }

int ApplyUpdate(const HandOver& h, const HandOverHooks& hooks) {
    if (!Trusted(h)) {
        Log(LogLevel::Error, "Update: refused a hand-over of %s over %s", Utf8Text(h.staged_root).c_str(),
            Utf8Text(h.game_folder).c_str());
        WarnIncomplete();
        return 1;
    }
    WaitForOldVersion(h.pid);
    const bool complete = PutInPlace(h, hooks);
    if (!complete) WarnIncomplete();
    Spawn(h.executable, {Utf8Text(h.executable), "--finish-update"}, h.game_folder);
    return complete ? 0 : 1;
}

// The work folder is removed only when it is what a download leaves: "staged", or nothing.
bool IsWorkFolder(const fs::path& work) {
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != "staged") return false;
    return !ec;
}

void ClearWorkFolderLater(const fs::path& work) {
    std::thread([work] {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(work, ec)) || ec) return;
            if (!fs::is_directory(fs::symlink_status(work, ec)) || !IsWorkFolder(work)) {
                Log(LogLevel::Warn, "Update: %s isn't an update's work folder; it is left alone", Utf8Text(work).c_str());
                return;
            }
            if (!fs::remove(work, ec)) fs::remove_all(work, ec);
            std::this_thread::sleep_for(kAttemptPause);
        }
    }).detach();
}

} // namespace

HandOverHooks SystemHandOver() {
    HandOverHooks hooks;
    hooks.replace = [](const fs::path& from, const fs::path& to) {
        const fs::path temporary = TemporaryFor(to);
        std::error_code ec;
        if (fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec)) return true;
        fs::remove(temporary, ec);
        return false;
    };
    hooks.pause = [] { std::this_thread::sleep_for(kAttemptPause); };
    return hooks;
}

bool StartNewVersion(const fs::path& staged_root, const fs::path& game_folder, const fs::path& executable,
                     std::string* error) {
    const fs::path program = staged_root / executable.filename();
    const std::vector<std::string> args = {Utf8Text(program), "--apply-update", Utf8Text(staged_root),
                                           Utf8Text(game_folder), std::to_string(::getpid()), Utf8Text(executable)};
    if (!Spawn(program, args, staged_root)) {
        if (error) *error = "couldn't start the new version";
        return false;
    }
    Log(LogLevel::Info, "Update: %s will replace this version when it closes", Utf8Text(staged_root).c_str());
    return true;
}

int ApplyPending(const std::vector<std::string>& args, const HandOverHooks& hooks) {
    if (args.size() >= 6 && args[1] == "--apply-update")
        return ApplyUpdate(HandOver{Utf8Path(args[2]), Utf8Path(args[3]), args[4], Utf8Path(args[5])}, hooks);
    if (args.size() >= 2 && args[1] == "--finish-update") ClearWorkFolderLater(Utf8Path(args[0]).parent_path() / "update");
    return -1;
}

int ApplyPending(const std::vector<std::string>& args) { return ApplyPending(args, SystemHandOver()); }

int ApplyPending() {
    const std::vector<std::string> args = OwnCommandLine();
    // A hand-over cut off last time is finished or undone before anything of the game runs.
    if (args.size() < 2 || args[1] != "--apply-update")
        RecoverHandOver(Utf8Path(platform::ExecutablePathRaw()).parent_path());
    return ApplyPending(args);
}

} // namespace kx::update
