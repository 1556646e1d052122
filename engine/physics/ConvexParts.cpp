#include "physics/ConvexParts.h"

namespace kx {

// The decomposition is not built yet: every piece is one hull.
std::vector<std::vector<glm::vec3>> ConvexParts(const std::vector<glm::vec3>&, const std::vector<uint32_t>&,
                                                const std::vector<glm::vec3>&, float, int32_t) {
    return {};
}

} // namespace kx
