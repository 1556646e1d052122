#pragma once
// Per-cell baked lighting: the lightmaps and probe grids of the loaded streamed cells, kept in a
// pool of slots (one layer each of the renderers' two texture arrays) that follows the loaded
// cells, with the table from grid cell to slot that the shaders read.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "gameplay/LightProbes.h"

namespace kx {

struct WorldSettings;

struct CellLightSlotData {
    int32_t cell = -1;             // the cell's index in the level's list; -1 free
    std::vector<float> lightmap;   // RGBA floats, size x size; empty when none
    LightProbeGrid probes;         // empty when none
};

struct CellLighting {
    // Sizes the pool for the level's cells (also the model viewer's start).
    void Start(const WorldSettings& environment);
    // Frees the slots of the cells no longer loaded and loads at most `maxLoads` arriving cells,
    // doubling the pool when it is full.
    void Update(const WorldSettings& environment, const std::vector<size_t>& loadedCells, int32_t maxLoads);
    // The changed slots since the last call, sorted without repeats; the list is left empty.
    std::vector<int32_t> TakeChangedSlots();
    // The probe grid of the loaded cell holding a point (engine axes); null when disabled,
    // outside the grid or when the cell has no probes.
    const LightProbeGrid* ProbeGridAt(const glm::vec3& point) const;
    // Slots holding a cell.
    int32_t UsedSlots() const;

    bool enabled = false;
    std::vector<CellLightSlotData> slots;
    std::vector<float> table;             // (atlas layer, probe layer) per grid cell; -1 none
    std::vector<int32_t> changed_slots;
    int32_t generation = 0;
    int32_t lowest_i = 0, lowest_j = 0, across = 0, down = 0;
    float cell_size = 64.0f;
    int32_t lightmap_size = 0;
    int32_t probe_x = 0, probe_y = 0, probe_z = 0;
    float probe_spacing = 0.0f, probe_bottom = 0.0f;

private:
    void FreeSlot(int32_t slot);
    int32_t TakeFreeSlot(const WorldSettings& environment);
    void GrowPool(const WorldSettings& environment);
};

// Loads cell `cell`'s lightmap and probes into slot `slot`; true when either was kept.
bool LoadCellLighting(CellLighting& lighting, const WorldSettings& environment, size_t cell, int32_t slot);
// The pool's first size: the cells within a circle of (cell / 2 + distance) / cell + 0.75 cells,
// at most the lit cells, at least 1.
size_t CellLightingSlotCount(float cellSize, float loadDistance, size_t litCells);

} // namespace kx
