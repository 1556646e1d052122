#version 460
// Marks the virtual shadow map pages that are needed.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vsm.glsl"
layout(local_size_x = 64) in;

void main() {
}
