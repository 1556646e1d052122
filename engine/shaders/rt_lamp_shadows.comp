#version 460
// Ray-traced lamp shadows: one ray a pixel to a point on each lamp that holds a traced slot (at
// most 16): slot s is channel s mod 4 of the texel at the pixel in block s / 4 of the lamp-shadow
// mask, whose four render-sized blocks lie side by side, two by two or stacked as its size says.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
#include "rt_screen.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 16, rgba8) writeonly uniform image2D uLampShadowMask;

const float kLampRadius = 0.05;
const int kTracedSlots = 16;

// The lamp's traced slot from its params.z (shadow tile + 1024 x (slot + 1)), or -1.
int TracedSlot(float code) {
    const int v = int(floor(code + 0.5));
    return v >= 1023 ? (v + 1) / 1024 - 1 : -1;
}

// 1 when the lamp's light reaches P (normal N), 0 when something stands between.
float LampLit(RtLight lamp, vec3 P, vec3 N) {
    const float r1 = Rand(), r2 = Rand();
    const vec3 centre = lamp.posRange.xyz;
    vec3 target;
    if (lamp.params.w > 1.5) {
        // An area lamp: a point on its disc or rectangle; its back side is unlit.
        const vec3 n = lamp.dir.xyz, u = lamp.axis.xyz, v = cross(n, u);
        vec2 s;
        if (lamp.axis.w > 0.5) {
            const float phi = 2.0 * RT_PI * r2;
            s = sqrt(r1) * vec2(cos(phi), sin(phi));
        } else {
            s = vec2(2.0 * r1 - 1.0, 2.0 * r2 - 1.0);
        }
        s *= lamp.params.xy;
        if (dot(P - centre, n) <= 0.0) return 0.0;
        target = centre + u * s.x + v * s.y;
    } else {
        // A point or spot lamp: a small disc facing P.
        vec3 t, b;
        RtBasis(normalize(centre - P), t, b);
        const float phi = 2.0 * RT_PI * r2;
        const vec2 s = sqrt(r1) * vec2(cos(phi), sin(phi)) * kLampRadius;
        target = centre + t * s.x + b * s.y;
    }
    const vec3 toTarget = target - P;
    const float dist = length(toTarget);
    const vec3 L = toTarget / max(dist, 1e-6);
    if (dot(N, L) <= 0.0) return 0.0;
    const float tMax = dist - max(kLampRadius, 0.01);
    return tMax > 0.0 && RtOccluded(RtShadowOrigin(P, N, L), L, tMax) ? 0.0 : 1.0;
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(uSize)))) return;
    float lit[kTracedSlots];
    for (int s = 0; s < kTracedSlots; ++s) lit[s] = 1.0;
    const float depth = texelFetch(uRtDepth, pixel, 0).r;
    if (depth < 1.0) {
        const vec3 P = RtWorldAt(pixel, depth);
        const vec3 N = RtScreenNormal(pixel, P);
        for (int i = 0; i < uLightCount; ++i) {
            const RtLight lamp = rtLights[i];
            const int slot = TracedSlot(lamp.params.z);
            if (slot < 0 || slot >= kTracedSlots) continue;
            if (lamp.posRange.w > 0.0 && distance(P, lamp.posRange.xyz) > lamp.posRange.w) continue;
            gRtSeed = Pcg(uint(pixel.x) + uint(pixel.y) * 4099u + uint(i) * 7919u + uFrame * 104729u);
            lit[slot] = LampLit(lamp, P, N);
        }
    }
    const ivec2 size = ivec2(uSize);
    const int columns = max(imageSize(uLampShadowMask).x / size.x, 1);
    for (int g = 0; g < 4; ++g)
        imageStore(uLampShadowMask, pixel + ivec2(g % columns, g / columns) * size,
                   vec4(lit[4 * g], lit[4 * g + 1], lit[4 * g + 2], lit[4 * g + 3]));
}
