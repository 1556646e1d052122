#pragma once
// The level's data layers.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

struct DataLayerInfo {
    std::string name;
    bool loaded = true;
    bool visible = true;
};

struct DataLayers {
    int32_t revision = 0;
    std::vector<DataLayerInfo> layers;
    std::vector<std::string> unloaded;   // layers that are unloaded now
    nlohmann::json definition;           // the level's kx_layers setting
    std::vector<std::string> pending;

    // Exact, case-sensitive.
    bool IsUnloaded(const std::string& layer) const {
        return std::find(unloaded.begin(), unloaded.end(), layer) != unloaded.end();
    }
};

} // namespace kx
