#pragma once
// The node extras pass hands each key family to its reader here, at the family's place in the
// pass's order.
#include <nlohmann/json_fwd.hpp>

#include "scene/Loader.h"
#include "scene/NodeKeys.h"

namespace kx {

// Runs the readers of one family for the entity made from glTF node `node`. `images` is the
// load's sprite-picture table.
void ReadNodeKeys(Loader& loader, SpriteImageTable& images, LoaderServices::NodeHook hook, int node,
                  entt::entity entity, const nlohmann::json& extras);

} // namespace kx
