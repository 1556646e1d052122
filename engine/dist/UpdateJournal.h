#pragma once
// The hand-over's journal: what lets a hand-over that was cut off (killed, crashed, the power
// gone) be finished or undone by the next start, so the game never runs half one version and
// half the other.
//
// The hand-over goes in two steps. First every staged file is copied beside its target as
// "<target>.kx-update" while the journal says "copying": the game's own files are untouched, and
// a cut here is undone by deleting the temporaries. Then the journal says "replacing" and each
// temporary is renamed over its target (one atomic rename a file): a cut here is finished by
// renaming the temporaries that are left. The journal goes once the last file is in place.
#include <filesystem>
#include <string>

namespace kx::update {

enum class HandOverStep { Copying, Replacing };

// What the journal records: the step, and the versions it goes from and to (for the log).
struct HandOverJournal {
    HandOverStep step = HandOverStep::Copying;
    std::string from_version;
    std::string to_version;
};

// The journal's place: "update/hand-over.json" in the game folder.
std::filesystem::path JournalPath(const std::filesystem::path& game_folder);
// The temporary a staged file is copied to beside its target.
std::filesystem::path TemporaryFor(const std::filesystem::path& target);
// The "version" of the folder's game.json; empty when it has none.
std::string GameVersion(const std::filesystem::path& folder);

// Writes the journal whole (through a temporary and a rename); false when it can't be written.
bool WriteJournal(const std::filesystem::path& game_folder, const HandOverJournal& journal);
// Removes the journal; true when it is gone.
bool RemoveJournal(const std::filesystem::path& game_folder);

// Renames every temporary left in the game folder over its target; false when one stays.
bool RenameTemporaries(const std::filesystem::path& game_folder);
// Deletes every temporary left in the game folder.
void DeleteTemporaries(const std::filesystem::path& game_folder);

// Holds the game's work folder for one hand-over: a second process (the next start, or another
// hand-over) sees it busy and leaves the journal alone.
class WorkFolderLock {
public:
    explicit WorkFolderLock(const std::filesystem::path& game_folder);
    ~WorkFolderLock();
    WorkFolderLock(const WorkFolderLock&) = delete;
    WorkFolderLock& operator=(const WorkFolderLock&) = delete;
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// The start's first step: when the game folder holds a journal of a hand-over that is no longer
// running, finishes it ("replacing") or undoes it ("copying", or a journal that can't be read),
// removes the journal and logs which. True when there was one to finish or undo.
bool RecoverHandOver(const std::filesystem::path& game_folder);

} // namespace kx::update
