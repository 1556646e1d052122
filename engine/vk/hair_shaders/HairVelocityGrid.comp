#version 450
// The velocity grid of one hair after a sub-step, one invocation a guide vertex: each moved
// vertex goes into its cell of 16³ over the box of the guides' vertices, its velocity summed
// there (fixed point, so that the sums don't depend on the order of the adds) and counted; the
// next sub-step's prediction pulls each velocity toward its cell's mean. The CPU solver's grid is the
// same. (The solver program empties this parity's half before.)
layout(local_size_x = 256) in;

struct VertexTerms {
    vec4 rest_w, dir_len, factors, bend;
};
struct State {
    vec4 x, v, p;
};

layout(std430, binding = 0) readonly buffer Terms { VertexTerms terms[]; };
layout(std430, binding = 1) readonly buffer States { State s[]; };
layout(std430, binding = 6) buffer Grid {
    uvec4 extent[4];
    ivec4 cells[];
};
layout(push_constant) uniform Push {
    uint guide_count, packed, first_step, step_count;
    uint flags;
    uint strands, joints;
    uint grid_scale;   // fixed-point units of the grid's sums a m/s
} pc;

const uint kCells = 4096u;
const int kSize = 16;

float Unordered(uint u) {
    return uintBitsToFloat((u & 0x80000000u) != 0u ? u & 0x7fffffffu : ~u);
}

uint At(float c) { return uint(int(min(c, float(kSize) - 0.5))); }

void main() {
    uint k = gl_GlobalInvocationID.x;
    uint parity = (pc.flags >> 1) & 1u;
    if (k >= pc.packed || terms[k].rest_w.w <= 0.0) return;
    vec3 lo = vec3(Unordered(extent[2u * parity].x), Unordered(extent[2u * parity].y), Unordered(extent[2u * parity].z));
    vec3 hi = vec3(Unordered(extent[2u * parity + 1u].x), Unordered(extent[2u * parity + 1u].y),
                   Unordered(extent[2u * parity + 1u].z));
    vec3 scale = float(kSize) / max(hi - lo, vec3(1e-4));
    vec3 f = (s[k].x.xyz - lo) * scale;
    uint cell = (At(f.z) * uint(kSize) + At(f.y)) * uint(kSize) + At(f.x);
    cells[2u * kCells + k] = ivec4(int(cell), 0, 0, 0);
    int most = int(2147483647u / max(pc.packed, 1u));
    ivec3 q = clamp(ivec3(round(s[k].v.xyz * float(pc.grid_scale))), ivec3(-most), ivec3(most));
    uint at = parity * kCells + cell;
    atomicAdd(cells[at].x, q.x);
    atomicAdd(cells[at].y, q.y);
    atomicAdd(cells[at].z, q.z);
    atomicAdd(cells[at].w, 1);
}
