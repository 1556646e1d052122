#version 460
// An eye's picture into the window: the rectangle of the eye at `offset` of size `scale` (in its
// UV) fills the target, the values copied unchanged.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Mirror {
    vec2 offset;
    vec2 scale;
} pc;

void main() {
    oColor = vec4(textureLod(uIn0, pc.offset + vUV * pc.scale, 0.0).rgb, 1.0);
}
