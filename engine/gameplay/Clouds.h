#pragma once
// Clouds: the cloud layer's parameters that the sky and lit programs read, the noise image their
// shapes come from, the drift of the cloud wind and the queries scripts make of what is drawn.
// The queries are the CPU twins of the programs' functions in clouds.glsl: the two change together.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

class Texture;
struct WorldSettings;

// The cloud mode drawn for the settings (0 none, 1 a ray-marched volume, 2 one flat layer): none
// without cover, and the lean render path draws the flat layer for either.
int CloudModeFor(const WorldSettings& level, bool lean);

struct Clouds {
    static constexpr int kNoiseSide = 256;

    // The six vec4 of the programs' uClouds: cover, bottom, thickness, extinction; drift, mode,
    // 1 / the noise's repeat; jitter seed, shadow, detail, the noise texture's index; cirrus
    // cover, altitude, 1 / its repeat, shadow; cirrus drift and the wind's direction; the
    // cumulonimbus, stratus and altocumulus weights.
    static std::array<glm::vec4, 6> Evaluate(const WorldSettings& level, bool lean, uint64_t frame, int textureIndex);
    // Moves both layers with the cloud wind by dt seconds, keeping each drift within four
    // repeats of its noise (which leaves the picture as it is).
    static void Update(WorldSettings& level, float dt);

    // What scripts see of the drawn clouds at a world point (engine axes): how high the cumulus
    // column over (x, z) reaches as a part of the layer's thickness (0 clear), the cirrus there
    // (0 clear), and the share of sunlight reaching p past both layers along the unit vector
    // towards the sun (1 nothing in the way).
    static float CoverAt(const WorldSettings& level, float x, float z);
    static float CirrusCoverAt(const WorldSettings& level, float x, float z);
    static float ShadowAt(const WorldSettings& level, const glm::vec3& p, const glm::vec3& towards_sun);

    // Smoothly interpolated value noise in [0, 1) at texel (px, py) of the noise image, on a
    // lattice of `cells` cells a side that wraps, so it tiles across the image's edges.
    static float ValueNoise(int px, int py, int cells, uint32_t seed);
    // One layer of the image, row by row: octaves of value noise (ridged or plain), equalised so
    // that its 65,536 values are (k + 0.5) / 65536, each once, in the order of the raw sums.
    static std::vector<float> NoiseLayer(const std::vector<int>& cells, uint32_t seed, bool ridged);
    // The layer's octave sums before they are equalised, and the equalising.
    static std::vector<float> RawLayer(const std::vector<int>& cells, uint32_t seed, bool ridged);
    static std::vector<float> Equalised(const std::vector<float>& raw);
    // The 256 x 256 RGBA8 noise image: the cover layer in red (high byte) and alpha (low byte),
    // two ridged detail layers in green and blue. The same bytes every run.
    static std::vector<uint8_t> BuildNoiseImage();
    // That image, built on first call and kept.
    static const std::vector<uint8_t>& NoiseImage();
    // A new texture of the noise image (not sRGB).
    static std::shared_ptr<Texture> NoiseTexture();
    // The image sampled at (u, v) as linear filtering with repeat does: cover, green, blue.
    static glm::vec3 SampleNoise(float u, float v);
};

} // namespace kx
