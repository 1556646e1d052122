#version 460
// The sky's reads for "geometry-lit": the picture along the pixel's direction, and the sky's motion.
#extension GL_GOOGLE_include_directive : require
#define SKY 1
#include "lit_steps.glsl"
layout(push_constant) uniform Push { mat4 viewProj; } pc;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 c;
layout(location = 1) out vec4 n;
layout(location = 2) out vec4 s;
layout(location = 3) out vec4 r;
void main() {
    const vec4 f = lit.invViewProj * vec4(vUV * 2.0 - 1.0, 1.0, 1.0);
    const vec3 d = normalize(f.xyz / f.w - lit.eye.xyz);
    c = textureLod(uEnv, SkyUV(d), 0.0);
    const vec4 m = pc.viewProj * vec4(d, 0.0);
    n = vec4(0.0, 0.0, m.xy / m.w);
    s = vec4(0.0, 0.0, 0.0, 1.0);
    r = vec4(0.0);
}
