#pragma once
// The level's data layers: named groups of objects switched as a whole between four states, and
// the step that carries a requested state out on the objects.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "scene/Entity.h"

namespace kx {

class Registry;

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

// One transition the apply step carried out.
struct LayerChange {
    LayerState to = LayerState::Active;
    LayerState from = LayerState::Active;
    std::string layer;
};

// What the layers ask of other systems while they carry states out; each may be empty, and is
// then not called.
struct LayerHooks {
    std::function<void(entt::entity)> destroy;                 // the entity and its subtree
    std::function<void(const std::string& layer)> spawn;      // builds the layer's objects
    std::function<void(entt::entity, bool inactive)> set_inactive;
    std::function<void(entt::entity)> stop_agent;
    std::function<void(const glm::vec3& min, const glm::vec3& max)> area_changed;
};

// The physics world as the layers and persistence see it; the application hands over its own,
// tests a double.
class BodyAccess {
public:
    virtual ~BodyAccess() = default;
    virtual bool HasBody(entt::entity e) const = 0;
    // False, with nothing written, for an entity without a body.
    virtual bool GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const = 0;
    virtual void SetBodyEnabled(entt::entity e, bool on) = 0;
    virtual bool IsDynamic(entt::entity e) const = 0;
    // Moves the body; a dynamic one also loses its velocities.
    virtual void Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation) = 0;
};

struct DataLayers {
    uint32_t count = 0;                  // transitions carried out; only grows
    std::vector<DataLayerInfo> layers;   // in declaration order
    nlohmann::json saved;                // the saved layer states the level started with
    std::vector<LayerChange> changes;    // since the application last took them

    // Replaces every layer with the level's kx_layers text and the saved states; also empties the
    // loader's unloaded-layer set and layer filter.
    void Load(const std::string& text, const nlohmann::json& saved_states);
    // Exact, case-sensitive: whether the loader skips the layer's nodes now.
    static bool IsUnloaded(const std::string& layer);
    // The first layer of that exact name, or null.
    DataLayerInfo* Find(const std::string& name);
    const DataLayerInfo* Find(const std::string& name) const;
    // The layer of that name, found or added with the state (and, when `save`, the saved state
    // for it); an existing one only gains the scripted flag.
    DataLayerInfo* Declare(const std::string& name, LayerState state, bool save, bool scripted);
    // Sets the layer's requested state (carried out later by the layer update); false for a name
    // no layer has.
    bool SetState(const std::string& name, LayerState state);
    // Requests the states of an object of layer names to state names (the host's, or saved ones);
    // anything else is ignored.
    void Restore(const nlohmann::json& states);
    // Layer names to the names of their requested states; with `saved_only`, the saved layers'.
    nlohmann::json ToJson(bool saved_only) const;

    // At level start: the objects of layers requested unloaded, and their descendants, go.
    void Refresh(Registry& registry);
    // Carries every difference between requested and applied states out; true when a layer
    // changed.
    bool Apply(Registry& registry, BodyAccess& physics, const LayerHooks& hooks);
    // Puts one object of a layer into the state.
    static void ApplyToObject(Registry& registry, BodyAccess& physics, const LayerHooks& hooks, entt::entity e,
                              LayerState state);
};

} // namespace kx
