#pragma once
// Variable rate shading on OpenGL: the shading-rate image (one R8UI texel a 16 x 16 tile, an
// index into the palette 1 x 1, 1 x 2, 2 x 1, 2 x 2) chosen from last frame's picture and
// motion, and the share of shading it saves, read back a few frames late. Only GPUs with the
// NVIDIA shading-rate image have a texel size of 16; everywhere else the pass doesn't run and the
// frame shades every pixel.
#include <cstdint>

#include <glm/vec2.hpp>

namespace kx {

class ReadbackRing;
class Shader;

// The image and what the frame keeps of it between frames.
struct ShadingRateImage {
    uint32_t texture = 0;
    glm::ivec2 tiles{0, 0};
    float saved = 0.0f;   // the last savings fraction read back ("vrs_saved")
};

struct ShadingRatePass {
    Shader* program = nullptr;          // vrs.comp
    int32_t texel_size = 0;             // 16 with a usable shading-rate image, else 0
    ShadingRateImage* image = nullptr;
    ReadbackRing* ring = nullptr;       // the savings counter
    uint32_t spare_buffer = 0;          // counted into when every ring slot is pending
    uint32_t history_texture = 0;       // last frame's TAA history (alpha: luminance)
    uint32_t motion_texture = 0;        // the G-buffer's normal-and-motion target
    float threshold = 0.01f;            // "vrs_threshold"
};

// The tiles a render size needs: one a 16 x 16 block, rounded up.
glm::ivec2 ShadingRateTiles(glm::ivec2 size);

// Fills the shading-rate image for a render of `size` at exposure `exposure`. False (nothing
// done) when the texel size is not 16: the image is not used this frame.
bool BuildShadingRates(const ShadingRatePass& pass, glm::ivec2 size, float exposure);

// Releases the image (renderer shutdown, context current).
void ReleaseShadingRateImage(ShadingRateImage& image);

} // namespace kx
