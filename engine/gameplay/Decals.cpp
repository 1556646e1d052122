#include "gameplay/Decals.h"

namespace kx {

entt::entity AddDecal(Scene&, const DecalRequest&) { return entt::null; }

std::shared_ptr<Material> DecalMaterialFor(Scene&, const std::string&, const std::string&) { return nullptr; }

} // namespace kx
