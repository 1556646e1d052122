#include "scene/WorldStreaming.h"

#include <utility>

namespace kx {

WorldStreaming::~WorldStreaming() {
    for (StreamedCell& c : cells)
        if (c.load_started && c.load.valid()) c.load.wait();
    cells.clear();
}

void WorldStreaming::Start(Scene&, const glm::vec3&) {}

bool WorldStreaming::Update(Scene&, const std::vector<glm::vec3>&) { return false; }

std::vector<size_t> WorldStreaming::LoadedCells() const {
    std::vector<size_t> loaded;
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].loaded) loaded.push_back(i);
    return loaded;
}

int32_t WorldStreaming::LoadedCount() const { return loaded_count; }

int32_t WorldStreaming::PendingCount() const { return loading_count; }

// No cell shows its far version in place of itself until streaming loads cells.
int32_t WorldStreaming::FarOnlyCount() const { return 0; }

StreamedCellHit WorldStreaming::CellAt(const glm::vec3&, const glm::vec3&) const { return {}; }

bool WorldStreaming::Bounds(glm::vec3&, glm::vec3&) const { return false; }

std::vector<StreamingArea> WorldStreaming::TakeNavmeshAreas() { return std::move(navmesh_areas); }

} // namespace kx
