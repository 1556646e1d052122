#version 460
// Denoiser of the ray-traced reflections.
// A stand-in body until its pass is written; the stage's interface is kept.
layout(local_size_x = 64) in;

void main() {
}
