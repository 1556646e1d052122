#version 450 core
// Clustered lamp lists: one thread per cluster of the 16 x 9 x 24 grid (depth slices spaced
// logarithmically from uNear to uFar) lists, in light order and at most uMax, the lamps whose
// view-space bounding sphere touches the cluster's view-space box.
layout(local_size_x = 64) in;

layout(std430, binding = 1) writeonly buffer ClusterRanges { uvec2 clusterRanges[]; };
layout(std430, binding = 2) writeonly buffer ClusterIndices { uint clusterIndices[]; };
layout(std430, binding = 10) readonly buffer LightSpheres { vec4 lightSpheres[]; };

uniform int uLightCount;
uniform ivec3 uDims;
uniform float uNear;
uniform float uFar;
uniform vec2 uTan;
uniform vec2 uOrthoHalf;
uniform int uMax;

void main() {
    uint c = gl_GlobalInvocationID.x;
    uint total = uint(uDims.x * uDims.y * uDims.z);
    if (c >= total) return;
    int x = int(c % uint(uDims.x));
    int y = int((c / uint(uDims.x)) % uint(uDims.y));
    int k = int(c / uint(uDims.x * uDims.y));

    float ratio = uFar / uNear;
    float zn = uNear * pow(ratio, float(k) / float(uDims.z));
    float zf = uNear * pow(ratio, float(k + 1) / float(uDims.z));
    vec2 a0 = vec2(-1.0) + 2.0 * vec2(x, y) / vec2(uDims.xy);
    vec2 a1 = vec2(-1.0) + 2.0 * vec2(x + 1, y + 1) / vec2(uDims.xy);
    vec2 en = zn * uTan + uOrthoHalf;
    vec2 ef = zf * uTan + uOrthoHalf;
    vec2 lo = min(min(a0 * en, a1 * en), min(a0 * ef, a1 * ef));
    vec2 hi = max(max(a0 * en, a1 * en), max(a0 * ef, a1 * ef));
    vec3 boxMin = vec3(lo, -zf);
    vec3 boxMax = vec3(hi, -zn);

    uint first = c * uint(uMax);
    uint count = 0u;
    for (int i = 0; i < uLightCount; ++i) {
        vec4 s = lightSpheres[i];
        vec3 d = clamp(s.xyz, boxMin, boxMax) - s.xyz;
        if (dot(d, d) <= s.w * s.w) {
            clusterIndices[first + count] = uint(i);
            count += 1u;
            if (count >= uint(uMax)) break;
        }
    }
    clusterRanges[c] = uvec2(first, count);
}
