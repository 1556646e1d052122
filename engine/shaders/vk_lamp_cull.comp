#version 450
// Tiled lamp lists (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
layout(local_size_x = 8, local_size_y = 8) in;

void main() {
}
