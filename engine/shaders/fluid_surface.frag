#version 450 core
// Screen-space fluid surface: the final shading.
// A stand-in body until its pass is written; the stage's interface is kept.
uniform vec4 uTint;
in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oMotion;

void main() {
    oColor = vec4(vUV, 0.0, 1.0) * uTint;
    oMotion = vec4(0.0);
}
