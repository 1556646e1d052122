#version 460
// Camera-facing particle sprites (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
#include "weather.glsl"
layout(location = 0) out vec2 vUV;

void main() {
    vUV = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(vUV * 2.0 - 1.0, 0.0, 1.0);
}
