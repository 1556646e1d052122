#pragma once
// World streaming by cells with low-detail far versions.
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;

// A box of the world (two corners), such as an area whose navigation mesh must be rebuilt.
struct StreamingArea {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
};

// The loaded cell a box overlaps.
struct StreamedCellHit {
    bool found = false;
    entt::entity root = entt::null;
};

struct StreamedCell {
    std::string name;
    std::string file;
    entt::entity root = entt::null;
    bool loaded = false;
    // The cell's background load; waited for when it has started, abandoned otherwise.
    std::shared_future<void> load;
    bool load_started = false;
};

class WorldStreaming {
public:
    WorldStreaming() = default;
    // Drops every cell, waiting out started loads, then frees the cell table.
    ~WorldStreaming();
    WorldStreaming(const WorldStreaming&) = delete;
    WorldStreaming& operator=(const WorldStreaming&) = delete;

    // Loads the cells around a start point. Streaming isn't built yet: no cell loads.
    void Start(Scene& scene, const glm::vec3& at);
    // Loads and unloads cells around the focus points; true when the loaded cells changed.
    bool Update(Scene& scene, const std::vector<glm::vec3>& focus);
    // The indices of the loaded cells, how many are loaded, how many still load and how many
    // are shown only by their low-detail far versions.
    std::vector<size_t> LoadedCells() const;
    int32_t LoadedCount() const;
    int32_t PendingCount() const;
    int32_t FarOnlyCount() const;
    // The first loaded cell whose box overlaps the given one.
    StreamedCellHit CellAt(const glm::vec3& min, const glm::vec3& max) const;
    // The box of all cells; false without cells.
    bool Bounds(glm::vec3& min, glm::vec3& max) const;
    // The areas whose navigation mesh the loads and unloads changed, moved out.
    std::vector<StreamingArea> TakeNavmeshAreas();

    std::vector<StreamedCell> cells;
    std::vector<uint32_t> far_entities;
    std::vector<size_t> to_load;
    float distance = 150.0f;    // metres
    float unload_distance = 182.0f;
    float cell_size = 64.0f;
    float hlod = 0.0f;
    float fade = 0.6f;
    int32_t loaded_count = 0;
    int32_t loading_count = 0;
    float since_update = 0.0f;
    std::vector<StreamingArea> navmesh_areas;
};

} // namespace kx
