#version 460
// A benchmark's bare sun shadow: each pre-pass pixel's look-up in the virtual maps as the lit
// shader makes it (the same table reads, the same blocker search and filter taps in the pool),
// with nothing else of the lit pass around it. Run beside the frame when KX_VSM_FLOORS is 1.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uDepth;
layout(set = 0, binding = 1) uniform sampler2D uTable;
layout(std430, set = 0, binding = 2) buffer Shade { float shade[]; };
layout(set = 0, binding = 3) uniform sampler2D uPool;
layout(push_constant) uniform Push {
    mat4 invViewProj;
    vec4 eye;
    ivec4 size;
    vec4 sun;   // towards the sun; w the tangent of its half angle
} push;
vec4 gPixel;
#define gl_FragCoord gPixel
#define VSM_LIT 1
#define VSM_TABLE(p) texelFetch(uTable, (p), 0).r
#define VSM_POOL(p) texelFetch(uPool, (p), 0).r
#define VSM_GATHER(p) textureGather(uPool, (vec2(p) + 1.0) / vec2(textureSize(uPool, 0)), 0)
#define VSM_EYE push.eye.xyz
#include "shadow_disc.glsl"
#include "vsm.glsl"

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, push.size.xy))) return;
    const float depth = texelFetch(uDepth, pixel, 0).r;
    if (depth >= 1.0) return;
    gPixel = vec4(vec2(pixel) + 0.5, depth, 1.0);
    const vec2 uv = gPixel.xy / vec2(push.size.xy);
    const vec4 h = push.invViewProj * vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 2.0 * depth - 1.0, 1.0);
    // The surface taken as facing the sun: the taps are the lit shader's whatever the normal.
    shade[pixel.y * push.size.x + pixel.x] = VsmShadow(h.xyz / h.w, push.sun.xyz, 1.0, push.sun.w);
}
