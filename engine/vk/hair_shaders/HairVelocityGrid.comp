#version 450
// The velocity grid of one hair after a sub-step, one invocation a guide strand: each moved
// vertex goes into its cell of 16³ over the box of the guides' vertices, its velocity summed
// there (fixed point, so that the sums don't depend on the order of the adds) and counted; the
// next sub-step's prediction pulls each velocity toward its cell's mean. The CPU solver's grid is the
// same. (The solver program empties this parity's half before.)
layout(local_size_x = 64) in;

struct VertexTerms {
    vec4 rest_w, dir_len, factors, bend;
};
struct State {
    vec4 x, v, p, was;
};

layout(std430, binding = 0) readonly buffer Terms { VertexTerms terms[]; };
layout(std430, binding = 1) readonly buffer States { State s[]; };
layout(std430, binding = 2) readonly buffer Guides { uvec4 guides[]; };   // packed first, packed end, strand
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

void Add(uint at, ivec4 run) {
    atomicAdd(cells[at].x, run.x);
    atomicAdd(cells[at].y, run.y);
    atomicAdd(cells[at].z, run.z);
    atomicAdd(cells[at].w, run.w);
}

// One invocation a guide: its vertices along the strand mostly share a cell, so a run of them
// is summed here and added to its cell once.
void main() {
    uint g = gl_GlobalInvocationID.x;
    if (g >= pc.guide_count) return;
    uint parity = (pc.flags >> 1) & 1u;
    uvec4 l = extent[2u * parity], u = extent[2u * parity + 1u];
    vec3 lo = vec3(Unordered(l.x), Unordered(l.y), Unordered(l.z));
    vec3 hi = vec3(Unordered(u.x), Unordered(u.y), Unordered(u.z));
    vec3 scale = float(kSize) / max(hi - lo, vec3(1e-4));
    int most = int(2147483647u / max(pc.packed, 1u));
    uint run_cell = kCells;
    ivec4 run = ivec4(0);
    for (uint k = guides[g].x; k < guides[g].y; ++k) {
        if (terms[k].rest_w.w <= 0.0) continue;
        vec3 f = (s[k].x.xyz - lo) * scale;
        uint cell = (At(f.z) * uint(kSize) + At(f.y)) * uint(kSize) + At(f.x);
        cells[2u * kCells + k] = ivec4(int(cell), 0, 0, 0);
        ivec3 q = clamp(ivec3(round(s[k].v.xyz * float(pc.grid_scale))), ivec3(-most), ivec3(most));
        if (cell != run_cell) {
            if (run_cell < kCells) Add(parity * kCells + run_cell, run);
            run_cell = cell;
            run = ivec4(0);
        }
        run += ivec4(q, 1);
    }
    if (run_cell < kCells) Add(parity * kCells + run_cell, run);
}
