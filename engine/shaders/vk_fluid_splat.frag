#version 460
// Screen-space fluid surface: sphere splat depth (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oThickness;
layout(location = 2) out vec4 oMotion;

void main() {
    oColor = vec4(vUV, 0.0, 1.0);
    oThickness = vec4(0.0);
    oMotion = vec4(0.0);
}
