#pragma once
// Matrix helpers of the world transforms. A transform's own matrix is Transform::Matrix
// (scene/Components.h); the scene's world-matrix operations are members of kx::Scene.

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace kx {

// The rotation of a matrix as a unit quaternion: each basis column longer than 1e-8 is
// normalised first, so scale does not change the answer.
glm::quat MatrixRotation(const glm::mat4& m);
// The lengths of the first three columns (each over its first three rows); never negative.
glm::vec3 MatrixScale(const glm::mat4& m);
// The rotation of a matrix's upper 3x3 part, each column longer than 1e-8 normalised first; the
// identity when it can't be built.
glm::quat QuatFromBasis(const glm::mat4& m);

// The shortest-arc rotation turning unit vector `from` onto unit vector `to` (not normalised
// here): the identity when they agree, a half turn about a perpendicular axis when opposite.
glm::quat RotationBetween(const glm::vec3& from, const glm::vec3& to);
// RotationBetween of the normalised vectors; the identity when either is shorter than 1e-6.
glm::quat RotationBetweenDirections(const glm::vec3& from, const glm::vec3& to);
// The rotation angle of a unit quaternion, in radians (0..2 pi), exact near 0 as well.
float QuatAngle(const glm::quat& q);
// Normalised, the identity when it has no length (or isn't finite).
glm::quat NormalizedOrIdentity(const glm::quat& q);

} // namespace kx
