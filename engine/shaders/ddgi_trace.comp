#version 450
// Probe GI: traces the 128 rays of every probe on the frame's list through the ray scene. A ray
// brings back the sky, nothing for a back face (the probe sees the inside of something), or the
// surface's emission, direct light (through the radiance cache) and the probes' own light at
// the hit from the last frame, so light bounces a frame at a time.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
#include "ddgi.glsl"
#include "ddgi_work.glsl"
layout(local_size_x = 32) in;

// Direct light at a hit, through the radiance cache: hits close together on the same face share
// their shadow rays' result for a while.
vec3 CachedDirectLight(RtSurface s, vec3 V, int cascade) {
    if (uCacheMask == 0) {
        atomicAdd(cacheMisses, 1u);
        return RtDirectLight(s, V, uLightCount);
    }
    vec3 spacing = DdgiSpacing(cascade);
    float cell = max(0.25 * min(min(spacing.x, spacing.y), spacing.z), 0.2);
    ivec3 q = ivec3(floor(s.position / cell));
    vec3 a = abs(s.normal);
    int axis = a.x >= a.y && a.x >= a.z ? 0 : (a.y >= a.z ? 1 : 2);
    uint face = uint(axis * 2 + (s.normal[axis] < 0.0 ? 1 : 0));
    uint h = Pcg(uint(q.x) * 73856093u ^ Pcg(uint(q.y) * 19349663u ^ Pcg(uint(q.z) * 83492791u + face * 4u + uint(cascade))));
    int entry = uCacheBase + 2 * int(h & uint(uCacheMask));
    uint tag = (Pcg(h) & 0xFFFFFFu) | 1u;
    vec4 stored = ddgiWork[entry];
    bool same = uint(ddgiWork[entry + 1].x) == tag;
    uint age = (uFrame - uint(stored.w)) & 0xFFFFFFu;
    if (same && age < uint(uCacheMaxAge) && Rand() >= uCacheRefresh) {
        atomicAdd(cacheHits, 1u);
        return stored.rgb;
    }
    atomicAdd(cacheMisses, 1u);
    vec3 light = RtDirectLight(s, V, uLightCount);
    if (same && age < 2u * uint(uCacheMaxAge)) light = stored.rgb + (light - stored.rgb) * 0.35;
    // Several rays may write one entry at once: the last write wins, and the tag keeps a mixed
    // entry from being taken for another place.
    ddgiWork[entry] = vec4(light, float(uFrame & 0xFFFFFFu));
    ddgiWork[entry + 1] = vec4(float(tag), 0.0, 0.0, 0.0);
    return light;
}

void main() {
    int r = int(gl_GlobalInvocationID.x);
    int slot = int(gl_GlobalInvocationID.y);
    if (r >= 128 || slot >= uProbesPerFrame) return;
    int probe = DdgiEntryProbe(DdgiEntryBits(slot));
    int at = uRayBase + 128 * slot + r;
    vec4 state = texelFetch(uDdgiOffsets, DdgiProbeTexel(probe), 0);
    // Asleep probes are traced one visit in eight.
    if (uClassify != 0 && state.w > 1.5 && ((uint(probe) * 2654435761u + uFrame) % 8u) != 0u) {
        if (r == 0) {
            ddgiWork[at] = vec4(0.0, 0.0, 0.0, DDGI_SKIPPED);
            atomicAdd(countSkipped, 1u);
        }
        return;
    }
    gRtSeed = Pcg(uint(r) + uint(probe) * 7919u + uFrame * 104729u);
    vec3 origin = DdgiGridPoint(probe) + state.xyz;
    vec3 dir = DdgiRayDir(r);
    RtHit hit;
#ifdef DDGI_BARE_RAYS
    // The profiling floor: the same rays through the same scene, nothing shaded and nothing kept
    // (the store never happens, but the compiler can't know).
    RtTrace(origin, dir, 1e30, false, hit);
    if (hit.t < 0.0) ddgiWork[at] = vec4(hit.t);
    return;
#endif
    if (!RtTrace(origin, dir, 1e30, false, hit)) {
        ddgiWork[at] = vec4(RtSky(dir, uIBL), DDGI_MISS);
        return;
    }
    RtSurface s = RtSurfaceAt(origin, dir, hit);
    if (s.backface) {
        ddgiWork[at] = vec4(0.0, 0.0, 0.0, -0.2 * hit.t);
        return;
    }
    vec3 V = -dir;
    vec3 light = s.emissive + CachedDirectLight(s, V, DdgiCascadeOf(probe));
    vec4 bounce = DdgiIrradiance(s.position, s.normal, V);
    light += s.albedo * (1.0 - s.metallic) * bounce.rgb * bounce.a;
    ddgiWork[at] = vec4(light, hit.t);
}
