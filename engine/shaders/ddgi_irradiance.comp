#version 450
// Probe GI: blending the light.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "ddgi_update.glsl"
layout(local_size_x = 8, local_size_y = 8) in;

void main() {
    if (any(greaterThanEqual(ivec2(gl_GlobalInvocationID.xy), ivec2(uSize)))) return;
}
