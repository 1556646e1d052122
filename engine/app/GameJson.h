#pragma once
// Reading the game's manifest, game.json, into the start-up options.
#include <filesystem>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "base/AppOptions.h"

namespace kx {

// A key of game.json as the readers below take it (the game makers' reference lists them from
// here; a unit test fails when a reader takes a key this list lacks).
struct GameJsonKey {
    const char* key;
    const char* type;
    const char* fallback;  // what a game.json without it gets
    const char* meaning;
    bool dev_run;          // also read from the working folder's game.json of a developer's run
};
std::span<const GameJsonKey> GameJsonKeys();

// Reads folder/game.json into the options and the launcher's record. Returns true when the file
// was opened and parsed as a JSON object (comments allowed), false otherwise. A value of the wrong
// type is warned about and its key keeps its default.
bool ReadGameJson(AppOptions& options, launcher::Game& game, const std::filesystem::path& folder);

// Reads the "lock_view" key of a parsed game.json object.
void ReadLockView(AppOptions& options, const nlohmann::json& object);

// The developer run: a game.json in the working folder (not the data folder) gives the run its
// title, view lock and level; player_run stays false and no launcher is shown.
void ReadWorkingFolderGameJson(AppOptions& options);
void ReadWorkingFolderGameJson(AppOptions& options, const std::filesystem::path& workingFolder,
                               const std::filesystem::path& dataFolder);

} // namespace kx
