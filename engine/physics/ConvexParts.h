#pragma once
// The convex parts a cut piece's body is made of when one hull of it would be too coarse.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

// The convex parts (one point list each) of a closed piece of `volume` m³ from its positions,
// triangle indices and hull points, split at most `depth_limit` times; empty when one hull of
// the piece is close enough, or for bad input.
std::vector<std::vector<glm::vec3>> ConvexParts(const std::vector<glm::vec3>& positions,
                                                const std::vector<uint32_t>& indices,
                                                const std::vector<glm::vec3>& hull_points, float volume,
                                                int32_t depth_limit);

} // namespace kx
