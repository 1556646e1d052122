#version 460
// Bloom upsample (Vulkan): the 3 x 3 tent (4 centre, 2 edges, 1 corners, over 16) of the smaller
// level (uIn0) added to the next larger down level (uIn1).
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform BloomUp {
    vec2 texel;   // one texel of the level being upsampled
} pc;

void main() {
    vec2 o = pc.texel;
    vec3 s = texture(uIn0, vUV).rgb * 4.0;
    s += (texture(uIn0, vUV + vec2(-o.x, 0.0)).rgb + texture(uIn0, vUV + vec2(o.x, 0.0)).rgb +
          texture(uIn0, vUV + vec2(0.0, -o.y)).rgb + texture(uIn0, vUV + vec2(0.0, o.y)).rgb) * 2.0;
    s += texture(uIn0, vUV + vec2(-o.x, -o.y)).rgb + texture(uIn0, vUV + vec2(o.x, -o.y)).rgb +
         texture(uIn0, vUV + vec2(-o.x, o.y)).rgb + texture(uIn0, vUV + vec2(o.x, o.y)).rgb;
    oColor = vec4(s / 16.0 + texture(uIn1, vUV).rgb, 1.0);
}
