#pragma once
// Edited clips saved beside a model by the model viewer's clip editor (".anims.json").
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "scene/Entity.h"

namespace kx {

class Scene;

// Applies the edited-clip file beside `modelPath` (its extension replaced by ".anims.json") to
// the scene's clips from `firstClip` on, naming targets through `lookup`. Does nothing when no
// such file exists. Returns whether edited clips were applied.
bool ApplyAnimSidecar(Scene& scene, const std::string& modelPath, size_t firstClip,
                      const std::function<entt::entity(std::string_view name)>& lookup);

} // namespace kx
