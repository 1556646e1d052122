#pragma once
// kx::RiverFlow: a river material's flow map pixels and numbers, for the river simulation.
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

namespace kx {

struct RiverFlow {
    std::vector<uint8_t> pixels;  // RGBA8: R, G the current (G along the engine's -z), B foam, A depth
    int32_t width = 0;
    int32_t height = 0;
    glm::vec4 rect{0.0f, 0.0f, 1.0f, 1.0f};  // corner in engine x, z and 1 / size along x and z
    float max_speed = 1.0f;
    float depth = 1.5f;
    float speed = 1.5f;
    float foam = 1.0f;
};

} // namespace kx
