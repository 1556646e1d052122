#version 450 core
// Depth of field, step three: the sharp colour where the circle of confusion is small, the
// half-resolution blur where it is large.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uBlurred;   // blurred colour, circle of confusion in alpha

in vec2 vUV;
out vec4 oColor;

void main() {
    vec4 b = texture(uBlurred, vUV);
    oColor = vec4(mix(texture(uColor, vUV).rgb, b.rgb, smoothstep(0.5, 2.5, b.a)), 1.0);
}
