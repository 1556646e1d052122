#version 450 core
// One bitonic sort step for blended particles.
// A stand-in body until its pass is written; the stage's interface is kept.
layout(local_size_x = 64) in;
uniform int uCount;
layout(std430, binding = 12) buffer Values { float values[]; };

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (int(i) < uCount) values[i] = values[i] * 1.0;
}
