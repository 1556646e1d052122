#version 450 core
// Depth only: alpha-tested sprites cast their picture's shape (alpha above half); everything
// else just writes its depth.
layout(binding = 0) uniform sampler2D uBaseColorTex;
uniform int uAlphaTest;
uniform vec4 uUVClamp;
uniform float uAlpha;

in vec2 vUV;

void main() {
    if (uAlphaTest == 1) {
        vec2 uv = clamp(vUV, uUVClamp.xy, uUVClamp.zw);
        if (uAlpha * texture(uBaseColorTex, uv).a < 0.5) discard;
    }
}
