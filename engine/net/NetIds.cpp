// The level objects' network ids: the numbering every machine repeats at level start, and the
// level objects gone since.
#include "net/NetIds.h"

#include <algorithm>
#include <filesystem>

#include "net/Network.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

std::vector<std::pair<uint32_t, entt::entity>> NumberLevelObjects(Scene& scene, uint32_t reserved, uint32_t& highest) {
    Registry& registry = scene.registry;
    std::vector<std::pair<uint32_t, entt::entity>> numbered;
    struct Unnumbered {
        std::string name;
        int32_t node = -1;
        entt::entity entity;
    };
    std::vector<Unnumbered> unnumbered;
    for (entt::entity e : registry.view<Replicated>()) {
        if (registry.all_of<Template>(e)) continue;
        const int32_t id = registry.get<Replicated>(e).id;
        if (reserved != 0 && id >= 1 && static_cast<uint32_t>(id) <= reserved) {
            numbered.emplace_back(static_cast<uint32_t>(id), e);
            continue;
        }
        const NameComponent* name = registry.try_get<NameComponent>(e);
        unnumbered.push_back({name ? name->name : std::string(), registry.get<Replicated>(e).node_order, e});
    }
    std::sort(unnumbered.begin(), unnumbered.end(), [](const auto& a, const auto& b) {
        if (a.name != b.name) return a.name < b.name;   // byte order: std::string compares bytes
        // Equal names: the level file's node order, the same on every machine (handles differ
        // once a level switch recycled them); the handle only for objects from no file.
        if (a.node != b.node) return a.node < b.node;
        return static_cast<uint32_t>(a.entity) < static_cast<uint32_t>(b.entity);
    });
    highest = reserved;
    for (const Unnumbered& u : unnumbered) {
        const entt::entity e = u.entity;
        ++highest;
        registry.get<Replicated>(e).id = static_cast<int32_t>(highest);
        numbered.emplace_back(highest, e);
    }
    std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return numbered;
}

std::vector<uint32_t> GoneLevelIds(const NetLevelIds& ids) {
    std::vector<uint32_t> gone;
    if (!ids.scene) return gone;
    for (const auto& [id, e] : ids.level_objects)
        if (!ids.scene->registry.valid(e)) gone.push_back(id);
    return gone;
}



std::string Network::UidOf(int32_t player) const { return PlayerUid(player); }

} // namespace kx
