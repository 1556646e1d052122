#pragma once
// Bark definitions and their cooldowns.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct Bark {
    std::string line;
    float weight = 1.0f;
};

struct Barks {
    // Forgets the queue and every cooldown: a new level starts with none spoken.
    void Reset();

    static constexpr uint32_t kSeed = 1234;

    int32_t max_at_once = 2;
    float chance = 0.35f;
    float radius = 45.0f;
    float cooldown = 20.0f;
    bool debug = false;
    std::vector<std::string> queue;
    std::map<std::string, std::vector<Bark>> by_event;
    std::unordered_map<uint32_t, double> last_of_entity;
    std::map<std::string, double> last_of_event;
    std::map<std::string, double> last_of_line;
    std::vector<std::string> recent;
    double last_any = -1000000000.0;
    std::map<std::string, float> cooldown_of_event;
    std::mt19937 random{kSeed};
    // The other players' heads (the host's list) and whether the run is a dedicated server.
    std::vector<glm::vec3> player_heads;
    bool dedicated = false;
};

} // namespace kx
