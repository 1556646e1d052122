#version 450 core
// Blur of the screen-space reflections: mirror-smooth pixels pass through; rougher ones take a
// 5 x 5 Gaussian whose spacing widens with roughness (instead of tracing more rays), weighted by
// each tap's confidence.
layout(binding = 0) uniform sampler2D uReflection;   // half resolution: (colour, confidence)
layout(binding = 1) uniform sampler2D uSpecular;     // full resolution: roughness in alpha

in vec2 vUV;
out vec4 oColor;

void main() {
    float roughness = texture(uSpecular, vUV).a;
    if (roughness <= 0.05) {
        oColor = texture(uReflection, vUV);
        return;
    }
    vec2 texel = 1.0 / vec2(textureSize(uReflection, 0)) * mix(0.6, 1.6, clamp((roughness - 0.05) * 4.0, 0.0, 1.0));
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int y = -2; y <= 2; ++y)
        for (int x = -2; x <= 2; ++x) {
            float k = exp(-0.35 * float(x * x + y * y));
            vec4 s = texture(uReflection, vUV + vec2(x, y) * texel);
            sum += vec4(s.rgb * s.a, s.a) * k;
            weights += k;
        }
    oColor = vec4(sum.rgb / max(sum.a, 1e-4), sum.a / weights);
}
