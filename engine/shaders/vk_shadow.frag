#version 460
// Shadow depth on Vulkan: only alpha-tested materials do work here.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
layout(location = 0) in vec2 vUV;

// Depth alone: no colour is written.
void main() {
}
