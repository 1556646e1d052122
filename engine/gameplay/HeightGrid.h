#pragma once
// A level's baked height grid: the ".heights" file beside the level, in the modelling tool's
// axes (x, then y as the second ground axis, heights up). It answers the scripts' terrain
// queries without physics; a level without one leaves the grid empty and they cast rays.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct HeightGrid {
    std::string path;              // the file it was read from
    int32_t width = 0;             // samples along x; 0: no grid
    int32_t depth = 0;             // samples along y
    float origin_x = 0.0f;         // sample (0, 0)
    float origin_y = 0.0f;
    float spacing = 1.0f;          // metres between neighbouring samples
    float offset = 0.0f;           // height = sample * scale + offset
    float scale = 1.0f;
    std::vector<uint16_t> samples; // row by row; 65535 is a hole

    // The bilinear height at (x, y) from the samples around it that aren't holes; false outside
    // the grid or where no sample is near.
    bool Sample(float x, float y, float& height) const;
    // The unit normal at (x, y) from the slopes to the neighbouring samples; false where the
    // height isn't found.
    bool NormalAt(float x, float y, glm::vec3& normal) const;
};

// Empties the grid, then reads the file of the level path with its extension replaced by
// ".heights" (through the mods' file overrides); false when there is none.
bool ReadHeights(HeightGrid& grid, const std::string& level_path);

} // namespace kx
