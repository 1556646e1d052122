#version 460
// Motion blur (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#define VK_SET 1
#define KX_OWN_PUSH 1
#include "vk_common.glsl"
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
    oColor = vec4(vUV, 0.0, 1.0);
}
