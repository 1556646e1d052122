#version 450 core
// Sort keys of the blended emitters' particles: (rank << 20) | far, so that one ascending sort
// keeps each emitter's particles together in the emitters' back-to-front order, farthest first
// and dead ones last.
layout(local_size_x = 64) in;
#include "particle_common.glsl"

layout(std430, binding = 11) readonly buffer SortJobs { uvec4 jobs[]; };   // first, capacity, offset, rank
layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) buffer Order { uvec2 order[]; };              // key, slot

uniform vec3 uCameraPos;

void main() {
    uvec4 job = jobs[gl_WorkGroupID.y];
    uint local = gl_GlobalInvocationID.x;
    if (local >= job.y) return;
    uint slot = job.x + local;
    Particle p = particles[slot];
    uint far = 0xFFFFFu;
    if (p.posAge.w < p.velLife.w)
        far = 0xFFFFEu - uint(clamp(distance(p.posAge.xyz, uCameraPos) / 2048.0, 0.0, 1.0) * 1048574.0);
    order[job.z + local] = uvec2((job.w << 20) | far, slot);
}
