#version 450 core
// Depth of field, step three: the sharp colour where the circle of confusion is small, the
// half-resolution blur where it is large.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uBlurred;   // blurred colour, circle of confusion in alpha

in vec2 vUV;
out vec4 oColor;

void main() {
    vec4 b = texture(uBlurred, vUV);
    // The sharp colour at its own pixel: what is in focus leaves exactly as it came.
    vec3 sharp = texelFetch(uColor, ivec2(gl_FragCoord.xy), 0).rgb;
    oColor = vec4(mix(sharp, b.rgb, smoothstep(0.5, 2.5, b.a)), 1.0);
}
