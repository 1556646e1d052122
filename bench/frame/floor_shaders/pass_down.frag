#version 460
// The 13-tap downsample's reads.
layout(set = 0, binding = 0) uniform sampler2D s;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 o;
void main() {
    vec2 t = 1.0 / vec2(textureSize(s, 0));
    vec3 r = vec3(0.0);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) r += texture(s, vUV + vec2(x, y) * 2.0 * t).rgb;
    r += texture(s, vUV + vec2(-1, -1) * t).rgb + texture(s, vUV + vec2(1, -1) * t).rgb;
    r += texture(s, vUV + vec2(-1, 1) * t).rgb + texture(s, vUV + vec2(1, 1) * t).rgb;
    o = vec4(r, 1.0);
}
