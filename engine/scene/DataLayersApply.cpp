// Carrying the data layers' requested states out on their objects: renderables, lights, bodies,
// markers and activity, whole objects destroyed and built again, and the level start's cleanup.
#include <algorithm>
#include <vector>

#include "base/Log.h"
#include "scene/DataLayers.h"
#include "scene/Loader.h"
#include "scene/Registry.h"
#include "scene/components/Characters.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

namespace {

bool Shown(LayerState state) { return state == LayerState::Visible || state == LayerState::Active; }

// One visible flag of a renderable: the layer clears it and remembers that it did, or gives it
// back once it has hidden any of the object's renderables.
void ApplyVisibleFlag(bool& visible, bool shown, DataLayer& layer) {
    if (!shown && visible) {
        visible = false;
        layer.hidden = true;
    } else if (shown && layer.hidden) {
        visible = true;
    }
}

void ApplyRenderables(Registry& registry, entt::entity e, bool shown, DataLayer& layer) {
    if (MeshRenderer* mesh = registry.try_get<MeshRenderer>(e)) ApplyVisibleFlag(mesh->visible, shown, layer);
    if (Sprite* sprite = registry.try_get<Sprite>(e)) ApplyVisibleFlag(sprite->visible, shown, layer);
    if (Decal* decal = registry.try_get<Decal>(e)) ApplyVisibleFlag(decal->visible, shown, layer);
}

// A dark light keeps its own intensity in the layer record and gets exactly that back.
void ApplyLight(Registry& registry, entt::entity e, bool shown, DataLayer& layer) {
    if (Light* light = registry.try_get<Light>(e)) {
        if (!shown && layer.saved_intensity < 0.0f) {
            layer.saved_intensity = light->intensity;
            light->intensity = 0.0f;
        } else if (shown && layer.saved_intensity >= 0.0f) {
            light->intensity = layer.saved_intensity;
            layer.saved_intensity = -1.0f;
        }
    }
    if (shown) layer.hidden = false;
}

void ApplyBody(BodyAccess& physics, entt::entity e, bool shown, DataLayer& layer) {
    if (!physics.HasBody(e)) return;
    if (!shown && !layer.body_off) {
        physics.SetBodyEnabled(e, false);
        layer.body_off = true;
    } else if (shown && layer.body_off) {
        physics.SetBodyEnabled(e, true);
        layer.body_off = false;
    }
}

// Scripts hear of each change of activity once; agents stop when their object goes idle.
void ApplyActivity(Registry& registry, const LayerHooks& hooks, entt::entity e, DataLayer& layer, bool active) {
    if (active) {
        if (layer.inactive) {
            layer.inactive = false;
            if (hooks.set_inactive) hooks.set_inactive(e, false);
        }
        registry.remove<LayerInactive>(e);
        return;
    }
    if (!layer.inactive) {
        layer.inactive = true;
        if (hooks.set_inactive) hooks.set_inactive(e, true);
        if (hooks.stop_agent && registry.all_of<NavAgent>(e)) hooks.stop_agent(e);
    }
    registry.emplace_or_replace<LayerInactive>(e);
}

// The box the layer's change touched.
struct ChangeBox {
    glm::vec3 min{1e30f};
    glm::vec3 max{-1e30f};
    void Grow(const glm::vec3& low, const glm::vec3& high) {
        min = glm::min(min, low);
        max = glm::max(max, high);
    }
    bool Empty() const { return max.x < min.x; }
};

// Every entity of the layer and, when `box` is given, the box grown over each: its body's
// bounds, else its world place. Only the area hook reads the box.
std::vector<entt::entity> CollectMembers(Registry& registry, const BodyAccess& physics, const std::string& name,
                                         ChangeBox* box) {
    std::vector<entt::entity> members;
    const Storage<WorldTransform>* worlds = registry.find_storage<WorldTransform>();
    registry.view<DataLayer>().each([&](entt::entity e, const DataLayer& member) {
        if (member.layer != name) return;
        members.push_back(e);
        if (!box) return;
        glm::vec3 low, high;
        if (physics.HasBody(e) && physics.GetBodyBounds(e, low, high)) {
            box->Grow(low, high);
        } else if (const WorldTransform* world = worlds ? worlds->try_get(e) : nullptr) {
            const glm::vec3 at(world->world[3]);
            box->Grow(at, at);
        }
    });
    return members;
}

// The top-most members: without a living parent of the same layer.
bool IsLayerRoot(const Registry& registry, entt::entity e, const std::string& name) {
    const Parent* link = registry.try_get<Parent>(e);
    if (!link || !registry.valid(link->parent)) return true;
    const DataLayer* up = registry.try_get<DataLayer>(link->parent);
    return !up || up->layer != name;
}

entt::entity FindNamed(const Registry& registry, const std::string& name) {
    for (entt::entity e : registry.view<NameComponent>())
        if (registry.get<NameComponent>(e).name == name) return e;
    return entt::null;
}

void UnloadMembers(Registry& registry, const LayerHooks& hooks, const std::string& name,
                   const std::vector<entt::entity>& members) {
    std::vector<entt::entity> roots;
    for (entt::entity e : members)
        if (IsLayerRoot(registry, e, name)) roots.push_back(e);
    for (entt::entity e : roots)
        if (registry.valid(e) && hooks.destroy) hooks.destroy(e);
    UnloadedLayers.insert(name);
    // The spawn hook's root of the level's objects; the cells' roots go with their cells.
    const entt::entity root = FindNamed(registry, "Layer " + name);
    if (root != entt::null && hooks.destroy) hooks.destroy(root);
}

// The layer's objects built again when it comes back from unloaded; the members are then the new
// objects.
void LoadMembers(Registry& registry, BodyAccess& physics, const LayerHooks& hooks, const std::string& name,
                 LayerState from, LayerState to, std::vector<entt::entity>& members, ChangeBox* box) {
    if (from == LayerState::Unloaded) {
        UnloadedLayers.erase(name);
        if (hooks.spawn) hooks.spawn(name);
        members = CollectMembers(registry, physics, name, box);
    }
    for (entt::entity e : members)
        if (registry.valid(e) && registry.all_of<DataLayer>(e)) DataLayers::ApplyToObject(registry, physics, hooks, e, to);
}

// Objects made since the last apply take their layer's state; an active layer's need nothing and
// an unloaded layer's are left as they are.
void ApplyToNewcomers(DataLayers& layers, Registry& registry, BodyAccess& physics, const LayerHooks& hooks) {
    std::vector<std::pair<entt::entity, LayerState>> newcomers;
    registry.view<DataLayer>().each([&](entt::entity e, DataLayer& member) {
        if (!member.pending) return;
        member.pending = false;
        const DataLayerInfo* layer = layers.Find(member.layer);
        if (layer && (layer->applied == LayerState::Loaded || layer->applied == LayerState::Visible))
            newcomers.emplace_back(e, layer->applied);
    });
    for (const auto& [e, state] : newcomers)
        if (registry.valid(e)) DataLayers::ApplyToObject(registry, physics, hooks, e, state);
}

// One layer from its applied state to its requested one.
void TransitionLayer(DataLayers& layers, size_t index, Registry& registry, BodyAccess& physics,
                     const LayerHooks& hooks) {
    const std::string name = layers.layers[index].name;
    const LayerState from = layers.layers[index].applied, to = layers.layers[index].state;
    ChangeBox area;
    ChangeBox* box = hooks.area_changed ? &area : nullptr;
    std::vector<entt::entity> members = CollectMembers(registry, physics, name, box);
    const size_t found = members.size();
    if (to == LayerState::Unloaded)
        UnloadMembers(registry, hooks, name, members);
    else
        LoadMembers(registry, physics, hooks, name, from, to, members, box);
    // The hooks may have declared layers: the record is looked up again.
    if (DataLayerInfo* layer = layers.Find(name)) layer->applied = to;
    ++layers.count;
    layers.changes.push_back(LayerChange{to, from, name});
    const int objects = static_cast<int>(to == LayerState::Unloaded ? found : members.size());
    Log(LogLevel::Info, "Data layer %s: %s -> %s (%d objects)", name.c_str(), LayerStateName(from), LayerStateName(to),
        objects);
    if (box && !box->Empty()) hooks.area_changed(box->min - glm::vec3(2.0f), box->max + glm::vec3(2.0f));
}

} // namespace

