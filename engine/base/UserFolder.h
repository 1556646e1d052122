#pragma once
// The per-game user folder, where every file written for a player lives (settings, saves, the
// log, crash reports, caches, screenshots).
#include <filesystem>
#include <string>
#include <system_error>

namespace kx {

// The game's folder name: every byte that is not an ASCII letter or digit, a blank, "-" or "_"
// becomes "_"; an empty name becomes "Game".
std::string UserFolderName(const std::string& gameName);

// The game's user folder: $KX_USER_DIR/<name> when KX_USER_DIR is set and not empty, else
// <data home>/Quillmoor/<name> ($XDG_DATA_HOME, else ~/.local/share of the account's home
// folder, from $HOME or else the password database). A folder of the engine's former name
// (<data home>/Kexholm/<name>) is moved there once when the new one does not exist. The folder
// exists on return unless creating it failed. Empty (with one warning) when the account has no
// home folder: then nothing is saved, and nothing lands in the working folder.
std::filesystem::path UserDataFolder(const std::string& gameName);

// Moves a former user folder to `to` (which must not exist): a rename, else a complete copy
// made under a staging name and renamed into place, so a copy that fails half-way leaves
// nothing at `to` (and the former folder as it was). Logs the outcome; true when moved.
bool MoveFormerUserFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// The copy half of the move: copies the folder `from` to `to` completely or not at all.
bool CopyFolderWhole(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& error);

} // namespace kx
