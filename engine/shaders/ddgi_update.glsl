// Probe GI blending shared by the light and distance passes (DDGI_DISTANCE 0 or 1): one
// workgroup a traced probe, one invocation an interior texel of its tile, which also writes the
// border texels mirroring it, so bilinear filtering across a tile's edge meets the right
// neighbour (each border texel blends with its own old value, as if it were computed alone).
#include "vk_rt_params.glsl"
#include "ddgi.glsl"
#include "ddgi_work.glsl"

#if DDGI_DISTANCE
#define DDGI_RES 16
#ifdef VULKAN
layout(binding = 16, rg16f) uniform image2D uDdgiTarget;
#else
layout(binding = 0, rg16f) uniform image2D uDdgiTarget;
#endif
#else
#define DDGI_RES 8
#ifdef VULKAN
layout(binding = 16, rgba16f) uniform image2D uDdgiTarget;
#else
layout(binding = 0, rgba16f) uniform image2D uDdgiTarget;
#endif
#endif
layout(local_size_x = DDGI_RES, local_size_y = DDGI_RES) in;

// The probe's rays and their directions, read and turned once for the whole tile.
shared vec4 sRays[128];
shared vec3 sDirs[128];

// Where an interior texel's value goes in its tile: the texel itself, then the border texels
// that mirror it (an edge's neighbour flipped along the edge, a corner's the tile's opposite
// corner). Returns how many.
int TexelWrites(ivec2 t, int res, out ivec2 writes[4]) {
    int n = 0;
    writes[n++] = t + 1;
    int m = res + 1;
    if (t.x == 0) writes[n++] = ivec2(0, res - t.y);
    if (t.x == res - 1) writes[n++] = ivec2(m, res - t.y);
    if (t.y == 0) writes[n++] = ivec2(res - t.x, 0);
    if (t.y == res - 1) writes[n++] = ivec2(res - t.x, m);
    if (t.x == res - 1 && t.y == res - 1) writes[n++] = ivec2(0, 0);
    if (t.x == 0 && t.y == res - 1) writes[n++] = ivec2(m, 0);
    if (t.x == res - 1 && t.y == 0) writes[n++] = ivec2(0, m);
    if (t.x == 0 && t.y == 0) writes[n++] = ivec2(m, m);
    return n;
}

