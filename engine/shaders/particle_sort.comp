#version 450 core
// An ascending bitonic sort of the (key, slot) pairs, n a power of two of at least 1,024. Mode 0
// sorts each block of 1,024 in shared memory (every stage up to 1,024); mode 1 is one global
// compare-exchange step (uK, uJ) for uJ >= 1,024; mode 2 finishes stage uK inside each block for
// j = 512 down to 1. Each work group holds one block, two entries an invocation.
layout(local_size_x = 512) in;

layout(std430, binding = 15) buffer Order { uvec2 order[]; };

uniform int uMode;
uniform uint uK;
uniform uint uJ;
uniform uint uGroupBase;   // the first block of this dispatch (dispatches hold at most 65,535)

shared uvec2 block[1024];

// The pair of invocation t in a step of distance j (a power of two): t with a zero inserted at
// j's bit. Masks in place of a division and a remainder, which software rasterizers do lane by lane.
uint PairStart(uint t, uint j) { return ((t & ~(j - 1u)) << 1) | (t & (j - 1u)); }

void CompareInBlock(uint t, uint base, uint k, uint j) {
    uint i = PairStart(t, j);
    uint l = i + j;
    bool ascending = ((base + i) & k) == 0u;
    uvec2 a = block[i], b = block[l];
    if ((a.x > b.x) == ascending) {
        block[i] = b;
        block[l] = a;
    }
}

void main() {
    uint t = gl_LocalInvocationID.x;
    uint group = uGroupBase + gl_WorkGroupID.x;
    uint base = group * 1024u;
    if (uMode == 1) {
        uint g = group * 512u + t;
        uint i = PairStart(g, uJ);
        uint l = i + uJ;
        bool ascending = (i & uK) == 0u;
        uvec2 a = order[i], b = order[l];
        if ((a.x > b.x) == ascending) {
            order[i] = b;
            order[l] = a;
        }
        return;
    }
    block[t] = order[base + t];
    block[t + 512u] = order[base + t + 512u];
    barrier();
    if (uMode == 0) {
        for (uint k = 2u; k <= 1024u; k <<= 1) {
            for (uint j = k >> 1; j > 0u; j >>= 1) {
                CompareInBlock(t, base, k, j);
                barrier();
            }
        }
    } else {
        for (uint j = 512u; j > 0u; j >>= 1) {
            CompareInBlock(t, base, uK, j);
            barrier();
        }
    }
    order[base + t] = block[t];
    order[base + t + 512u] = block[t + 512u];
}
