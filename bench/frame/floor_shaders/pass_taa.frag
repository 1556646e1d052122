#version 460
// The lean resolve's reads: five colour and five depth taps, the motion, one history tap.
layout(set = 0, binding = 0) uniform sampler2D c;
layout(set = 0, binding = 1) uniform sampler2D h;
layout(set = 0, binding = 2) uniform sampler2D m;
layout(set = 0, binding = 3) uniform sampler2D d;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 o;
void main() {
    vec2 t = 1.0 / vec2(textureSize(c, 0));
    vec3 s = vec3(0.0);
    float z = 0.0;
    const vec2 k[5] = vec2[5](vec2(0), vec2(-1, 0), vec2(1, 0), vec2(0, -1), vec2(0, 1));
    for (int i = 0; i < 5; ++i) { s += texture(c, vUV + k[i] * t).rgb; z += texture(d, vUV + k[i] * t).r; }
    vec2 mv = texture(m, vUV).zw;
    s += texture(h, vUV - mv).rgb;
    o = vec4(s, z);
}
