#pragma once
// Breakable objects and structures.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

// A request to shatter a breakable (break_apart): where and how hard, engine axes. The
// destruction system works them off after the physics step.
struct BreakRequest {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float impulse = 200.0f;
};

// A box the destruction step acts on the bodies inside of (engine axes).
struct DestructionField {
    static constexpr std::int32_t kAnchor = 4;

    std::int32_t kind = 0;
    std::int32_t owner = -1;          // the entity that made it, or -1
    std::int32_t reserved[2] = {0, 0};
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    float reserved_a = 0.0f;
    float factor = 1.0f;
    float reserved_b = 0.0f;
    float expires_at = -1.0f;         // on the game clock; -1 never
    std::int32_t last = -1;
};

struct Breakables {
    int32_t max_pieces = 300;
    int32_t max_breaks_per_frame = 48;
    int32_t max_debris = 400;
    float debris_life = 60.0f;
    float min_piece_size = 0.02f;
    float crack_width = 0.05f;
    int32_t broken_count = 0;
    int32_t pending_count = 0;
    std::unordered_map<uint32_t, std::vector<uint32_t>> pieces_of;
    std::unordered_map<uint32_t, float> health_of;
    std::vector<uint32_t> pending;
    std::vector<uint32_t> debris;
};

} // namespace kx
