#version 460
// Shadow depth on Vulkan: only alpha-tested materials do work here.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec3 vWorld;
layout(location = 2) in vec3 vNormal;
layout(location = 3) in vec4 vTangent;
layout(location = 4) in vec2 vUV1;
layout(location = 5) flat in uint vObject;

// Depth alone: no colour is written.
void main() {
}
