#pragma once
// The textures a level's materials sample, each image in the colour space it is sampled in.
#include <set>

#include "devtools/cook/CacheFile.h"

namespace kx::cook {

// Over every material: base colour (sRGB), metallic-roughness, normal and occlusion (linear) and
// emissive (sRGB), for each slot whose texture names an image that exists.
std::set<ImageUse> ImageUses(const gltf::Model& document);

} // namespace kx::cook