void DataLayers::ApplyToObject(Registry& registry, BodyAccess& physics, const LayerHooks& hooks, entt::entity e,
                               LayerState state) {
    const bool shown = Shown(state);
    DataLayer& layer = registry.get<DataLayer>(e);
    ApplyRenderables(registry, e, shown, layer);
    ApplyLight(registry, e, shown, layer);
    ApplyBody(physics, e, shown, layer);
    if (shown)
        registry.remove<LayerOff>(e);
    else
        registry.emplace_or_replace<LayerOff>(e);
    // The markers' storages hold no layer records: `layer` still stands.
    ApplyActivity(registry, hooks, e, layer, state == LayerState::Active);
}

bool DataLayers::Apply(Registry& registry, BodyAccess& physics, const LayerHooks& hooks) {
    ApplyToNewcomers(*this, registry, physics, hooks);
    bool changed = false;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].state == layers[i].applied) continue;
        TransitionLayer(*this, i, registry, physics, hooks);
        changed = true;
    }
    return changed;
}

void DataLayers::Refresh(Registry& registry) {
    std::vector<entt::entity> doomed;
    for (entt::entity e : registry.view<DataLayer>()) {
        const DataLayerInfo* layer = Find(registry.get<DataLayer>(e).layer);
        if (layer && layer->state == LayerState::Unloaded) doomed.push_back(e);
    }
    for (entt::entity e : doomed)
        if (registry.valid(e)) registry.destroy(e);
    // Until a pass finds none: whatever hung below a destroyed object goes too.
    for (bool destroyed = true; destroyed;) {
        std::vector<entt::entity> orphans;
        for (entt::entity e : registry.view<Parent>()) {
            const entt::entity parent = registry.get<Parent>(e).parent;
            if (parent != entt::null && !registry.valid(parent)) orphans.push_back(e);
        }
        for (entt::entity e : orphans) registry.destroy(e);
        destroyed = !orphans.empty();
    }
    for (DataLayerInfo& layer : layers) {
        if (layer.state != LayerState::Unloaded) continue;
        layer.applied = LayerState::Unloaded;
        UnloadedLayers.insert(layer.name);
    }
}

} // namespace kx
