#pragma once
// Teleporter lookup and pending level changes.
#include "scene/Entity.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

struct GameContext;

struct TeleportRequest {
    entt::entity entity = entt::null;
    std::string destination;
    std::string level;
};

struct Teleporters {
    // Clears the tables and binds the teleporters to the level's game context.
    void Reset(GameContext& levelContext);
    // The level changes the teleporters asked for, moved out.
    std::vector<TeleportRequest> TakeLevelRequests();

    GameContext* context = nullptr;   // bound by the level start
    std::unordered_map<std::string, uint32_t> destinations;   // by name
    std::vector<TeleportRequest> requests;
    std::vector<TeleportRequest> level_changes;
};

} // namespace kx
