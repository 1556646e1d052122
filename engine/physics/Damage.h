#pragma once
// Dents and detachable parts.
#include <cstdint>
#include <vector>

namespace kx {

struct Damage {
    std::vector<uint32_t> parts;   // detachable parts
    uint32_t part_count = 0;
    std::vector<uint32_t> dents;   // dented meshes
    uint32_t dent_count = 0;
    int64_t last_hit = -1;
    bool dirty = false;
};

} // namespace kx
