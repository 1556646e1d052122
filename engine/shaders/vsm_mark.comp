#version 460
// Marks the virtual shadow pages the picture needs: one thread a pixel of the depth pre-pass,
// one bit a page slot in the request buffer, which the CPU reads when this frame slot comes round.
// A group of 8 x 8 pixels reads the table's frame and windows (its first two rows, all the marking
// needs) once into shared memory, and of its pixels that need the same page only the first in
// raster order marks it.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uDepth;
layout(set = 0, binding = 1) uniform sampler2D uTable;
layout(std430, set = 0, binding = 2) buffer Requests { uint requests[]; };
layout(push_constant) uniform Push {
    mat4 invViewProj;   // the jittered view-projection the pre-pass was drawn with, inverted
    vec4 eye;           // the camera; w 1 to mark the page two levels coarser too (a soft sun)
    ivec4 size;         // the pre-pass's width and height
} push;
shared float sTable[64];
shared uint sBits[2][64];
#define VSM_TABLE(p) sTable[(p).y * 32 + (p).x]
#define VSM_POOL(p) 1.0
#include "vsm.glsl"

const uint kNone = 0xffffffffu;

void Mark(uint bit) {
    const uint word = bit >> 5u, mask = 1u << (bit & 31u);
    if ((requests[word] & mask) == 0u) atomicOr(requests[word], mask);
}

// Whether the pixel is the first of its group in raster order to need `bit` in list k: its left
// and upper neighbours need another (the first pixel of a set has neither in it).
bool FirstToNeed(uint k, uint bit) {
    const uint x = gl_LocalInvocationID.x, i = gl_LocalInvocationIndex;
    return (x == 0u || sBits[k][i - 1u] != bit) && (i < 8u || sBits[k][i - 8u] != bit);
}

void main() {
    const uint i = gl_LocalInvocationIndex;
    sTable[i] = texelFetch(uTable, ivec2(int(i & 31u), int(i >> 5u)), 0).r;
    barrier();
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    uint bit0 = kNone, bit1 = kNone;
    if (all(lessThan(pixel, push.size.xy))) {
        const float depth = texelFetch(uDepth, pixel, 0).r;
        const vec2 uv = (vec2(pixel) + 0.5) / vec2(push.size.xy);
        uint b0, b1;
        const int marks = VsmMarkPixel(uv, depth, push.invViewProj, push.eye, b0, b1);
        if (marks > 0) bit0 = b0;
        if (marks > 1) bit1 = b1;
    }
    sBits[0][i] = bit0;
    sBits[1][i] = bit1;
    barrier();
    if (bit0 != kNone && FirstToNeed(0u, bit0)) Mark(bit0);
    if (bit1 != kNone && FirstToNeed(1u, bit1)) Mark(bit1);
}
