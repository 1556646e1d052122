// The ocean: three cascades of wave fields (64 x 64 texels, two fields each: the shift and how far
// the surface folded; the slope) from the environment data, moving and shading the ocean's grid,
// each cascade fading out with the distance.
#ifndef KX_OCEAN_LAYER
#define KX_OCEAN_LAYER
// The environment data (KX_ENV(i), vec4 entries), which a host may give itself.
#ifndef KX_ENVIRONMENT_DATA
#define KX_ENVIRONMENT_DATA
#ifdef VK_SET
#define KX_ENV(i) oceanWaves[i]
#else
// The environment data: the ocean's waves, then the weather's, the ground's and the vegetation's.
layout(std430, binding = 8) readonly buffer EnvironmentData { vec4 uEnvironment[]; };
#define KX_ENV(i) uEnvironment[i]
#endif
#endif

#ifdef VK_SET
#define KX_OCEAN0 frame.ocean0
#define KX_OCEAN1 frame.ocean1
#else
uniform vec4 uOcean[2];
#define KX_OCEAN0 uOcean[0]
#define KX_OCEAN1 uOcean[1]
#endif

#ifndef KX_ROLLED
#define KX_ROLLED
#endif

bool OceanOn() { return KX_OCEAN1.y > 0.5; }

// One field of a cascade at xz, bilinear between the four texels around it, wrapped.
vec4 OceanSample(int c, int field, vec2 xz) {
    const vec2 g = xz / (KX_OCEAN0[c] / 64.0);
    const vec2 i = floor(g), f = g - i;
    const ivec2 a = ivec2(mod(i, 64.0)), b = ivec2(mod(i + 1.0, 64.0));
    const int base = c * 64;
    const vec4 t00 = KX_ENV(((base + a.y) * 64 + a.x) * 2 + field);
    const vec4 t10 = KX_ENV(((base + a.y) * 64 + b.x) * 2 + field);
    const vec4 t01 = KX_ENV(((base + b.y) * 64 + a.x) * 2 + field);
    const vec4 t11 = KX_ENV(((base + b.y) * 64 + b.x) * 2 + field);
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

vec3 OceanFades(float distance, float near) {
    return vec3(1.0, 1.0 - smoothstep(6.0 * near, 16.0 * near, distance), 1.0 - smoothstep(near, 3.0 * near, distance));
}

// How far the waves move the ocean's grid at xz; nothing without an ocean.
vec3 OceanDisplace(vec2 xz, float distance) {
    if (!OceanOn()) return vec3(0.0);
    const vec3 w = OceanFades(distance, 90.0);
    vec3 d = vec3(0.0);
    KX_ROLLED for (int c = 0; c < 3; ++c) d += OceanSample(c, 0, xz).xyz * w[c];
    return d;
}

// The waves' normal and foam (0..1) at xz; straight up and none without an ocean.
void OceanSurface(vec2 xz, float distance, out vec3 normal, out float foam) {
    normal = vec3(0.0, 1.0, 0.0);
    foam = 0.0;
    if (!OceanOn()) return;
    const vec3 w = OceanFades(distance, 250.0);
    vec2 slope = vec2(0.0);
    float fold = 0.0;
    KX_ROLLED for (int c = 0; c < 3; ++c) {
        slope += OceanSample(c, 1, xz).xy * w[c];
        fold += OceanSample(c, 0, xz).w * w[c];
    }
    normal = normalize(vec3(-slope.x, 1.0, -slope.y));
    foam = clamp(smoothstep(0.08, 0.45, fold) * KX_OCEAN1.x, 0.0, 1.0);
}
#endif
