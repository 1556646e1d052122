#pragma once
// What the Vulkan renderer makes of the level's baked light before it reaches the GPU: floats as
// 16-bit halves for the RGBA16F images, and whether a lightmap fits the device's images. No
// Vulkan here.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::vk {

// Each value clamped to -60000..60000 and rounded to the nearest half (ties to even); values
// too small for a half subnormal become a signed zero, NaN stays NaN.
std::vector<uint16_t> ToHalfFloats(const float* values, size_t count);

// Whether a lightmap of width x height can be one image on a device whose 2D images reach
// `largestSide` texels.
bool LightmapFits(int width, int height, uint32_t largestSide);

} // namespace kx::vk
