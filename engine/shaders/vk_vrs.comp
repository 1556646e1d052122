#version 460
// Shading-rate choice per 16x16 tile (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
layout(local_size_x = 64) in;

void main() {
}
