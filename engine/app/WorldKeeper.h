#pragma once
// What the world keeps across frames, players and runs: the data layers' states (followed,
// shared and saved) and the persisted world.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class Application;

class WorldKeeper {
public:
    explicit WorldKeeper(Application& application) : app(application) {}
    WorldKeeper(const WorldKeeper&) = delete;
    WorldKeeper& operator=(const WorldKeeper&) = delete;

    // Data layers (LayerStep.cpp): the level start's saved states, the spawn hook that builds a
    // layer's objects, and the per-frame step that follows the host or the bindings, carries the
    // states out, shares, announces and saves them.
    void LoadSavedLayers();
    void SpawnLayerObjects(const std::string& layer);
    void UpdateLayers(float dt);
    // Persistence (PersistenceStep.cpp): the level's object ids and its world file at level
    // start, the players and saves every frame, a leaving player's file, the world of the level
    // being left, and the end of the run.
    void RestorePersistedWorld();
    void UpdatePersistence(float dt);
    void SaveLeavingPlayer(int32_t player);
    void SaveWorldBeforeLevelChange();
    void ShutdownPersistence();
    std::string layers_host_text;        // the host's states last applied on a client + "#" + count
    uint32_t layers_shared_count = 0;    // the layers' count + 1 when the host last shared them
    std::shared_ptr<PreparedGltf> layer_level_model;   // the level file, prepared for layer spawns
    std::string saved_layers_level;
    bool saved_layers_loaded = false;
    bool saved_layers_dirty = false;

    Application& app;
};

} // namespace kx
