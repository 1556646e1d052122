#version 460
// Bloom downsample (Vulkan): 13 bilinear taps, the 3 x 3 grid at two-texel spacing and the four
// diagonals at one texel. The first level weighs five 2 x 2 groups by 1 / (1 + luma) against
// fireflies and clamps to 500; the others use fixed weights. Non-finite taps read as black.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform BloomDown {
    vec2 texel;   // one texel of the source
    int first;
} pc;

vec3 Tap(vec2 offset) {
    vec3 c = texture(uIn0, vUV + offset * pc.texel).rgb;
    if (any(isnan(c)) || any(isinf(c))) return vec3(0.0);
    return c;
}

void main() {
    vec3 a = Tap(vec2(-2.0, -2.0)), b = Tap(vec2(0.0, -2.0)), c = Tap(vec2(2.0, -2.0));
    vec3 d = Tap(vec2(-1.0, -1.0)), e = Tap(vec2(1.0, -1.0));
    vec3 f = Tap(vec2(-2.0, 0.0)), g = Tap(vec2(0.0, 0.0)), h = Tap(vec2(2.0, 0.0));
    vec3 i = Tap(vec2(-1.0, 1.0)), j = Tap(vec2(1.0, 1.0));
    vec3 k = Tap(vec2(-2.0, 2.0)), l = Tap(vec2(0.0, 2.0)), m = Tap(vec2(2.0, 2.0));
    vec3 result;
    if (pc.first == 1) {
        vec3 g0 = (d + e + i + j) * 0.25;
        vec3 g1 = (a + b + f + g) * 0.25;
        vec3 g2 = (b + c + g + h) * 0.25;
        vec3 g3 = (f + g + k + l) * 0.25;
        vec3 g4 = (g + h + l + m) * 0.25;
        float w0 = 0.5 / (1.0 + Luma709(g0));
        float w1 = 0.125 / (1.0 + Luma709(g1));
        float w2 = 0.125 / (1.0 + Luma709(g2));
        float w3 = 0.125 / (1.0 + Luma709(g3));
        float w4 = 0.125 / (1.0 + Luma709(g4));
        result = (g0 * w0 + g1 * w1 + g2 * w2 + g3 * w3 + g4 * w4) / (w0 + w1 + w2 + w3 + w4);
        result = min(result, vec3(500.0));
    } else {
        result = g * 0.125 + (a + c + k + m) * 0.03125 + (b + f + h + l) * 0.0625 + (d + e + i + j) * 0.125;
    }
    oColor = vec4(result, 1.0);
}
