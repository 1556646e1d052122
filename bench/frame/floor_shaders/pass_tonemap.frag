#version 460
// The tonemap's reads without its grading: the picture and its four sharpening neighbours, the
// bloom, the exposure's texel.
layout(set = 0, binding = 0) uniform sampler2D h;
layout(set = 0, binding = 1) uniform sampler2D b;
layout(set = 0, binding = 2) uniform sampler2D e;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 o;
void main() {
    vec2 t = 1.0 / vec2(textureSize(h, 0));
    vec3 c = texture(h, vUV).rgb + texture(h, vUV + vec2(t.x, 0.0)).rgb + texture(h, vUV - vec2(t.x, 0.0)).rgb +
             texture(h, vUV + vec2(0.0, t.y)).rgb + texture(h, vUV - vec2(0.0, t.y)).rgb + texture(b, vUV).rgb +
             texelFetch(e, ivec2(0), 0).r;
    o = vec4(c, 1.0);
}
