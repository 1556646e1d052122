// The application's side of the data layers: the saved states at level start, the hook that
// builds a layer's objects, and the per-frame layer step.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "base/Files.h"
#include "base/Log.h"
#include "app/WorldKeeping.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The key a level's states are saved under is the file name without folder or extension:
// levels/harbor.glb gives "harbor", so levels of the same name in different folders share one
// entry.
std::string LevelName(const Application& app) { return fs::path(app.context.level_path).stem().string(); }

// An empty path means the run has no user folder; reading then gives null and writing does
// nothing.
fs::path SaveFile(const Application& app) {
    return app.run.user_folder.empty() ? fs::path() : app.run.user_folder / "save.json";
}

// The level's member of save.json's "layers"; null when there is none.
nlohmann::json SaveFileLayers(const Application& app) {
    const fs::path path = SaveFile(app);
    if (path.empty()) return nullptr;
    const nlohmann::json file = ReadJsonFile(path);
    const auto layers = file.is_object() ? file.find("layers") : file.end();
    if (!file.is_object() || layers == file.end() || !layers->is_object()) return nullptr;
    const auto level = layers->find(LevelName(app));
    return level == layers->end() ? nlohmann::json() : *level;
}

// The level's saved states into save.json, the file's other keys kept; written atomically.
void WriteSaveFileLayers(const Application& app, const nlohmann::json& states) {
    const fs::path path = SaveFile(app);
    if (path.empty()) return;
    nlohmann::json file = ReadJsonFile(path);
    // Indexing by key throws on an array, a string or a number, so anything but an object is
    // replaced before the lines below index into it.
    if (!file.is_object()) file = nlohmann::json::object();
    if (!file.contains("layers") || !file["layers"].is_object()) file["layers"] = nlohmann::json::object();
    file["layers"][LevelName(app)] = states;
    WriteFileAtomic(path, file);
}

// A client applies the host's states once per change of their text or of its own layers.
void FollowHostLayers(Application& app) {
    const nlohmann::json& state = app.network.State();
    const auto layers = state.find("layers");
    if (layers == state.end() || !layers->is_object()) return;
    // The layer count is part of the compared text, so the same host states are restored again
    // when, say, "#3" becomes "#4".
    const std::string text = layers->dump() + "#" + std::to_string(app.data_layers.layers.size());
    if (text == app.world_keeper.layers_host_text) return;
    app.world_keeper.layers_host_text = text;
    app.data_layers.Restore(*layers);
}

// The hooks hold the application by reference and must not outlive it; UpdateLayers makes a new
// set for each Apply.
LayerHooks MakeLayerHooks(Application& app) {
    LayerHooks hooks;
    hooks.destroy = [&app](entt::entity e) { app.scripts.DestroyEntity(e); };
    hooks.spawn = [&app](const std::string& layer) { app.world_keeper.SpawnLayerObjects(layer); };
    hooks.set_inactive = [&app](entt::entity e, bool inactive) { app.scripts.SetInactive(e, inactive); };
    hooks.stop_agent = [&app](entt::entity e) { app.navigation.Stop(app.scene, e); };
    hooks.area_changed = [&app](const glm::vec3& min, const glm::vec3& max) {
        app.scene.UpdateWorldTransforms();
        NavAreaFilter filter;
        // Without streamed cells the filter stays empty. With them it accepts only boxes that lie
        // in a known cell, the same test the level's full navigation build uses.
        if (!app.streaming.cells.empty()) {
            const WorldStreaming* world = &app.streaming;
            filter = [world](const glm::vec3& a, const glm::vec3& b) { return world->CellAt(a, b).found; };
        }
        app.navigation.RebuildArea(app.scene, min, max, filter);
    };
    return hooks;
}

// The host shares every layer's state whenever the count moved since it last did.
void ShareLayers(Application& app) {
    // The stored value is the count plus one, which leaves 0 to mean "nothing shared yet": at
    // count 0 the first step compares 1 with 0 and sends, the next compares 1 with 1 and returns.
    if (!app.network.IsHost() || app.data_layers.count + 1 == app.world_keeper.layers_shared_count) return;
    app.network.SetState("layers", app.data_layers.ToJson(false));
    app.world_keeper.layers_shared_count = app.data_layers.count + 1;
}

