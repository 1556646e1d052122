// Probe GI work: the work buffer (the frame's list of probes, then the rays, then the radiance
// cache), the counts, the pass parameters, list entries and the rays' directions.
//
// Work buffer, in vec4: [0, ray base) the list, four float entries a vec4 (bits 0-18 the probe,
// 19-22 its visits, bit 23 a probe to clear); [ray base, cache base) one vec4 a ray (rgb the
// light it brought back, a the hit distance, negative for a back face, -1e30 in ray 0 of a probe
// not traced this frame); [cache base, + 2 x 262,144) the radiance cache, two vec4 an entry
// ((direct light, frame), (tag, 0, 0, 0)).
#ifndef KX_DDGI_WORK
#define KX_DDGI_WORK 1

layout(std430, binding = 8) buffer DdgiWork { vec4 ddgiWork[]; };
#ifdef VULKAN
layout(std430, binding = 14) buffer DdgiCountsBuffer {
#else
layout(std430, binding = 20) buffer DdgiCountsBuffer {
#endif
    uint countMoved;
    uint countOff;
    uint countAsleep;
    uint cacheHits;
    uint cacheMisses;
    uint countSkipped;
};

#ifndef VULKAN
uniform int uRaysPerProbe;
uniform int uProbeCount;
uniform int uProbesPerFrame;
uniform int uListCount;
uniform int uRayBase;
uniform int uCacheBase;
uniform int uCacheMask;
uniform int uCacheMaxAge;
uniform float uCacheRefresh;
uniform int uDdgiMode;
uniform int uClassify;
uniform int uRelocate;
uniform mat4 uRayRotation;
uniform float uHysteresis;
#endif

const float DDGI_SKIPPED = -1e30;
const float DDGI_MISS = 1e4;

uint DdgiEntryBits(int slot) { return uint(ddgiWork[slot >> 2][slot & 3]); }
int DdgiEntryProbe(uint bits) { return int(bits & 0x7FFFFu); }
int DdgiEntryVisits(uint bits) { return int((bits >> 19u) & 15u); }

// Ray r of the 128: a Fibonacci sphere turned by the frame's rotation.
vec3 DdgiRayDir(int r) {
    float k = (float(r) + 0.5) / 128.0;
    float y = 1.0 - 2.0 * k;
    float radius = sqrt(max(0.0, 1.0 - y * y));
    float angle = 2.399963229728653 * float(r);
    return normalize(mat3(uRayRotation) * vec3(cos(angle) * radius, y, sin(angle) * radius));
}

vec4 DdgiRay(int slot, int r) { return ddgiWork[uRayBase + 128 * slot + r]; }

#endif
