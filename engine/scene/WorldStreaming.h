#pragma once
// World streaming by cells with low-detail far versions.
#include "scene/Entity.h"

#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace kx {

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
};

} // namespace kx
