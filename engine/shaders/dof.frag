#version 450 core
// Depth of field, step two, at half resolution: a 32-sample golden-angle disc gathered by each
// sample's own circle of confusion (it counts only where its blur reaches this pixel); samples
// behind the pixel are limited to its circle, so a sharp foreground is not blurred by the
// background. Alpha holds the pixel's circle of confusion in full-resolution pixels.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uFocus;
uniform float uNear;
uniform float uFar;
uniform float uLens;     // aperture x focal length / sensor height x screen height
uniform float uFocal;    // focal length in metres
uniform float uMaxCoc;   // full-resolution pixels
uniform vec2 uTexel;     // one full-resolution pixel

in vec2 vUV;
out vec4 oColor;

const int kSamples = 32;

float LinearDepth(float d) { return uNear * uFar / (uFar - d * (uFar - uNear)); }

float Coc(float dist, float focus) {
    return min(uLens * abs(dist - focus) / (dist * max(focus - uFocal, 0.001)) * 0.5, uMaxCoc);
}

void main() {
    float focus = texelFetch(uFocus, ivec2(0), 0).r;
    float d0 = LinearDepth(texture(uDepth, vUV).r);
    float c0 = Coc(d0, focus);
    float radius = max(c0, uMaxCoc * 0.5);
    vec3 sum = texture(uColor, vUV).rgb;
    float weights = 1.0;
    for (int i = 1; i < kSamples; ++i) {
        float angle = float(i) * 2.39996323;
        float r = sqrt(float(i) / float(kSamples)) * radius;
        vec2 uv = vUV + vec2(cos(angle), sin(angle)) * r * uTexel;
        float d = LinearDepth(texture(uDepth, uv).r);
        float c = Coc(d, focus);
        if (d > d0) c = min(c, c0);
        float w = clamp(c - r + 1.0, 0.0, 1.0);
        sum += texture(uColor, uv).rgb * w;
        weights += w;
    }
    oColor = vec4(sum / weights, c0);
}
