#pragma once
// Closest points and squared distances between points, segments and triangles, shared by the
// finger wrap's capsule tests and the fluid field's bake of the level's surfaces.
#include <glm/vec3.hpp>

#include "base/Triangles.h"   // the nearest point of a triangle, which these build on

namespace kx {

// The squared distance between segments p1-q1 and p2-q2; a segment shorter than 1e-6 counts as a
// point, and parallel segments take the first one's start.
float SegmentSegmentDistanceSq(const glm::vec3& p1, const glm::vec3& q1, const glm::vec3& p2, const glm::vec3& q2);
// The squared distance between segment p-q and triangle abc: 0 when the segment passes through it.
float SegmentTriangleDistanceSq(const glm::vec3& p, const glm::vec3& q, const glm::vec3& a, const glm::vec3& b,
                                const glm::vec3& c);

} // namespace kx
