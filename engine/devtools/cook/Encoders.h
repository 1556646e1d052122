#pragma once
// The texture encoders of the cooking tool: the mip filter, BC7 over the worker pool and ASTC
// through astc-encoder. Each gives the whole chain, full size first, down to 1 x 1.
#include <cstdint>
#include <vector>

#include "devtools/cook/CacheFile.h"

namespace kx::cook {

// The next mip level: max(1, side / 2), each texel the rounded mean of a clamped 2 x 2 box.
std::vector<uint8_t> Downsample(const std::vector<uint8_t>& rgba, int width, int height, int& newWidth,
                                int& newHeight);

std::vector<Level> EncodeBC7(std::vector<uint8_t> rgba, int width, int height);
// Empty when astc-encoder can't be set up or fails.
std::vector<Level> EncodeAstc(std::vector<uint8_t> rgba, int width, int height, bool srgb, int blockWidth,
                              int blockHeight);

} // namespace kx::cook
