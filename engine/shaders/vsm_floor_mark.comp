#version 460
// A benchmark's bare marking: each pre-pass pixel's level choice and page bits, the table read
// as texels, each pixel's bits written straight into a request buffer of its own (an atomic only
// where the bit isn't set yet), nothing spared by neighbours needing the same page. Run beside the
// marking when KX_VSM_FLOORS is 1.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uDepth;
layout(set = 0, binding = 1) uniform sampler2D uTable;
layout(std430, set = 0, binding = 2) buffer Requests { uint requests[]; };
layout(push_constant) uniform Push {
    mat4 invViewProj;
    vec4 eye;
    ivec4 size;
    vec4 sun;
} push;
#define VSM_TABLE(p) texelFetch(uTable, (p), 0).r
#define VSM_POOL(p) 1.0
#include "vsm.glsl"

void Mark(uint bit) {
    const uint word = bit >> 5u, mask = 1u << (bit & 31u);
    if ((requests[word] & mask) == 0u) atomicOr(requests[word], mask);
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, push.size.xy))) return;
    const float depth = texelFetch(uDepth, pixel, 0).r;
    uint b0, b1;
    const int marks = VsmMarkPixel((vec2(pixel) + 0.5) / vec2(push.size.xy), depth, push.invViewProj, push.eye, b0, b1);
    if (marks > 0) Mark(b0);
    if (marks > 1) Mark(b1);
}
