// The data layers' names of states, and the look-ups, declarations and requests scripts make of
// them.
#include "scene/DataLayers.h"

namespace kx {

namespace {

constexpr const char* kStateNames[] = {"unloaded", "loaded", "visible", "active"};

} // namespace

bool ParseLayerState(const std::string& text, LayerState& out) {
    for (uint8_t i = 0; i < 4; ++i) {
        if (text != kStateNames[i]) continue;
        out = static_cast<LayerState>(i);
        return true;
    }
    return false;
}

const char* LayerStateName(LayerState state) {
    const auto index = static_cast<uint8_t>(state);
    return index < 3 ? kStateNames[index] : kStateNames[3];
}

DataLayerInfo* DataLayers::Find(const std::string& name) {
    for (DataLayerInfo& layer : layers)
        if (layer.name == name) return &layer;
    return nullptr;
}

const DataLayerInfo* DataLayers::Find(const std::string& name) const {
    for (const DataLayerInfo& layer : layers)
        if (layer.name == name) return &layer;
    return nullptr;
}

DataLayerInfo* DataLayers::Declare(const std::string& name, LayerState state, bool save, bool scripted) {
    if (DataLayerInfo* known = Find(name)) {
        if (scripted) known->scripted = true;
        return known;
    }
    DataLayerInfo layer;
    layer.name = name;
    layer.initial = layer.state = state;
    layer.applied = LayerState::Unloaded;  // its objects don't exist yet
    layer.save = save;
    layer.scripted = scripted;
    LayerState kept;
    if (save && saved.is_object() && saved.contains(name) && saved[name].is_string() &&
        ParseLayerState(saved[name].get<std::string>(), kept))
        layer.state = kept;
    if (layer.state == LayerState::Unloaded && !IsUnloaded(name)) unloaded.push_back(name);
    layers.push_back(std::move(layer));
    return &layers.back();
}

bool DataLayers::SetState(const std::string& name, LayerState state) {
    DataLayerInfo* layer = Find(name);
    if (!layer) return false;
    layer->state = state;
    return true;
}

} // namespace kx
