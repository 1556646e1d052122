#pragma once
// The nearest point of a triangle, shared by the cutting mesh, the fluid field's bake and the
// finger wrap's capsule tests.
#include <glm/vec3.hpp>

namespace kx {

// The point of triangle abc nearest p: the vertex, edge and face regions tested in turn, in double
// precision (a thin or huge triangle keeps its figures). A triangle with no area gives a.
glm::vec3 ClosestPointOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c);

} // namespace kx
