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

} // namespace kx
