#version 460
// Auto exposure, the reduction (Vulkan): each texel of the 8 x 8 target is the mean of its
// 8 x 8 block of the 64 x 64 log-luminance image.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
    ivec2 corner = ivec2(gl_FragCoord.xy) * 8;
    float sum = 0.0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += texelFetch(uIn0, corner + ivec2(x, y), 0).r;
    oColor = vec4(sum / 64.0, 0.0, 0.0, 1.0);
}
