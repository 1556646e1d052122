// The height grid's file and its sampling belong to the environment's own work, which isn't
// built yet: every level reads as having no grid, so the terrain queries cast rays.
#include "gameplay/HeightGrid.h"

namespace kx {

bool HeightGrid::Sample(float, float, float&) const { return false; }

bool HeightGrid::NormalAt(float, float, glm::vec3&) const { return false; }

bool ReadHeights(HeightGrid& grid, const std::string&) {
    grid = HeightGrid{};
    return false;
}

} // namespace kx
