#pragma once
// The level's data layers: named groups of objects switched as a whole between four states.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

enum class LayerState : uint8_t { Unloaded = 0, Loaded = 1, Visible = 2, Active = 3 };

// Exactly "unloaded", "loaded", "visible" or "active" sets `out`; any other text answers false
// and leaves it.
bool ParseLayerState(const std::string& text, LayerState& out);
// "unloaded", "loaded", "visible", and "active" for any other value.
const char* LayerStateName(LayerState state);

struct DataLayerInfo {
    std::string name;
    LayerState initial = LayerState::Active;
    LayerState applied = LayerState::Active;  // the state the objects are in
    LayerState state = LayerState::Active;    // the requested state
    std::string bind;                         // a game variable's path; empty for none
    LayerState when_true = LayerState::Active;
    LayerState when_false = LayerState::Unloaded;
    bool save = true;
    bool scripted = false;                    // a script's spawn function makes its objects
};

struct DataLayers {
    int32_t revision = 0;
    std::vector<DataLayerInfo> layers;
    std::vector<std::string> unloaded;   // layers that are unloaded now
    nlohmann::json definition;           // the level's kx_layers setting
    std::vector<std::string> pending;
    nlohmann::json saved;                // the saved layer states the level started with

    // Exact, case-sensitive.
    bool IsUnloaded(const std::string& layer) const {
        return std::find(unloaded.begin(), unloaded.end(), layer) != unloaded.end();
    }
    // The first layer of that exact name, or null.
    DataLayerInfo* Find(const std::string& name);
    const DataLayerInfo* Find(const std::string& name) const;
    // The layer of that name, found or added with the state (and, when `save`, the saved state
    // for it); an existing one only gains the scripted flag.
    DataLayerInfo* Declare(const std::string& name, LayerState state, bool save, bool scripted);
    // Sets the layer's requested state (carried out later by the layer update); false for a name
    // no layer has.
    bool SetState(const std::string& name, LayerState state);
};

} // namespace kx
