#version 460
// Ray-traced reflections at half the render size: one ray a pixel from the surface the scene
// pass drew, mirrored (or, above roughness 0.15, about a GGX-sampled microfacet normal), lit at
// its hit without random choices but the one lamp it may pick. Output rgb the reflected light,
// a the confidence (0 where the ray leaves the level, so the environment reflection stays).
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
#include "ddgi.glsl"
#include "rt_screen.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 16, rgba16f) writeonly uniform image2D uReflections;
layout(binding = 20) uniform sampler2D uRtNormals;    // xy: octahedral world normal
layout(binding = 21) uniform sampler2D uRtSpecular;   // a: roughness

const float kBrightest = 8.0;
const float kEnvLevels = 8.0;

vec3 OctDecode(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// A lamp's distance fade: 1 for an infinite range.
float RangeFade(RtLight l, float d) {
    if (l.posRange.w <= 0.0) return 1.0;
    const float x = d / l.posRange.w;
    return clamp(1.0 - x * x * x * x, 0.0, 1.0);
}

// One lamp picked in proportion to its luminance over the squared distance, with a shadow ray,
// divided by the chance of picking it.
vec3 PickedLamp(RtSurface s, vec3 V) {
    const vec3 p = s.position + s.geoNormal * 1e-3;
    float total = 0.0;
    for (int i = 0; i < uLightCount; ++i) {
        const RtLight l = rtLights[i];
        const vec3 toL = l.posRange.xyz - p;
        const float d2 = max(dot(toL, toL), 1e-4);
        const float fade = RangeFade(l, sqrt(d2));
        total += Luminance(l.color.rgb) * fade * fade / d2;
    }
    if (total <= 0.0) return vec3(0.0);
    const float pick = Rand() * total;
    float running = 0.0;
    int chosen = uLightCount - 1;
    float weight = 0.0;
    for (int i = 0; i < uLightCount; ++i) {
        const RtLight l = rtLights[i];
        const vec3 toL = l.posRange.xyz - p;
        const float d2 = max(dot(toL, toL), 1e-4);
        const float fade = RangeFade(l, sqrt(d2));
        weight = Luminance(l.color.rgb) * fade * fade / d2;
        running += weight;
        if (pick < running && weight > 0.0) {
            chosen = i;
            break;
        }
    }
    if (weight <= 0.0) return vec3(0.0);
    const RtLight l = rtLights[chosen];
    const vec3 toL = l.posRange.xyz - p;
    const float d2 = max(dot(toL, toL), 1e-4);
    const float d = sqrt(d2);
    const vec3 L = toL / d;
    const float fade = RangeFade(l, d);
    float attenuation = fade * fade / d2;
    const float facing = -dot(L, l.dir.xyz);
    if (l.params.w > 1.5) attenuation *= max(0.0, facing);
    else if (l.params.w > 0.5) attenuation *= smoothstep(l.params.x, l.params.y, facing);
    if (attenuation <= 0.0 || dot(s.normal, L) <= 0.0 || RtOccluded(p, L, d - 2e-3)) return vec3(0.0);
    return RtBrdf(s, V, L) * l.color.rgb * attenuation / (weight / total);
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, ivec2(uSize)))) return;
    imageStore(uReflections, pixel, vec4(0.0));
    const vec2 uv = (vec2(pixel) + 0.5) / uSize;
    const float depth = textureLod(uRtDepth, uv, 0.0).r;
    if (depth >= 1.0) return;
    const float maxRough = uReflMaxRough > 0.0 ? uReflMaxRough : 0.45;
    const float roughness = textureLod(uRtSpecular, uv, 0.0).a;
    if (roughness > maxRough || roughness < 0.0) return;

    const vec3 P = RtWorldAt(pixel, depth);
    const vec3 N = OctDecode(textureLod(uRtNormals, uv, 0.0).xy);
    const vec3 V = normalize(P - uCamPos);
    gRtSeed = Pcg(uint(pixel.x) + uint(pixel.y) * 4099u + uFrame * 104729u);
    vec3 R = reflect(V, N);
    if (roughness > 0.15) {
        const float a = roughness * roughness;
        const float n1 = Rand(), n2 = Rand();
        const float cosT = sqrt((1.0 - n2) / (1.0 + (a * a - 1.0) * n2));
        const float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
        const float phi = 2.0 * RT_PI * n1;
        vec3 t, b;
        RtBasis(N, t, b);
        const vec3 H = normalize(N * cosT + (t * cos(phi) + b * sin(phi)) * sinT);
        const vec3 sampled = reflect(V, H);
        if (dot(sampled, N) > 0.0) R = sampled;
    }

    const vec3 origin = P + N * (0.01 + 0.001 * distance(P, uCamPos));
    RtHit hit;
    if (!RtTrace(origin, R, 1e30, false, hit)) return;
    const RtSurface s = RtSurfaceAt(origin, R, hit);
    if (s.backface) return;

    const vec3 toViewer = -R;
    vec3 light = s.emissive;
    if (any(greaterThan(uSunColor, vec3(0.0))) && dot(s.normal, uToSun) > 0.0 && dot(s.geoNormal, uToSun) > 0.0 &&
        !RtOccluded(s.position + s.geoNormal * 1e-3, uToSun, 1e30))
        light += RtBrdf(s, toViewer, uToSun) * uSunColor;
    const vec3 diffuseAlbedo = s.albedo * (1.0 - s.metallic);
    if (uDdgi == 1) {
        const vec4 probes = DdgiIrradiance(s.position, s.normal, toViewer);
        light += diffuseAlbedo * probes.rgb * probes.a;
    }
    if (uReflLamps == 1)
        light += PickedLamp(s, toViewer);
    else
        light += diffuseAlbedo * RtSkyLod(s.normal, uIBL, kEnvLevels);
    const vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
    light += f0 * RtSkyLod(reflect(R, s.normal), uIBL, s.roughness * kEnvLevels);

    const float brightest = max(light.r, max(light.g, light.b));
    if (brightest > kBrightest) light *= kBrightest / brightest;
    const float confidence = 1.0 - smoothstep(0.6 * maxRough, maxRough, roughness);
    imageStore(uReflections, pixel, vec4(light, confidence));
}
