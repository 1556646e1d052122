#pragma once
// Per-cell lightmaps and probe grids.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct CellLightmap {
    std::string cell;
    std::string file;
    float offset[2] = {0.0f, 0.0f};
};

struct CellLighting {
    bool loaded = false;
    std::vector<CellLightmap> lightmaps;
    std::vector<std::string> probe_grids;
    int32_t revision = 0;
    float cell_size = 64.0f;
    int32_t atlas_width = 0;
    int32_t atlas_height = 0;
    float intensity = 1.0f;
};

} // namespace kx
