#version 450 core
// Virtual-geometry cluster culling: one workgroup row per job, one invocation per cluster of the
// job. Each cluster picks itself when its parent's projected error is above the threshold and its
// own is not (the cut through the hierarchy at about one pixel), is dropped outside its set's
// frustum (camera and cascades) or facing away (camera), and writes its indirect draw command.
layout(local_size_x = 64) in;

struct Cluster {
    vec4 bounds;     // culling sphere, mesh space
    vec4 coneApex;   // w 1: the cluster has a cone
    vec4 coneAxis;   // w cutoff
    vec4 selfSphere;
    vec4 parentSphere;
    uvec4 info;      // first index, index count, own error bits, parent error bits
};

layout(std430, binding = 5) readonly buffer Models { mat4 models[]; };
layout(std430, binding = 6) readonly buffer Clusters { Cluster clusters[]; };
layout(std430, binding = 7) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 8) writeonly buffer Commands { uint commands[]; };
layout(std430, binding = 10) buffer Counter { uint counter[2]; };   // camera clusters, triangles
layout(std430, binding = 11) buffer RunCounts { uint runCounts[]; };

uniform vec4 uPlanes[30];
uniform vec3 uCamera;
uniform vec3 uViewDir;
uniform float uProjScale;
uniform int uOrtho;
uniform float uNear;
uniform float uThreshold;
uniform int uCompact;
uniform int uCount;
uniform uint uJobOffset;
uniform uint uCommandLimit;   // commands the buffer holds; a slot at or past it is not written

const float kNoParent = 1e29;

float ProjectedError(float error, vec3 centre, float radius) {
    if (error >= kNoParent) return 1e30;
    if (uOrtho != 0) return error * uProjScale;
    return error / max(length(centre - uCamera) - radius, uNear) * uProjScale;
}

void main() {
    const uint job = uJobOffset + gl_WorkGroupID.y;
    const uvec4 a = jobs[job * 2u], b = jobs[job * 2u + 1u];
    const uint local = gl_GlobalInvocationID.x;
    if (local >= a.y) return;
    const Cluster c = clusters[a.x + local];
    const mat4 M = models[a.z];
    const uint set = b.w % 6u;

    const float scale = max(length(M[0].xyz), max(length(M[1].xyz), length(M[2].xyz)));
    const float ownError = uintBitsToFloat(c.info.z), parentError = uintBitsToFloat(c.info.w);
    const vec3 selfCentre = (M * vec4(c.selfSphere.xyz, 1.0)).xyz;
    const vec3 parentCentre = (M * vec4(c.parentSphere.xyz, 1.0)).xyz;
    const float parentProjected = parentError >= kNoParent
        ? 1e30 : ProjectedError(parentError * scale, parentCentre, c.parentSphere.w * scale);
    const float ownProjected = ProjectedError(ownError * scale, selfCentre, c.selfSphere.w * scale);
    bool drawn = parentProjected > uThreshold && ownProjected <= uThreshold;

    if (drawn && set <= 4u) {
        const vec3 centre = (M * vec4(c.bounds.xyz, 1.0)).xyz;
        const float radius = c.bounds.w * scale;
        for (uint p = 0u; p < 6u; ++p) {
            const vec4 plane = uPlanes[set * 6u + p];
            if (dot(plane.xyz, centre) + plane.w < -radius) {
                drawn = false;
                break;
            }
        }
    }
    if (drawn && set == 0u && (b.z & 1u) != 0u && c.coneApex.w > 0.5) {
        const vec3 apex = (M * vec4(c.coneApex.xyz, 1.0)).xyz;
        const vec3 axis = normalize(mat3(M) * c.coneAxis.xyz);
        const vec3 view = uOrtho != 0 ? uViewDir : normalize(apex - uCamera);
        if (dot(view, axis) >= c.coneAxis.w) drawn = false;
    }
    if (drawn && set == 0u && uCount != 0) {
        atomicAdd(counter[0], 1u);
        atomicAdd(counter[1], c.info.y / 3u);
    }

    uint slot;
    if (uCompact != 0) {
        if (!drawn) return;
        slot = b.x + atomicAdd(runCounts[b.w], 1u);
    } else {
        slot = b.x + local;
    }
    if (slot >= uCommandLimit) return;
    const uint at = slot * 5u;
    commands[at] = drawn ? c.info.y : 0u;
    commands[at + 1u] = 1u;
    commands[at + 2u] = c.info.x;
    commands[at + 3u] = a.w;
    commands[at + 4u] = b.y;
}
