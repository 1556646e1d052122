#version 460
// Bakes virtual-texture pages.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
#include "splat.glsl"
layout(local_size_x = 64) in;

void main() {
}
