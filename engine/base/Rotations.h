#pragma once
// Rotations every layer blends: the one spherical interpolation of unit quaternions.
#include <glm/gtc/quaternion.hpp>

namespace kx {

// Spherical interpolation from `a` to `b` along the shorter arc (b is flipped when the two are
// more than half a turn apart). t = 0 gives exactly a and t = 1 exactly the shorter-arc b; when
// the two are this close the blend is linear and normalised. Between the ends the result has the
// inputs' length, not normalised.
glm::quat SlerpShorter(glm::quat a, glm::quat b, float t);

// The same blend normalised, with the identity where it has no length or isn't finite (inputs
// that weren't rotations).
glm::quat SlerpShorterNormalised(const glm::quat& a, const glm::quat& b, float t);

} // namespace kx
