#pragma once
// Per-cell lightmaps and probe grids.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct WorldSettings;

struct CellLightmap {
    std::string cell;
    std::string file;
    float offset[2] = {0.0f, 0.0f};
};

struct CellLighting {
    // Sizes the per-cell lighting for the level; Update then follows the loaded cells. No cell
    // lighting is baked in this build yet.
    void Start(const WorldSettings& environment);
    void Update(const WorldSettings& environment, const std::vector<size_t>& loadedCells, bool allCells);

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
