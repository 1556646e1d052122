#version 460
// Bloom upsample (Vulkan): the tent of the smaller level (uIn0, bloom_tent.glsl) added to the next
// larger down level (uIn1).
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform BloomUp {
    vec2 texel;   // one texel of the level being upsampled
} pc;

#include "bloom_tent.glsl"

void main() {
    oColor = vec4(BloomTent(uIn0, vUV, pc.texel) + texture(uIn1, vUV).rgb, 1.0);
}
