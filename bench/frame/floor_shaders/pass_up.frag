#version 460
// The upsample's reads: the tent's four taps of the smaller level and the larger down level's
// texel it is added to (Vulkan's upsample writes a level of its own rather than blending).
layout(set = 0, binding = 0) uniform sampler2D s;
layout(set = 0, binding = 1) uniform sampler2D d;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 o;
void main() {
    vec2 t = 1.0 / vec2(textureSize(s, 0));
    o = vec4(texture(s, vUV - t).rgb + texture(s, vUV + vec2(t.x, -t.y)).rgb + texture(s, vUV + vec2(-t.x, t.y)).rgb +
             texture(s, vUV + t).rgb + texture(d, vUV).rgb, 1.0);
}
