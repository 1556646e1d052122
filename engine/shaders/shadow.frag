#version 450 core
// Depth only: alpha-tested sprites and cut-out materials cast their picture's shape (alpha at
// least the cutoff); everything else just writes its depth.
layout(binding = 0) uniform sampler2D uBaseColorTex;
uniform int uAlphaTest;
uniform vec4 uUVClamp;
uniform float uAlpha;
uniform float uAlphaCutoff;

in vec2 vUV;

void main() {
    if (uAlphaTest == 1) {
        vec2 uv = clamp(vUV, uUVClamp.xy, uUVClamp.zw);
        if (uAlpha * texture(uBaseColorTex, uv).a < uAlphaCutoff) discard;
    }
}