// The scripts hear each change in order, as [name, previous state, new state] (the order the
// frame's layer step delivers; the layers' own description names the new state first).
void AnnounceLayerChanges(Application& app) {
    std::vector<LayerChange> changes;
    // The swap empties the shared list before any script runs, so a change made by a handler can't
    // grow the vector being walked.
    changes.swap(app.data_layers.changes);
    for (const LayerChange& c : changes)
        app.scripts.BroadcastEvent("on_layer_changed",
                                   nlohmann::json::array({c.layer, LayerStateName(c.from), LayerStateName(c.to)}));
}

void SaveLayerStates(Application& app) {
    // A network client is never bound: its states are the host's and must not overwrite the
    // player's own save.
    if (!app.context.data_layers_bound) return;
    app.persistence.layers = app.data_layers.ToJson(true);
    if (!app.persistence.on) WriteSaveFileLayers(app, app.persistence.layers);
}

} // namespace

void WorldKeeper::LoadSavedLayers() {
    layers_shared_count = 0;
    layers_host_text.clear();
    // The prepared model belongs to the last level's path; if kept, SpawnLayerObjects would build
    // this level's layers from it.
    layer_level_model.reset();
    app.context.data_layers_bound = !app.network.IsClient();
    nlohmann::json saved;
    // For a client the saved states stay null. Otherwise the source matches where SaveLayerStates
    // puts them: the persistence record when it is on, save.json when it is off.
    if (app.context.data_layers_bound) saved = app.persistence.on ? app.persistence.SavedLayers(LevelName(app)) : SaveFileLayers(app);
    app.data_layers.Load(app.scene.environment.layers, saved);
    app.data_layers.Refresh(app.scene.registry);
    app.scene.ForgetRemovedEntities();
    app.persistence.layers = app.data_layers.ToJson(true);
}

void WorldKeeper::SpawnLayerObjects(const std::string& layer) {
    const DataLayerInfo* record = app.data_layers.Find(layer);
    if (record && record->scripted) {
        app.scripts.SpawnScriptedLayer(layer);
    } else {
        // The level file is prepared at the first layer that needs it and reused for later ones
        // until the next level start.
        if (!layer_level_model && !app.context.level_path.empty()) layer_level_model = PrepareGltf(app.context.level_path);
        if (layer_level_model) app.scripts.InstantiateLayer(layer_level_model, layer, "Layer " + layer);
        for (const StreamedCell& cell : app.streaming.cells) {
            if (!cell.prepared || !app.scene.registry.valid(cell.root)) continue;
            const entt::entity root = app.scripts.InstantiateLayer(cell.prepared, layer, "Layer " + layer + " (cell)");
            // The layer's new root becomes a child of the cell's root, so its objects are placed
            // relative to the cell.
            if (root != entt::null && app.scene.registry.valid(root)) app.scene.registry.emplace_or_replace<Parent>(root, Parent{cell.root});
        }
    }
    app.scene.UpdateWorldTransforms();
}

void WorldKeeper::UpdateLayers(float dt) {
    if (app.data_layers.layers.empty()) return;
    // The role is read again on every step, so joining or leaving a host during a level changes
    // who drives the layers.
    app.context.data_layers_bound = !app.network.IsClient();
    if (app.network.IsClient())
        FollowHostLayers(app);
    else
        app.scripts.UpdateLayerBindings(dt);
    PhysicsBodies bodies(app.physics);
    const bool changed = app.data_layers.Apply(app.scene.registry, bodies, MakeLayerHooks(app));
    // Sharing comes before the early return because a host still owes its first send of the level
    // when Apply changed nothing.
    ShareLayers(app);
    if (!changed) return;
    if (app.run.gl_context) app.renderer.InvalidateScene();
    AnnounceLayerChanges(app);
    SaveLayerStates(app);
}

} // namespace kx
