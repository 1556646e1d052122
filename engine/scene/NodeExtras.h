#pragma once
// Tags the node extras pass gives. They belong with the other components in scene/Components.h;
// they live here until that header carries them (then this header only includes it).
#include "scene/Entity.h"

namespace kx {

// The node (and its whole subtree) is a template: kept as data, instanced by scripts.
struct Template {};
// The node is the player's own model (kx_player_model); it gets no physics body.
struct PlayerModel {};

} // namespace kx
