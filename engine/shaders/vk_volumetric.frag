#version 460
// Volumetric fog (Vulkan), at half the render size: height fog marched in 32 squared steps along
// each pixel's ray, lit by the sky's average (or, inside the baked probe grid, the grid's first
// coefficient), the sun through its cascades with a Henyey-Greenstein phase, and up to 64 lamps
// (spots' cookies with KX_COOKIES). Each step adds its exact in-scatter (1 - exp(-density x ds));
// the march stops once less than 1 % of the light behind gets through.
// Input: depth (drawn with the jittered matrix); set 1 gives the camera, sun, cascades, lamps and
// probes. Output: (in-scattered light, transmittance). In a two-view frame each eye is marched on
// its own layer of the depth from its own camera (the push's eye).
#define VK_SET 1
#define KX_OWN_PUSH 1
#include "vk_common.glsl"
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Fog {
    vec4 ambient;   // rgb the sky's average radiance x IBL strength; w density at the base height
    vec4 shape;     // base height, falloff height, anisotropy, maximum distance
    vec4 extra;     // lamp strength, frame number mod 1024, the eye (1: the right eye of a two-view frame)
} pc;

const float PI = 3.14159265358979;
const int kSteps = 32;
const uint kMaxLamps = 64u;

float InterleavedGradient(vec2 p) { return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y)); }

float HenyeyGreenstein(float c, float g) {
    return (1.0 - g * g) / (4.0 * PI * pow(max(1.0 + g * g - 2.0 * g * c, 1e-4), 1.5));
}

bool RightEye() { return pc.extra.z > 0.5; }

// The marched eye's position, and the inverse of the jittered matrix its depth was drawn with.
vec3 EyePosition() { return RightEye() ? frame.cameraPosR.xyz : frame.cameraPos.xyz; }

vec3 WorldAt(vec2 uv, float depth) {
    const vec4 p = (RightEye() ? frame.invViewProjJR : frame.invViewProjJ) * vec4(uv * 2.0 - 1.0, depth, 1.0);
    return p.xyz / p.w;
}

// The first coefficient of probe c: tile 0 of its row in the probe image.
vec3 ProbeL0(ivec3 c) { return texelFetch(uProbes, c, 0).rgb; }

// The sky's average, or inside the probe grid the grid's L0 term blended between its eight
// nearest probes, fading back to the sky's over one spacing outside the grid.
vec3 AmbientAt(vec3 p) {
    const float spacing = frame.probeOrigin.w;
    if (frame.probeDims.w < 0.5 || spacing <= 0.0) return pc.ambient.rgb;
    const ivec3 dims = ivec3(frame.probeDims.xyz + 0.5);
    const vec3 origin = frame.probeOrigin.xyz;
    const vec3 top = origin + (vec3(dims) - 1.0) * spacing;
    const vec3 g = clamp((p - origin) / spacing, vec3(0.0), vec3(dims) - 1.0);
    const ivec3 i0 = ivec3(floor(g));
    const ivec3 i1 = min(i0 + 1, dims - 1);
    const vec3 f = g - vec3(i0);
    const vec3 x00 = mix(ProbeL0(ivec3(i0.x, i0.y, i0.z)), ProbeL0(ivec3(i1.x, i0.y, i0.z)), f.x);
    const vec3 x10 = mix(ProbeL0(ivec3(i0.x, i1.y, i0.z)), ProbeL0(ivec3(i1.x, i1.y, i0.z)), f.x);
    const vec3 x01 = mix(ProbeL0(ivec3(i0.x, i0.y, i1.z)), ProbeL0(ivec3(i1.x, i0.y, i1.z)), f.x);
    const vec3 x11 = mix(ProbeL0(ivec3(i0.x, i1.y, i1.z)), ProbeL0(ivec3(i1.x, i1.y, i1.z)), f.x);
    const vec3 probe = mix(mix(x00, x10, f.y), mix(x01, x11, f.y), f.z) * 0.282095;
    const vec3 outside = max(max(origin - p, p - top), vec3(0.0));
    return mix(probe, pc.ambient.rgb, clamp(length(outside) / spacing, 0.0, 1.0));
}

