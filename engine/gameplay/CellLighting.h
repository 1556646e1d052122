#pragma once
// Per-cell lightmaps and probe grids.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct WorldSettings;
struct ProbeGridData;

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
    // The baked probe grid of the loaded cell holding a point (engine axes); null when that cell
    // has none or isn't loaded, as every cell is until cell lighting is baked.
    const ProbeGridData* ProbesAt(const glm::vec3& point) const;
    // The streamed cells whose baked lighting is loaded.
    int32_t LoadedCount() const;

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
