// The light at a particle's or ribbon's corner (the lit modes): the sky's first coefficient (or
// the probe grid's at the clamped grid position), the sun without shadow and at most the first
// 32 lamps of the corner's light cluster, each as if it fell on a face turned towards it.
struct Lamp {
    vec4 posRange;
    vec4 color;
    vec4 dir;
    vec4 params;
    vec4 axis;
};
layout(std430, binding = 0) readonly buffer Lamps { Lamp uLamps[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 uClusterRange[]; };
layout(std430, binding = 2) readonly buffer ClusterIndices { uint uClusterIndex[]; };
layout(std140, binding = 0) uniform WholeLamps { Lamp uWholeLamps[128]; };
#include "probes.glsl"

uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform int uAllLamps;

vec3 LampAtCorner(Lamp lamp, vec3 world) {
    vec3 toLamp = lamp.posRange.xyz - world;
    float d2 = max(dot(toLamp, toLamp), 1.0);
    float r = sqrt(d2) / max(lamp.posRange.w, 1e-4);
    if (r >= 1.0) return vec3(0.0);
    float r2 = r * r;
    float att = (1.0 - r2 * r2) / d2 * 0.25 / 3.14159265;
    vec3 L = normalize(toLamp + vec3(1e-6));
    int type = int(lamp.params.w + 0.5);
    if (type == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    if (type == 2) att *= max(0.0, -dot(L, lamp.dir.xyz));
    return lamp.color.rgb * att;
}

vec3 CornerLight(vec3 world, vec4 clip, float viewDepth, vec2 screenSize) {
    vec3 light = uSH[0] * 0.282095 * uIBL;
    if (uHasProbes == 1) {
        ivec3 dims = ivec3(uProbeDims + 0.5);
        ivec3 g = clamp(ivec3(floor((world - uProbeOrigin) / max(uProbeSpacing, 1e-4) + 0.5)), ivec3(0), dims - 1);
        light = texelFetch(uProbeGrid, g, 0).rgb * 0.282095;
    }
    if (uHasSun == 1) light += uSunColor * 0.25 / 3.14159265;
    if (uAllLamps > 0) {
        for (int i = 0; i < min(uAllLamps, 32); ++i) light += LampAtCorner(uWholeLamps[i], world);
    } else if (uClusterDims.x > 0.0) {
        vec2 ndc = clip.xy / max(abs(clip.w), 1e-6) * sign(clip.w);
        vec2 tileUV = clamp(ndc * 0.5 + 0.5, vec2(0.0), vec2(0.9999)) * uClusterDims.xy;
        float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
        int cluster = (int(slice) * int(uClusterDims.y) + int(tileUV.y)) * int(uClusterDims.x) + int(tileUV.x);
        uvec2 range = uClusterRange[cluster];
        for (uint k = 0u; k < min(range.y, 32u); ++k) light += LampAtCorner(uLamps[uClusterIndex[range.x + k]], world);
    }
    return light;
}
