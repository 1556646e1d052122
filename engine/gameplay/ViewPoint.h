#pragma once
// Where the world is seen from this frame: what the environment's updates bend, stream and
// sound around.
#include <glm/vec3.hpp>

namespace kx {

struct ViewPoint {
    glm::vec3 position{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};
};

} // namespace kx
