#version 450 core
// Ribbon strips.
// A stand-in body until its pass is written; the stage's interface is kept.
uniform mat4 uMatrix;
layout(location = 0) in vec3 aPosition;
out vec2 vUV;

void main() {
    vUV = aPosition.xy;
    gl_Position = uMatrix * vec4(aPosition, 1.0);
}
