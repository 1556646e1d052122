#pragma once
// The network ids of a level's replicated objects, given the same way on every machine at every
// level start, and the level objects destroyed since. Offline and on a dedicated server this is
// the whole of it; the multiplayer session's level announcement, shared state and object
// registry upkeep take it over and add what travels (the "level" message, the frozen bodies, the
// objects streamed in later, the destroyed-object set the session keeps).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scene/Entity.h"

namespace kx {

class Scene;

struct NetLevelIds {
    const Scene* scene = nullptr;   // the running level's; none before the first level start
    std::string level_file;         // the running level's file name
    uint32_t level_sequence = 0;    // raised at every level start; the first level is 1
    uint32_t highest_level_id = 0;  // the largest id a level object got
    std::vector<std::pair<uint32_t, entt::entity>> level_objects;   // by ascending id
};

// Numbers the scene's replicated objects (templates aside): an explicit id within 1..reserved
// (the scene's kx_net_ids) stays; the others, by name in byte order and then by handle, get
// reserved + 1, reserved + 2, ... written into their kx::Replicated. Returns the (id, entity)
// pairs in ascending id order; `highest` becomes the last id given (`reserved` when none).
std::vector<std::pair<uint32_t, entt::entity>> NumberLevelObjects(Scene& scene, uint32_t reserved, uint32_t& highest);

// The ids of the recorded level objects whose entities no longer live in the scene.
std::vector<uint32_t> GoneLevelIds(const NetLevelIds& ids);

} // namespace kx
