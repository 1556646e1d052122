#version 450 core
// Ambient occlusion.
// A stand-in body until its pass is written; the stage's interface is kept.
uniform vec4 uTint;
in vec2 vUV;
out vec4 oColor;

void main() {
    oColor = vec4(vUV, 0.0, 1.0) * uTint;
}
