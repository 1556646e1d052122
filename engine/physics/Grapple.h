#pragma once
// The player's grapple hook. The option names are those of grapple.enable.
#include "scene/Entity.h"

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct Grapple {
    uint32_t enabled = 0;
    std::string mode = "swing";          // "swing" or "pull"
    float range = 40.0f;                 // at least 1
    float speed = 15.0f;                 // at least 0
    float hook_speed = 150.0f;
    float pull_mass = 40.0f;             // at least 0
    float width = 0.02f;                 // 0.002 to 0.5
    glm::vec3 color{0.3f, 0.24f, 0.17f};
    float hop = 4.0f;
    bool hook = true;
    std::string fire_sound;
    std::string catch_sound;
    float volume = 0.8f;                 // at least 0
    std::string vr_button = "trigger";   // "trigger" or "grip"
    // Rope and hook state.
    std::string state;
    std::vector<glm::vec3> rope_points;
    entt::entity hook_entity = entt::null;
    entt::entity target_entity = entt::null;
};

} // namespace kx
