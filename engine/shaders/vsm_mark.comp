#version 460
// Marks the virtual shadow pages the picture needs: one thread a pixel of the depth pre-pass,
// one bit a page slot in the request buffer, which the CPU reads when this frame slot comes round.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uDepth;
layout(set = 0, binding = 1) uniform sampler2D uTable;
layout(std430, set = 0, binding = 2) buffer Requests { uint requests[]; };
layout(push_constant) uniform Push {
    mat4 invViewProj;   // the jittered view-projection the pre-pass was drawn with, inverted
    vec4 eye;           // the camera; w 1 to mark the page two levels coarser too (a soft sun)
    ivec4 size;         // the pre-pass's width and height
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
    const vec2 uv = (vec2(pixel) + 0.5) / vec2(push.size.xy);
    uint bit0, bit1;
    const int marks = VsmMarkPixel(uv, depth, push.invViewProj, push.eye, bit0, bit1);
    if (marks > 0) Mark(bit0);
    if (marks > 1) Mark(bit1);
}
