// The hand-over's journal and its temporaries, and the start's recovery of a hand-over that was
// cut off.
#include "dist/UpdateJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "dist/ModFiles.h"

namespace kx::update {
namespace {

namespace fs = std::filesystem;

// Settles a hand-over that was cut off, using what it left on disk: a JSON journal in the update
// folder and temporaries lying beside their targets. The journal's step decides the direction:
// "replacing" renames the temporaries over their targets, otherwise they are deleted.
// RecoverHandOver reads the journal only once it holds the work folder's lock, so it leaves alone
// a hand-over holding that lock. The journal goes after the temporaries, so a recovery that is
// itself cut off still finds it at the next start.
constexpr char kTemporarySuffix[] = ".kx-update";

// These words are the on-disk format: ReadJournal compares the step with "replacing".
const char* StepName(HandOverStep step) { return step == HandOverStep::Replacing ? "replacing" : "copying"; }

// The journal as it was written; a journal that can't be read counts as "copying" (nothing of the
// game was replaced before the journal said "replacing", so undoing is always safe then).
HandOverJournal ReadJournal(const fs::path& game_folder) {
    HandOverJournal journal;
    const nlohmann::json value = ReadJsonFile(JournalPath(game_folder));
    if (!value.is_object()) return journal;
    const auto text = [&value](const char* key) {
        const auto found = value.find(key);
        return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // Another text, or a step that isn't a string, leaves the journal's initial step in place.
    if (text("step") == "replacing") journal.step = HandOverStep::Replacing;
    journal.from_version = text("from");
    journal.to_version = text("to");
    return journal;
}

bool IsTemporary(const fs::path& path) {
    const std::string name = path.filename().string();
    // sizeof counts the closing zero too: 11 - 1 = 10 characters.
    const size_t suffix = sizeof kTemporarySuffix - 1;
    // The name must be longer than the suffix, or cutting it off would leave no target name.
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kTemporarySuffix) == 0;
}

// The temporaries under the game folder, the work folder left out (it holds the staged tree).
std::vector<fs::path> Temporaries(const fs::path& game_folder) {
    // The paths are gathered before the callers rename or delete, so the tree doesn't change under
    // the walk.
    std::vector<fs::path> found;
    const fs::path work = game_folder / "update";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(game_folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // The link itself is examined, not its target, so a symbolic link is never collected.
        const fs::file_status status = it->symlink_status(entry_ec);
        if (fs::is_directory(status) && it->path() == work) it.disable_recursion_pending();
        else if (fs::is_regular_file(status) && IsTemporary(it->path())) found.push_back(it->path());
    }
    return found;
}

std::string Named(const std::string& version) { return version.empty() ? "(unnamed)" : version; }

} // namespace

fs::path JournalPath(const fs::path& game_folder) { return game_folder / "update" / "hand-over.json"; }

fs::path TemporaryFor(const fs::path& target) { return fs::path(target.string() + kTemporarySuffix); }

std::string GameVersion(const fs::path& folder) {
    const nlohmann::json game = ReadJsonFile(folder / "game.json");
    const auto found = game.is_object() ? game.find("version") : game.end();
    return game.is_object() && found != game.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool WriteJournal(const fs::path& game_folder, const HandOverJournal& journal) {
    // The member names must match those ReadJournal looks up.
    const nlohmann::json value = {
        {"step", StepName(journal.step)}, {"from", journal.from_version}, {"to", journal.to_version}};
    return WriteFileAtomic(JournalPath(game_folder), value);
}

// A journal that is already gone counts as removed, since remove reports no error for a missing
// file.
bool RemoveJournal(const fs::path& game_folder) {
    std::error_code ec;
    fs::remove(JournalPath(game_folder), ec);
    return !ec;
}

// One failure doesn't stop the rest. Files already renamed have lost the suffix, so a repeated
// call handles only those still waiting.
bool RenameTemporaries(const fs::path& game_folder) {
    bool all = true;
    for (const fs::path& temporary : Temporaries(game_folder)) {
        std::string target = temporary.string();
        // Undoes TemporaryFor: "/g/app.kx-update" has 16 characters, and the first 6 leave
        // "/g/app".
        target.resize(target.size() - (sizeof kTemporarySuffix - 1));
        std::error_code ec;
        fs::rename(temporary, target, ec);
        if (ec) {
            Log(LogLevel::Warn, "Update: couldn't put %s in place: %s", target.c_str(), ec.message().c_str());
            all = false;
        }
    }
    return all;
}

void DeleteTemporaries(const fs::path& game_folder) {
    for (const fs::path& temporary : Temporaries(game_folder)) {
        std::error_code ec;
        fs::remove(temporary, ec);
    }
}

WorkFolderLock::WorkFolderLock(const fs::path& game_folder) {
    // The lock sits on the folder itself; close-on-exec keeps a program started from here from
    // inheriting it.
    fd_ = ::open((game_folder / "update").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Doesn't wait: if another holder has the lock, or the folder can't be opened, held_ is false.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

WorkFolderLock::~WorkFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

// True means an interrupted hand-over was found and dealt with, even if finishing it failed; false
// means there was no journal or the lock wasn't obtained.
bool RecoverHandOver(const fs::path& game_folder) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(JournalPath(game_folder), ec))) return false;
    const WorkFolderLock lock(game_folder);
    if (!lock.Held()) return false;  // the hand-over is still running: it finishes itself
    const HandOverJournal journal = ReadJournal(game_folder);
    if (journal.step == HandOverStep::Replacing) {
        // On failure the journal stays at "replacing", because some targets may already be new and
        // only finishing gives a whole version.
        if (!RenameTemporaries(game_folder)) {
            Log(LogLevel::Warn, "Update: the hand-over to version %s was cut off and couldn't be finished; %s",
                Named(journal.to_version).c_str(), "the next start tries again");
            return true;
        }
        RemoveJournal(game_folder);
        Log(LogLevel::Info, "Update: the hand-over to version %s was cut off; it is finished now: this is version %s",
            Named(journal.to_version).c_str(), Named(journal.to_version).c_str());
        return true;
    }
    DeleteTemporaries(game_folder);
    RemoveJournal(game_folder);
    Log(LogLevel::Info, "Update: the hand-over to version %s was cut off before any file was replaced; it is undone: "
                        "this is still version %s",
        Named(journal.to_version).c_str(), Named(journal.from_version).c_str());
    return true;
}

} // namespace kx::update
