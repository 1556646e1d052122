// Probe GI blending shared by the light and distance passes (DDGI_DISTANCE 0 or 1): one
// workgroup a traced probe, one invocation a texel of its tile with the border, which mirrors
// the interior so bilinear filtering across a tile's edge meets the right neighbour.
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
layout(local_size_x = DDGI_RES + 2, local_size_y = DDGI_RES + 2) in;

// The probe's rays and their directions, read and turned once for the whole tile.
shared vec4 sRays[128];
shared vec3 sDirs[128];

void main() {
    int slot = int(gl_WorkGroupID.x);
    if (slot >= uProbesPerFrame) return;
    int local = int(gl_LocalInvocationIndex);
    for (int r = local; r < 128; r += (DDGI_RES + 2) * (DDGI_RES + 2)) {
        sRays[r] = DdgiRay(slot, r);
        sDirs[r] = DdgiRayDir(r);
    }
    barrier();
    if (sRays[0].a <= DDGI_SKIPPED * 0.5) return;
    uint bits = DdgiEntryBits(slot);
    int probe = DdgiEntryProbe(bits);

    // The interior texel this one stands for.
    ivec2 t = ivec2(gl_LocalInvocationID.xy) - 1;
    const int res = DDGI_RES;
    if (t.x < 0 || t.x >= res) {
        t.x = clamp(t.x, 0, res - 1);
        t.y = res - 1 - t.y;
    }
    if (t.y < 0 || t.y >= res) {
        t.y = clamp(t.y, 0, res - 1);
        t.x = res - 1 - t.x;
    }
    t = clamp(t, ivec2(0), ivec2(res - 1));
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
        float w = dot(texelDir, sDirs[r]);
        // A ray behind the texel weighs nothing: neighbouring texels skip it together.
        if (w <= 0.0) continue;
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
    ivec2 at = DdgiProbeTexel(probe) * (res + 2) + ivec2(gl_LocalInvocationID.xy);
    vec4 old = imageLoad(uDdgiTarget, at);
    // A probe new to its slot keeps nothing and settles at once (its old texel, cleared far
    // beyond what a half float holds, is not even read into the blend).
    float hysteresis = DdgiEntryVisits(bits) < 8 ? 0.0 : uHysteresis;
#if DDGI_DISTANCE
    vec2 value = weights > 1e-4 ? sum / weights : old.rg;
    imageStore(uDdgiTarget, at, vec4(hysteresis > 0.0 ? mix(value, old.rg, hysteresis) : value, 0.0, 0.0));
#else
    vec3 value = weights > 1e-4 ? sum / weights : old.rgb;
    float inUse = backFaces * 4 < 128 ? 1.0 : 0.0;
    imageStore(uDdgiTarget, at, vec4(hysteresis > 0.0 ? mix(value, old.rgb, hysteresis) : value, inUse));
#endif
}
