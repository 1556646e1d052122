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

// Whether the streamed cells' images need work this frame: a new cell table, changed cells, or
// lightmaps (size above 0) or probes (nx above 0) whose array hasn't been made. Otherwise the
// frame costs only this check.
bool CellLightingDue(bool newGeneration, bool cellsChanged, int lightmapSize, bool haveLightmapArray, int probesX,
                     bool haveProbeArray);

} // namespace kx::vk
