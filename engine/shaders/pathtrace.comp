#version 450
// The reference path tracer: one path a pixel a frame through the ray-tracing scene, added into
// an accumulation image (rgb the sum, a the sample count); the output is the mean.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
#ifdef VULKAN
layout(binding = 16, rgba32f) uniform image2D uAccum;
layout(binding = 17, rgba16f) writeonly uniform image2D uOut;
#else
layout(binding = 0, rgba32f) uniform image2D uAccum;
layout(binding = 1, rgba16f) writeonly uniform image2D uOut;
#endif

void main() {
    ivec2 px = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(px, ivec2(uSize)))) return;
    gRtSeed = Pcg(uint(px.x) + uint(px.y) * 9781u + uFrame * 6271u);
    vec2 ndc = (vec2(px) + vec2(Rand(), Rand())) / uSize * 2.0 - 1.0;
#ifdef VULKAN
    ndc.y = -ndc.y;
#endif
    vec4 far = uInvViewProj * vec4(ndc, 1.0, 1.0);
    vec3 origin = uCamPos;
    vec3 dir = normalize(far.xyz / far.w - origin);

    vec3 radiance = vec3(0.0), throughput = vec3(1.0);
    int maxBounces = uMaxBounces;
    for (int bounce = 0; bounce <= maxBounces; ++bounce) {
        gRtEyeRay = bounce == 0;
        RtHit hit;
        if (!RtTrace(origin, dir, 1e30, false, hit)) {
            radiance += throughput * RtSky(dir, bounce == 0 ? uSkyIntensity : uIBL);
            break;
        }
        gRtEyeRay = false;
        RtSurface s = RtSurfaceAt(origin, dir, hit);
        vec3 V = -dir;
        radiance += throughput * s.emissive;
        radiance += throughput * RtDirectLight(s, V, uLightCount);
        if (bounce == maxBounces) break;
        vec3 n = s.normal;
        float nv = max(dot(n, V), 1e-4);
        vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
        vec3 Fv = RtSchlick(f0, nv);
        float odds = clamp(dot(Fv, vec3(0.333)) + s.metallic * 0.5, 0.1, 0.9);
        vec3 t, b;
        RtBasis(n, t, b);
        vec3 L;
        if (Rand() < odds) {
            float a = s.roughness * s.roughness;
            float u1 = Rand(), u2 = Rand();
            float cosT = sqrt((1.0 - u1) / (1.0 + (a * a - 1.0) * u1));
            float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
            float phi = 2.0 * RT_PI * u2;
            vec3 H = normalize(t * cos(phi) * sinT + b * sin(phi) * sinT + n * cosT);
            L = reflect(-V, H);
            float nl = dot(n, L);
            if (nl <= 0.0) break;
            float nh = max(dot(n, H), 1e-4), vh = max(dot(V, H), 1e-4);
            throughput *= RtSchlick(f0, vh) * RtSmith(nv, nl, a) * vh / (nh * nv) / odds;
        } else {
            float u1 = Rand(), u2 = Rand();
            float r = sqrt(u1), phi = 2.0 * RT_PI * u2;
            L = normalize(t * (r * cos(phi)) + b * (r * sin(phi)) + n * sqrt(max(0.0, 1.0 - u1)));
            throughput *= (1.0 - Fv) * (1.0 - s.metallic) * s.albedo / (1.0 - odds);
        }
        if (dot(L, s.geoNormal) <= 0.0) break;
        if (bounce >= 2) {
            float keep = clamp(max(throughput.r, max(throughput.g, throughput.b)), 0.05, 0.95);
            if (Rand() > keep) break;
            throughput /= keep;
        }
        origin = s.position + s.geoNormal * 1e-3;
        dir = L;
    }
    float lum = dot(radiance, vec3(0.2126, 0.7152, 0.0722));
    if (any(isnan(radiance))) radiance = vec3(0.0);
    else if (lum > 64.0) radiance *= 64.0 / lum;

    vec4 acc = uReset != 0 ? vec4(0.0) : imageLoad(uAccum, px);
    if (acc.a > uHistoryCap) acc *= uHistoryCap / acc.a;
    acc += vec4(radiance, 1.0);
    imageStore(uAccum, px, acc);
    imageStore(uOut, px, vec4(acc.rgb / acc.a, 1.0));
}
