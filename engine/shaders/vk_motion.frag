#version 460
// Motion vectors for the vendor upscalers (Vulkan): zw of the normal-and-motion target (uIn0),
// texel for texel.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() { oColor = vec4(texelFetch(uIn0, ivec2(gl_FragCoord.xy), 0).zw, 0.0, 0.0); }
