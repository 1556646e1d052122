#version 460
// Ray-traced sun shadows: one ray a pixel towards a point on the sun's disc, 1 lit, 0 shadowed.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
#include "rt_screen.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 16, r32f) writeonly uniform image2D uSunShadowMask;

// A direction inside the sun's disc for this pixel and frame: the frame moves the pattern so
// that neighbouring pixels pick distant points of the disc.
vec3 SunDiscDirection(ivec2 pixel) {
    const vec2 f = vec2(pixel) + float(uFrame % 64u) * vec2(5.588238, 3.0);
    const vec2 k = vec2(0.06711056, 0.00583715);
    const float r1 = fract(52.9829189 * fract(dot(f, k)));
    const float r2 = fract(r1 * 7.0 + fract(52.9829189 * fract(dot(f.yx, k))));
    const vec3 toSun = normalize(uToSun);
    vec3 t, b;
    RtBasis(toSun, t, b);
    const float cosT = mix(1.0, uSunCosAngle, r1);
    const float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
    const float phi = 2.0 * RT_PI * r2;
    return normalize(toSun * cosT + (t * cos(phi) + b * sin(phi)) * sinT);
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(uSize)))) return;
    const float depth = texelFetch(uRtDepth, pixel, 0).r;
    if (depth >= 1.0) {
        imageStore(uSunShadowMask, pixel, vec4(1.0));
        return;
    }
    const vec3 P = RtWorldAt(pixel, depth);
    const vec3 N = RtScreenNormal(pixel, P);
    const vec3 L = SunDiscDirection(pixel);
    const float NdotL = dot(N, L);
    float lit = 0.0;
    if (NdotL > 0.0) lit = RtOccluded(RtShadowOrigin(P, N, L), L, 1e30) ? 0.0 : 1.0;
    imageStore(uSunShadowMask, pixel, vec4(lit));
}
