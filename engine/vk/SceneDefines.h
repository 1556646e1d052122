#pragma once
// The defines that make the scene shaders' variants, for the catalogue and the pipeline sets
// that stand in for its members.
#include <string>

#include "vk/PipelineDesc.h"

namespace kx {

inline constexpr const char* kSolid = "#define KX_SOLID 1\n";
inline constexpr const char* kExtras = "#define KX_EXTRAS 1\n";
inline constexpr const char* kRequest = "#define KX_RVT_REQUEST 1\n";
inline constexpr const char* kSprites = "#define KX_SPRITE_BATCH 1\n";
inline constexpr const char* kCutout = "#define KX_CUTOUT_TEST 1\n";
inline constexpr const char* kDepthOnly = "#define KX_DEPTH_ONLY 1\n";

// A description with more defines.
inline vk::PipelineDesc With(vk::PipelineDesc d, const std::string& defines) {
    d.defines += defines;
    return d;
}

} // namespace kx
