#version 460
// HDR output: the tonemapped picture (uIn0, linear, 1.0 = paper white) with the interface (uIn1,
// premultiplied over transparent black) laid over it in nits, then encoded for the display:
// HDR10 (Rec. 2020 primaries, the ST 2084 curve) or scRGB (linear, 80 nits = 1).
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Compose {
    float mode;         // 1 HDR10, 2 scRGB
    float paperWhite;   // nits
    float hudNits;
} pc;

vec3 Pq(vec3 y) {
    const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    vec3 p = pow(clamp(y, 0.0, 1.0), vec3(m1));
    return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}

void main() {
    vec3 nits = max(texture(uIn0, vUV).rgb, vec3(0.0)) * pc.paperWhite;
    vec4 hud = texture(uIn1, vUV);
    if (hud.a > 0.0) {
        vec3 c = clamp(hud.rgb / hud.a, 0.0, 1.0);
        nits = nits * (1.0 - hud.a) + pow(c, vec3(2.2)) * pc.hudNits * hud.a;
    }
    if (pc.mode > 1.5) {
        oColor = vec4(nits / 80.0, 1.0);
        return;
    }
    const mat3 toRec2020 = mat3(0.6274, 0.0691, 0.0164, 0.3293, 0.9195, 0.0880, 0.0433, 0.0114, 0.8956);
    oColor = vec4(Pq(toRec2020 * nits / 10000.0), 1.0);
}
