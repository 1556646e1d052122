#pragma once
// The cooking tool: a level's textures compressed with all their mip levels, into the level's
// cache (its embedded images) and a shared cache beside each external picture.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devtools/cook/CacheFile.h"

namespace kx::cook {

// Pixels (RGBA8), width, height, sRGB, block size (ASTC; 0 for BC7) -> the mip chain; empty when
// the image couldn't be encoded.
using Encoder = std::function<std::vector<Level>(std::vector<uint8_t> rgba, int width, int height, bool srgb,
                                                 int blockSize)>;

// The image's encoded bytes: its buffer view whole, or its percent-decoded file; a "data:" URI
// gives none. True when at least one byte was read.
bool ImageBytes(const gltf::Model& document, const gltf::Image& image, const std::filesystem::path& folder,
                std::vector<uint8_t>& out);

// True when the level cache and every shared cache this call wrote were written; `error` (may be
// null) says why not. A filesystem error deciding whether a picture exists is thrown.
bool CookLevelWith(const std::string& level_path, bool astc, const Encoder& encoder, std::string* error);
bool CookLevel(const std::string& level_path, std::string* error);      // BC7
bool CookLevelAstc(const std::string& level_path, std::string* error);  // ASTC, 6 x 6 sRGB, 4 x 4 linear

} // namespace kx::cook
