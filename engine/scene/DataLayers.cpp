// The data layers' names of states, and the look-ups and requests scripts make of them. The
// layers of a level come with the level's own layer list; scripts can't add layers before that is
// read, so a declaration finds none.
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

DataLayerInfo* DataLayers::Declare(const std::string&, LayerState, bool, bool) { return nullptr; }

bool DataLayers::SetState(const std::string& name, LayerState state) {
    DataLayerInfo* layer = Find(name);
    if (!layer) return false;
    layer->state = state;
    return true;
}

} // namespace kx
