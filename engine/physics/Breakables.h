#pragma once
// Breakable objects and structures.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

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
