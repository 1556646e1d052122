// The characters the ground watches: their feet, the steps that press hollows and leave prints,
// the bodies lying on the ground, and their wet, dusty and muddy surfaces.
#include "gameplay/Ground.h"

namespace kx {

void Ground::RebuildBodies(Scene&) {}

void Ground::UpdateBody(Scene&, PhysicsWorld*, const Weather*, const WaterSampler*, TrackedBody&, const glm::vec3&,
                        float) {}

void Ground::SetTints(Scene&, entt::entity, float, float) {}

} // namespace kx
