#version 460
// Virtual-geometry cluster culling: one workgroup row per job, one invocation per cluster. The
// clusters a job's set draws are appended to its reserved commands with one atomic add each.
// Phase 1 keeps the camera's clusters last frame's pyramid shows; phase 2 appends the camera's
// rest that this frame's pyramid shows, after the first group of commands and counts.
layout(local_size_x = 64) in;
#include "vk_vg_pick.glsl"

layout(std430, binding = 0) readonly buffer Clusters { VgClusterData clusters[]; };
layout(std430, binding = 1) readonly buffer Jobs { uvec4 jobs[]; };
layout(std430, binding = 2) readonly buffer Objects { mat4 objects[]; };
layout(std430, binding = 3) buffer Commands { uint commands[]; };
layout(std430, binding = 4) buffer Counts { uint counts[]; };
layout(std430, binding = 6) buffer Stats { uint stats[4]; };   // camera clusters, triangles, hidden
layout(binding = 7) uniform sampler2D uLastPyramid;
layout(binding = 8) uniform sampler2D uThisPyramid;

layout(push_constant) uniform Cull {
    uint jobOffset;
    uint phase;          // 0 no occlusion, 1 against last frame's pyramid, 2 the rest against this one's
    uint commandsBase;   // phase 2: the second group's first command
    uint jobsBase;       // phase 2: the second group's first count slot
} pc;

void main() {
    const uint job = pc.jobOffset + gl_WorkGroupID.y;
    const uvec4 a = jobs[job * 2u], b = jobs[job * 2u + 1u];
    const uint local = gl_GlobalInvocationID.x;
    if (local >= a.y) return;
    const uint set = b.w;
    if (pc.phase == 2u && set != 0u) return;
    uint first = b.x, slot = b.y;
    if (pc.phase == 2u) {
        first += pc.commandsBase;
        slot += pc.jobsBase;
    }
    const bool meshShaders = params.misc.z > 0.5;
    if (meshShaders && local == 0u) {
        counts[slot * 3u + 1u] = 1u;
        counts[slot * 3u + 2u] = 1u;
    }
    const VgClusterData c = clusters[a.x + local];
    const mat4 M = objects[a.z];
    bool draw = VgPick(c, M, set, b.z & 1u);
    if (draw && set == 0u && pc.phase != 0u) {
        const vec3 centre = (M * vec4(c.bounds.xyz, 1.0)).xyz;
        const float radius = c.bounds.w * VgMaxScale(M);
        const bool before = params.hzb.w < 0.5 || VgUnoccluded(uLastPyramid, params.prevViewProj, centre, radius);
        if (pc.phase == 1u) {
            draw = before;
        } else {
            const bool now = VgUnoccluded(uThisPyramid, params.curViewProj, centre, radius);
            if (!before && !now) atomicAdd(stats[2], 1u);
            draw = !before && now;
        }
    }
    if (!draw) return;
    if (set == 0u) {
        atomicAdd(stats[0], 1u);
        atomicAdd(stats[1], c.info.y / 3u);
    }
    if (meshShaders) {
        commands[first + atomicAdd(counts[slot * 3u], 1u)] = a.x + local;
    } else {
        const uint at = (first + atomicAdd(counts[slot], 1u)) * 5u;
        commands[at] = c.info.y;
        commands[at + 1u] = 1u;
        commands[at + 2u] = c.info.x;
        commands[at + 3u] = a.w;
        commands[at + 4u] = 0u;
    }
}