#ifdef DDGI_BARE_UPDATE
// The profiling floor: the same probes, texels, 128 rays and blend with the old texel, the rays
// read from the same buffer, and only what the blend itself needs looked up (the list entry for
// the probe's tile, its cascade's spacing for the distance cap). No skipped-probe test, visit
// count or back-face count; the written target is a spare atlas of the same size.
void main() {
    int slot = int(gl_WorkGroupID.x);
    int local = int(gl_LocalInvocationIndex);
    for (int r = local; r < 128; r += DDGI_RES * DDGI_RES) {
        sRays[r] = DdgiRay(slot, r);
        sDirs[r] = DdgiRayDir(r);
    }
    barrier();
    int probe = DdgiEntryProbe(DdgiEntryBits(slot));
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    const int res = DDGI_RES;
    vec3 texelDir = DdgiOctDecode((vec2(t) + 0.5) / float(res) * 2.0 - 1.0);
#if DDGI_DISTANCE
    float far = 1.5 * length(DdgiSpacing(DdgiCascadeOf(probe)));
    vec2 sum = vec2(0.0);
#else
    vec3 sum = vec3(0.0);
#endif
    float weights = 0.0;
    for (int r = 0; r < 128; ++r) {
        float w = max(dot(texelDir, sDirs[r]), 0.0);
#if DDGI_DISTANCE
        float w2 = w * w, w4 = w2 * w2, w8 = w4 * w4, w16 = w8 * w8;
        w = w16 * w16 * w16 * w2;
        float d = min(abs(sRays[r].a), far);
        sum += vec2(d, d * d) * w;
#else
        sum += sRays[r].rgb * w;
#endif
        weights += w;
    }
#if DDGI_DISTANCE
    vec4 value = vec4(sum / max(weights, 1e-4), 0.0, 0.0);
#else
    vec4 value = vec4(sum / max(weights, 1e-4), 1.0);
#endif
    ivec2 corner = DdgiProbeTexel(probe) * (res + 2);
    ivec2 writes[4];
    int n = TexelWrites(t, res, writes);
    for (int k = 0; k < n; ++k) {
        ivec2 at = corner + writes[k];
        imageStore(uDdgiTarget, at, mix(value, imageLoad(uDdgiTarget, at), uHysteresis));
    }
}
#else
void main() {
    int slot = int(gl_WorkGroupID.x);
    if (slot >= uProbesPerFrame) return;
    int local = int(gl_LocalInvocationIndex);
    for (int r = local; r < 128; r += DDGI_RES * DDGI_RES) {
        sRays[r] = DdgiRay(slot, r);
        sDirs[r] = DdgiRayDir(r);
    }
    barrier();
    if (sRays[0].a <= DDGI_SKIPPED * 0.5) return;
    uint bits = DdgiEntryBits(slot);
    int probe = DdgiEntryProbe(bits);

    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    const int res = DDGI_RES;
    vec3 texelDir = DdgiOctDecode((vec2(t) + 0.5) / float(res) * 2.0 - 1.0);

#if DDGI_DISTANCE
    float far = 1.5 * length(DdgiSpacing(DdgiCascadeOf(probe)));
    vec2 sum = vec2(0.0);
#else
    vec3 sum = vec3(0.0);
    int backFaces = 0;
#endif
    float weights = 0.0;
    for (int r = 0; r < 128; ++r) {
        vec4 ray = sRays[r];
#if !DDGI_DISTANCE
        if (ray.a < 0.0) ++backFaces;   // every ray counts, whatever its weight
#endif
        // A ray behind the texel adds exactly nothing (weight 0): no branch round it, which on
        // a CPU driver would make the loop's index differ between invocations.
        float w = max(dot(texelDir, sDirs[r]), 0.0);
#if DDGI_DISTANCE
        // w^50 as w^32 w^16 w^2.
        float w2 = w * w, w4 = w2 * w2, w8 = w4 * w4, w16 = w8 * w8;
        w = w16 * w16 * w16 * w2;
        float d = min(abs(ray.a), far);
        sum += vec2(d, d * d) * w;
#else
        sum += ray.rgb * w;
#endif
        weights += w;
    }
    // A probe new to its slot keeps nothing and settles at once (its old texels, cleared far
    // beyond what a half float holds, are not even read into the blend).
    float hysteresis = DdgiEntryVisits(bits) < 8 ? 0.0 : uHysteresis;
#if DDGI_DISTANCE
    vec4 value = vec4(weights > 1e-4 ? sum / weights : vec2(0.0), 0.0, 0.0);
#else
    vec4 value = vec4(weights > 1e-4 ? sum / weights : vec3(0.0), backFaces * 4 < 128 ? 1.0 : 0.0);
#endif
    ivec2 corner = DdgiProbeTexel(probe) * (res + 2);
    ivec2 writes[4];
    int n = TexelWrites(t, res, writes);
    for (int k = 0; k < n; ++k) {
        ivec2 at = corner + writes[k];
        vec4 old = imageLoad(uDdgiTarget, at);
#if DDGI_DISTANCE
        vec2 v = weights > 1e-4 ? value.rg : old.rg;
        imageStore(uDdgiTarget, at, vec4(hysteresis > 0.0 ? mix(v, old.rg, hysteresis) : v, 0.0, 0.0));
#else
        vec3 v = weights > 1e-4 ? value.rgb : old.rgb;
        imageStore(uDdgiTarget, at, vec4(hysteresis > 0.0 ? mix(v, old.rgb, hysteresis) : v, value.a));
#endif
    }
}
#endif
