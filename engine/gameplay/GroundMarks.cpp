// The ground's marks: boot and hoof print decals and the ruts wheels press.
#include "gameplay/Ground.h"

#include "render/Material.h"

namespace kx {

entt::entity Ground::AddPrint(Scene&, const glm::vec3&, const glm::vec3&, float, bool, float, float, int32_t) {
    return entt::null;
}

std::shared_ptr<Material> Ground::MakePrintMaterial(bool) { return nullptr; }

void Ground::UpdateWheels(Scene&, PhysicsWorld*, const glm::vec3&) {}

} // namespace kx
