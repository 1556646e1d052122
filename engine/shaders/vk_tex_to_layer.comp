#version 460
// Copies a texture into the tracer's texture array (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
layout(local_size_x = 64) in;

void main() {
}
