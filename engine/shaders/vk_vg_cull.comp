#version 460
// Virtual-geometry cluster culling (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_vg_pick.glsl"
layout(local_size_x = 64) in;

void main() {
}
