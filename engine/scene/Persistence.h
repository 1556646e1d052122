#pragma once
// Server-side keeping of the world and the players.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kx {

struct Persistence {
    float save_interval = 30.0f;
    nlohmann::json world;
    uint64_t saves = 0;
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

    // A non-empty folder turns persistence on; an empty one turns it off.
    void SetFolder(const std::string& f) {
        folder = f;
        on = !folder.empty();
    }
};

} // namespace kx
