#pragma once
// Clouds: the cloud layer's parameters that the sky and lit programs read, the noise image their
// shapes come from, and the drift of the cloud wind. The cloud system is not part of this build
// yet: its parameters say "no clouds" and it makes no noise image.
#include <array>
#include <cstdint>
#include <memory>

#include <glm/vec4.hpp>

namespace kx {

class Texture;
struct WorldSettings;

struct Clouds {
    // The six vec4 of the programs' uClouds; the third component of the second is the cloud
    // mode (0 off, 1 a ray-marched volume, 2 one flat layer). All zero here: no clouds.
    static std::array<glm::vec4, 6> Evaluate(const WorldSettings& level, bool lean, uint64_t frame);
    // A new texture of the 256 x 256 cloud noise image; null here (no noise image is made).
    static std::shared_ptr<Texture> NoiseTexture();
    // Moves the clouds with the cloud wind by dt seconds; nothing moves here.
    static void Update(float dt);
};

} // namespace kx
