#pragma once
// Server-side keeping of the world and the players.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Log.h"

namespace kx {

struct Persistence {
    float save_interval = 30.0f;
    nlohmann::json world;
    uint64_t saves = 0;
    uint64_t restores = 0;
    bool save_requested = false;   // a script asked for a save on the store's next turn
    bool dirty = false;
    bool on = false;             // true once a folder is set
    std::string folder;
    std::string level;
    std::map<std::string, nlohmann::json> players;   // by player id
    nlohmann::json pending;
    int32_t version = 0;

    // A copy of the data kept for the player; null when the store has no record of that id.
    nlohmann::json PlayerData(const std::string& id) const {
        const auto found = players.find(id);
        return found == players.end() ? nlohmann::json() : found->second;
    }

    // Replaces the data of a player the store already keeps; an unknown id changes nothing.
    void SetPlayerData(const std::string& id, const nlohmann::json& data) {
        const auto found = players.find(id);
        if (found != players.end()) found->second = data;
    }

    // A non-empty folder turns persistence on; an empty one turns it off.
    void SetFolder(const std::string& f) {
        folder = f;
        on = !folder.empty();
        if (on) Log(LogLevel::Info, "Persistence: players and the world kept in %s", folder.c_str());
    }
};

} // namespace kx
