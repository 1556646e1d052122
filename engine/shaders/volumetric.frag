#version 450 core
// Volumetric fog at half resolution: height fog marched in 32 steps along each pixel's ray with
// the sky's (or the probe grid's) ambient light, sun shafts through the cascade shadow map and
// halos of the lamps in the pixel's light cluster. Output: (scattered light, transmittance).
#include "cookie.glsl"

struct FogLight {
    vec4 posRange;
    vec4 color;
    vec4 dir;
    vec4 params;
    vec4 axis;
};
layout(std430, binding = 0) readonly buffer Lights { FogLight lights[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) readonly buffer ClusterIndices { uint clusterIndices[]; };

layout(binding = 0) uniform sampler2D uDepth;
layout(binding = 5) uniform sampler2DShadow uSunShadow;
layout(binding = 11) uniform sampler3D uProbes;
layout(binding = 20) uniform sampler2DArray uCookies;

uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;
uniform int uStill;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform mat4 uCascadeMatrix[4];
uniform vec4 uCascadeSplits;
uniform vec3 uAmbient;
uniform float uDensity;
uniform float uBaseHeight;
uniform float uFalloff;
uniform float uAnisotropy;
uniform float uMaxDistance;
uniform float uLightScale;
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform float uProbeSpacing;
uniform vec3 uProbeDims;
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;

in vec2 vUV;
out vec4 oColor;

const float PI = 3.14159265;

float IGN(vec2 p) { return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y)); }

float HenyeyGreenstein(float c, float g) {
    return (1.0 - g * g) / (4.0 * PI * pow(max(1.0 + g * g - 2.0 * g * c, 1e-4), 1.5));
}