// How much of the sun reaches p (view depth `depth`) through the cascade that holds it.
float SunVisibility(vec3 p, float depth) {
    if (frame.sunColor.w < 0.5) return 1.0;
    const vec4 far = frame.cascadeFar;
    if (depth > far.w) return 1.0;
    const int c = depth <= far.x ? 0 : depth <= far.y ? 1 : depth <= far.z ? 2 : 3;
    const vec4 clip = frame.cascades[c] * vec4(p, 1.0);
    const vec3 n = clip.xyz / clip.w;
    const vec3 q = vec3(n.x * 0.5 + 0.5, 0.5 - n.y * 0.5, n.z * 0.5 + 0.5);
    if (any(lessThan(q.xy, vec2(0.0))) || any(greaterThan(q.xy, vec2(1.0))) || q.z > 1.0) return 1.0;
    return texture(uShadow, vec4(q.xy, float(c), q.z - 0.0005));
}

// The lamps' light scattered at p: attenuation (1 - r^4) / d^2 inside each lamp's range, a spot's
// cone (and cookie), spread evenly over the sphere.
vec3 LampLight(vec3 p, float t) {
    vec3 sum = vec3(0.0);
    const uint count = min(uint(frame.params2.x + 0.5), kMaxLamps);
    for (uint i = 0u; i < count; ++i) {
        const Light lamp = lights[i];
        const vec3 toLamp = lamp.posRange.xyz - p;
        const float d2 = max(dot(toLamp, toLamp), 0.04);
        const float r = sqrt(d2) / max(lamp.posRange.w, 1e-4);
        if (r >= 1.0) continue;
        float att = (1.0 - r * r * r * r) / d2;
        const vec3 L = toLamp * inversesqrt(d2);
        const float facing = -dot(L, lamp.dir.xyz);
        const int type = int(lamp.params.w + 0.5);
        if (type == 2) att *= max(0.0, facing);
        if (type == 1) {
            att *= smoothstep(lamp.params.x, lamp.params.y, facing);
#if defined(KX_COOKIES) && !defined(KX_FIXED_TEXTURES)
            // dir.w holds the cookie's texture slot + 1; the footprint grows with the distance.
            if (lamp.dir.w > 0.5 && att > 0.0) {
                const int slot = int(lamp.dir.w) - 1;
                const vec3 c = CookieCoords(p, lamp.posRange.xyz, lamp.dir.xyz, lamp.axis.xyz, lamp.params.x,
                                            t * 0.004, float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x));
                att *= CookieLight(textureLod(uTextures[TEXTURE_SLOT(slot)], c.xy, c.z).rgb, lamp.color.w);
            }
#endif
        }
        sum += lamp.color.rgb * att;
    }
    return sum * pc.extra.x / (4.0 * PI);
}

void main() {
    const float d = texture(uIn0, vUV).r;
    const bool ortho = frame.cameraPos.w > 0.5;
    const vec3 forward = normalize(frame.cameraForward.xyz);
    const vec3 end = WorldAt(vUV, d);
    const vec3 origin = ortho ? WorldAt(vUV, 0.0) : EyePosition();
    const float depth0 = dot(origin - EyePosition(), forward);
    const vec3 toEnd = end - origin;
    const float maxDistance = pc.shape.w;
    const float len = d >= 1.0 ? maxDistance : min(length(toEnd), maxDistance);
    const vec3 rd = length(toEnd) > 0.0 ? normalize(toEnd) : forward;
    const float cosForward = max(dot(rd, forward), 0.001);

    const bool sun = frame.sunDir.w > 0.5;
    const float phase = HenyeyGreenstein(dot(rd, -frame.sunDir.xyz), pc.shape.z);
    const int shift = int(pc.extra.y + 0.5) % 16;
    const float jitter = InterleavedGradient(gl_FragCoord.xy + float(shift) * 5.588238);
    const float falloff = max(pc.shape.y, 0.1);
    const bool lamps = pc.extra.x > 0.0 && frame.params2.x > 0.5;

    vec3 scatter = vec3(0.0);
    float transmittance = 1.0;
    float previous = 0.0;
    for (int i = 0; i < kSteps; ++i) {
        const float f = (float(i) + jitter) / float(kSteps);
        const float t = len * f * f;
        const float ds = t - previous;
        previous = t;
        const vec3 p = origin + rd * t;
        const float density = pc.ambient.w * exp(-max(p.y - pc.shape.x, 0.0) / falloff);
        if (density < 1e-6) continue;
        vec3 light = AmbientAt(p);
        if (sun) light += frame.sunColor.rgb * phase * SunVisibility(p, depth0 + t * cosForward);
        if (lamps) light += LampLight(p, t);
        const float T = exp(-density * ds);
        scatter += transmittance * light * (1.0 - T);
        transmittance *= T;
        if (transmittance < 0.01) break;
    }
    oColor = vec4(scatter, transmittance);
}
