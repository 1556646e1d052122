#version 450
// The bare bitonic sort: the engine's modes, blocks and group size, nothing else.
layout(local_size_x = 512) in;
layout(std430, binding = 0) buffer Order { uvec2 order[]; };
layout(push_constant) uniform Push { int mode; uint k; uint j; uint groupBase; } pc;
shared uvec2 block[1024];

void Exchange(uint t, uint base, uint k, uint j) {
    uint i = ((t & ~(j - 1u)) << 1) | (t & (j - 1u)), l = i + j;
    uvec2 a = block[i], b = block[l];
    if ((a.x > b.x) == (((base + i) & k) == 0u)) {
        block[i] = b;
        block[l] = a;
    }
}

void main() {
    uint t = gl_LocalInvocationID.x, group = pc.groupBase + gl_WorkGroupID.x, base = group * 1024u;
    if (pc.mode == 1) {
        uint g = group * 512u + t;
        uint i = ((g & ~(pc.j - 1u)) << 1) | (g & (pc.j - 1u)), l = i + pc.j;
        uvec2 a = order[i], b = order[l];
        if ((a.x > b.x) == ((i & pc.k) == 0u)) {
            order[i] = b;
            order[l] = a;
        }
        return;
    }
    block[t] = order[base + t];
    block[t + 512u] = order[base + t + 512u];
    barrier();
    if (pc.mode == 0) {
        for (uint k = 2u; k <= 1024u; k <<= 1)
            for (uint j = k >> 1; j > 0u; j >>= 1) {
                Exchange(t, base, k, j);
                barrier();
            }
    } else {
        for (uint j = 512u; j > 0u; j >>= 1) {
            Exchange(t, base, pc.k, j);
            barrier();
        }
    }
    order[base + t] = block[t];
    order[base + t + 512u] = block[t + 512u];
}