vec3 Unproject(vec2 uv, float d) {
    vec4 p = uInvViewProj * vec4(uv * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
    return p.xyz / p.w;
}

// The first coefficient (rgb) of a probe: tile 0 of the probe's row.
vec3 ProbeDc(ivec3 c) {
    return texelFetch(uProbes, ivec3(c.x, c.y, c.z), 0).rgb;
}

vec3 AmbientAt(vec3 p) {
    if (uHasProbes == 0 || uProbeSpacing <= 0.0) return uAmbient;
    ivec3 dims = ivec3(uProbeDims);
    vec3 top = uProbeOrigin + (vec3(dims) - 1.0) * uProbeSpacing;
    vec3 g = clamp((p - uProbeOrigin) / uProbeSpacing, vec3(0.0), vec3(dims) - 1.0);
    ivec3 i0 = ivec3(floor(g));
    ivec3 i1 = min(i0 + 1, dims - 1);
    vec3 f = g - vec3(i0);
    vec3 x00 = mix(ProbeDc(ivec3(i0.x, i0.y, i0.z)), ProbeDc(ivec3(i1.x, i0.y, i0.z)), f.x);
    vec3 x10 = mix(ProbeDc(ivec3(i0.x, i1.y, i0.z)), ProbeDc(ivec3(i1.x, i1.y, i0.z)), f.x);
    vec3 x01 = mix(ProbeDc(ivec3(i0.x, i0.y, i1.z)), ProbeDc(ivec3(i1.x, i0.y, i1.z)), f.x);
    vec3 x11 = mix(ProbeDc(ivec3(i0.x, i1.y, i1.z)), ProbeDc(ivec3(i1.x, i1.y, i1.z)), f.x);
    vec3 probe = mix(mix(x00, x10, f.y), mix(x01, x11, f.y), f.z) * 0.282095;
    vec3 outside = max(max(uProbeOrigin - p, p - top), vec3(0.0));
    float fade = clamp(length(outside) / uProbeSpacing, 0.0, 1.0);
    return mix(probe, uAmbient, fade);
}

float SunVisibility(vec3 p, float viewDepth) {
    int c = -1;
    for (int i = 0; i < 4; ++i)
        if (uCascadeSplits[i] > viewDepth) {
            c = i;
            break;
        }
    if (c < 0) return 1.0;
    vec4 q = uCascadeMatrix[c] * vec4(p, 1.0);
    vec3 s = q.xyz / q.w * 0.5 + 0.5;
    if (any(lessThan(s.xy, vec2(0.0))) || any(greaterThan(s.xy, vec2(1.0))) || s.z > 1.0) return 1.0;
    vec2 offset = vec2(float(c % 2) * 0.5, float(c / 2) * 0.5);
    return texture(uSunShadow, vec3(s.xy * 0.5 + offset, s.z - 0.0005));
}

vec3 LampLight(vec3 p, float viewDepth, float t) {
    vec3 sum = vec3(0.0);
    vec2 tile = clamp(vUV, vec2(0.0), vec2(0.9999)) * uClusterDims.xy;
    float k = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
    uint cluster = (uint(k) * uint(uClusterDims.y) + uint(tile.y)) * uint(uClusterDims.x) + uint(tile.x);
    uvec2 range = clusterRanges[cluster];
    uint n = min(range.y, 16u);
    for (uint j = 0u; j < n; ++j) {
        FogLight l = lights[clusterIndices[range.x + j]];
        vec3 toLamp = l.posRange.xyz - p;
        float d2 = max(dot(toLamp, toLamp), 0.04);
        float r = sqrt(d2) / max(l.posRange.w, 1e-4);
        if (r >= 1.0) continue;
        float att = (1.0 - r * r * r * r) / d2;
        vec3 L = toLamp * inversesqrt(d2);
        float facing = -dot(L, l.dir.xyz);
        int type = int(l.params.w + 0.5);
        if (type == 2) att *= max(0.0, facing);
        if (type == 1) {
            att *= smoothstep(l.params.x, l.params.y, facing);
            if (l.dir.w > 0.5)
                att *= LampCookie(uCookies, p, l.posRange.xyz, l.dir, l.axis.xyz, l.params.x, l.color.w, t * 0.004);
        }
        sum += l.color.rgb * att * uLightScale / (4.0 * PI);
    }
    return sum;
}

void main() {
    float d = texture(uDepth, vUV).r;
    vec3 end = Unproject(vUV, d);
    vec3 origin = uOrtho == 1 ? Unproject(vUV, 0.0) : uCameraPos;
    float depth0 = dot(origin - uCameraPos, uCameraForward);
    vec3 toEnd = end - origin;
    float len = d >= 1.0 ? uMaxDistance : min(length(toEnd), uMaxDistance);
    vec3 rd = length(toEnd) > 0.0 ? normalize(toEnd) : uCameraForward;
    float cosFwd = max(dot(rd, uCameraForward), 0.001);

    float phase = HenyeyGreenstein(dot(rd, -uSunDir), uAnisotropy);
    int k = uStill == 1 ? 0 : uFrame % 16;
    float jitter = IGN(gl_FragCoord.xy + float(k) * 5.588238);

    vec3 scatter = vec3(0.0);
    float transmittance = 1.0;
    float prevT = 0.0;
    for (int i = 0; i < 32; ++i) {
        float f = (float(i) + jitter) / 32.0;
        float t = len * f * f;
        float ds = t - prevT;
        prevT = t;
        vec3 p = origin + rd * t;
        float density = uDensity * exp(-max(p.y - uBaseHeight, 0.0) / max(uFalloff, 0.1));
        if (density < 1e-6) continue;
        float viewDepth = depth0 + t * cosFwd;
        vec3 light = AmbientAt(p);
        if (uHasSun == 1) light += uSunColor * phase * SunVisibility(p, viewDepth);
        if (uLightScale > 0.0) light += LampLight(p, viewDepth, t);
        float T = exp(-density * ds);
        scatter += transmittance * light * (1.0 - T);
        transmittance *= T;
        if (transmittance < 0.01) break;
    }
    oColor = vec4(scatter, transmittance);
}
