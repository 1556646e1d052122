#version 460
// Particle sprites (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;
#ifndef KX_SINGLE_TARGET
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oSpecular;
layout(location = 3) out vec4 oReflection;
#endif

void main() {
    oColor = vec4(GRADE(vec3(vUV, 0.0)), 1.0);
#ifndef KX_SINGLE_TARGET
    oNormalMotion = vec4(0.0);
    oSpecular = vec4(0.0);
    oReflection = vec4(0.0);
#endif
}
