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
    std::vector<std::pair<std::string, entt::entity>> unnumbered;
    for (entt::entity e : registry.view<Replicated>()) {
        if (registry.all_of<Template>(e)) continue;
        const int32_t id = registry.get<Replicated>(e).net_id;
        if (reserved != 0 && id >= 1 && static_cast<uint32_t>(id) <= reserved) {
            numbered.emplace_back(static_cast<uint32_t>(id), e);
            continue;
        }
        const NameComponent* name = registry.try_get<NameComponent>(e);
        unnumbered.emplace_back(name ? name->name : std::string(), e);
    }
    std::sort(unnumbered.begin(), unnumbered.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;   // byte order: std::string compares bytes
        return static_cast<uint32_t>(a.second) < static_cast<uint32_t>(b.second);
    });
    highest = reserved;
    for (const auto& [name, e] : unnumbered) {
        ++highest;
        registry.get<Replicated>(e).net_id = static_cast<int32_t>(highest);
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

void Network::NumberLevelObjects(Scene& scene, const std::string& file) {
    for (const auto& [id, e] : level_ids.level_objects) RegisterObject(id, entt::null);
    level_ids.scene = &scene;
    level_ids.level_file = std::filesystem::path(file).filename().string();
    ++level_ids.level_sequence;
    const uint32_t reserved = static_cast<uint32_t>(std::max(0, scene.environment.net_ids));
    level_ids.level_objects = kx::NumberLevelObjects(scene, reserved, level_ids.highest_level_id);
    for (const auto& [id, e] : level_ids.level_objects) RegisterObject(id, e);
}

std::vector<uint32_t> Network::GoneIds() const { return IsHost() ? GoneLevelIds(level_ids) : std::vector<uint32_t>{}; }

std::string Network::UidOf(int32_t player) const { return PlayerUid(player); }

} // namespace kx
