#pragma once
// Axis conversion between the modelling tool (Z up) and the engine (Y up).
#include <glm/vec3.hpp>

namespace kx {

// (x, y, z) in Blender's axes becomes (x, z, -y) in the engine's.
inline glm::vec3 ZUpToYUp(const glm::vec3& v) { return glm::vec3(v.x, v.z, -v.y); }

} // namespace kx
