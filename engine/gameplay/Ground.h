#pragma once
// Deformable ground and surface tracks. The option names are those of the ground
// settings script function.
#include <climits>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct GroundPrint {
    glm::vec3 position{0.0f};
    float age = 0.0f;
    int32_t surface = 0;
};

struct GroundCell {
    uint64_t key = 0;
    uint64_t value = 0;
};

class Ground {
public:
    static constexpr int kGridSize = 256;
    static constexpr int kCellTableSize = 16386;

    Ground() : height(kGridSize * kGridSize, 0.0f), cells(kCellTableSize) {}

    bool deform = true;
    bool prints = true;
    float print_life = 90.0f;      // seconds, at least 0
    float print_fade = 15.0f;      // seconds, at least 0
    int32_t print_limit = 160;     // 1 when 0 or less is given
    int32_t surfaces = 1;
    float dry_time = 90.0f;        // seconds, at least 0.1
    float clean_time = 240.0f;     // seconds, at least 0.1
    float range = 45.0f;           // metres, at least 0
    int32_t dusty = -1;            // a surface kind, -1 for none
    std::vector<GroundPrint> print_list;
    std::vector<uint32_t> tracked;
    std::vector<float> height;     // 256 x 256
    std::vector<float> dirty_rows = std::vector<float>(4, 0.0f);
    std::vector<float> dirty_cols = std::vector<float>(4, 0.0f);
    int32_t origin_x = INT32_MIN;  // no origin yet
    int32_t origin_z = INT32_MIN;
    int32_t revision = 0;
    bool upload = true;
    bool moved = false;
    float since_update = 0.0f;
    bool enabled = true;
    std::vector<GroundCell> cells;
    // Seconds until the next pass over the characters' surfaces (wet, dusty, muddy); 0 runs it
    // on the next frame.
    float surface_countdown = 1.0f;
};

// The name of a deformable ground kind: 0 "snow", 1 "mud", 2 "sand"; null for any other.
inline const char* GroundKindName(int32_t kind) {
    switch (kind) {
    case 0: return "snow";
    case 1: return "mud";
    case 2: return "sand";
    default: return nullptr;
    }
}

} // namespace kx
