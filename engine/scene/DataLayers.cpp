// The data layers' names of states, the level's kx_layers, the saved states, and the look-ups,
// declarations and requests scripts make of them.
#include "scene/DataLayers.h"

#include "base/Log.h"
#include "scene/Loader.h"

namespace kx {

namespace {

constexpr const char* kStateNames[] = {"unloaded", "loaded", "visible", "active"};

// The state named by a string member of the object; anything else leaves `out`.
void ReadStateKey(const nlohmann::json& object, const char* key, LayerState& out) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) ParseLayerState(found->get<std::string>(), out);
}

// The saved state of a layer: true when `saved` names it with a state name.
bool SavedState(const nlohmann::json& saved, const std::string& name, LayerState& out) {
    if (!saved.is_object()) return false;
    const auto found = saved.find(name);
    return found != saved.end() && found->is_string() && ParseLayerState(found->get<std::string>(), out);
}

// One member of kx_layers: its keys over the defaults, then the saved state when the layer saves.
DataLayerInfo ReadLayer(const std::string& name, const nlohmann::json& value, const nlohmann::json& saved) {
    DataLayerInfo layer;
    layer.name = name;
    if (value.is_object()) {
        ReadStateKey(value, "initial", layer.initial);
        ReadStateKey(value, "when_true", layer.when_true);
        ReadStateKey(value, "when_false", layer.when_false);
        const auto bind = value.find("bind");
        if (bind != value.end() && bind->is_string()) layer.bind = bind->get<std::string>();
        const auto save = value.find("save");
        if (save != value.end() && save->is_boolean()) layer.save = save->get<bool>();
    }
    layer.state = layer.initial;
    LayerState kept;
    if (layer.save && SavedState(saved, name, kept)) layer.state = kept;
    return layer;
}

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

void DataLayers::Load(const std::string& text, const nlohmann::json& saved_states) {
    layers.clear();
    changes.clear();
    saved = saved_states;
    UnloadedLayers.clear();
    LayerFilter.clear();
    if (text.empty()) return;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        Log(LogLevel::Error, "Data layers: kx_layers isn't JSON");
        return;
    }
    // nlohmann's objects keep their members in ascending byte order of the names.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) layers.push_back(ReadLayer(it.key(), it.value(), saved));
    Log(LogLevel::Info, "Data layers: %d", static_cast<int>(layers.size()));
}

bool DataLayers::IsUnloaded(const std::string& layer) { return UnloadedLayers.count(layer) != 0; }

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
    if (save && SavedState(saved, name, kept)) layer.state = kept;
    if (layer.state == LayerState::Unloaded) UnloadedLayers.insert(name);
    layers.push_back(std::move(layer));
    return &layers.back();
}

bool DataLayers::SetState(const std::string& name, LayerState state) {
    DataLayerInfo* layer = Find(name);
    if (!layer) return false;
    layer->state = state;
    return true;
}

void DataLayers::Restore(const nlohmann::json& states) {
    if (!states.is_object()) return;
    for (auto it = states.begin(); it != states.end(); ++it) {
        LayerState state;
        if (!it.value().is_string() || !ParseLayerState(it.value().get<std::string>(), state)) continue;
        SetState(it.key(), state);
    }
}

nlohmann::json DataLayers::ToJson(bool saved_only) const {
    nlohmann::json states = nlohmann::json::object();
    for (const DataLayerInfo& layer : layers)
        if (layer.save || !saved_only) states[layer.name] = LayerStateName(layer.state);
    return states;
}

} // namespace kx
