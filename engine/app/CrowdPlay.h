#pragma once
// The crowd step: the players as threats, the crowds' update and the crowd state shared in
// multiplayer games.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <set>
#include <unordered_map>
#include <glm/vec3.hpp>

namespace kx {

class Application;

class CrowdPlay {
public:
    explicit CrowdPlay(Application& application) : app(application) {}
    CrowdPlay(const CrowdPlay&) = delete;
    CrowdPlay& operator=(const CrowdPlay&) = delete;

    // The crowd step (after the ragdolls'): the players as threats, the crowds' update and the
    // shared crowd state of multiplayer games. Nothing while no crowd group exists.
    void UpdateCrowds(float dt);
    // A threat at a player's position this frame, its velocity from the id's last position.
    void AddCrowdThreat(int32_t id, const glm::vec3& position, float dt);
    // Crowd bookkeeping.
    float crowd_send_timer = 0.0f;
    std::unordered_map<int32_t, glm::vec3> player_last_position;    // by player id; -1 the local one
    int32_t crowd_counter = 0;
    std::set<uint32_t> crowd_players;

    Application& app;
};

} // namespace kx
