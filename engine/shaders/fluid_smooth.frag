#version 450 core
// Screen-space fluid surface: one of the four separable smoothing passes (across, down, across,
// down). Depth is averaged bilaterally, only among pixels that hold fluid and weighted down by
// how far they lie in depth, so the surface smooths without bleeding over its silhouette; the
// thickness is a plain Gaussian. The kernel spans the fluid's radius on screen.
layout(binding = 0) uniform sampler2D uDepth;       // r: depth (1e6 where there is no fluid)
layout(binding = 1) uniform sampler2D uThickness;   // r (first pass) or g: thickness

uniform vec2 uStep;            // one texel along this pass's axis, in UV units
uniform float uWorldRadius;    // metres of depth that still count as the same surface
uniform float uPixelsAt1m;     // pixels a metre spans at a distance of 1 m
uniform int uThicknessG;
uniform int uOrtho;

in vec2 vUV;
out vec2 oResult;

float Thickness(vec2 uv) {
    vec4 t = texture(uThickness, uv);
    return uThicknessG == 1 ? t.g : t.r;
}

void main() {
    float d = texture(uDepth, vUV).r;
    bool fluid = d < 1e5;
    float px = fluid ? clamp(uWorldRadius * uPixelsAt1m / (uOrtho == 1 ? 1.0 : max(d, 0.05)), 1.0, 20.0) : 4.0;
    float sigma = max(px * 0.5, 0.5);
    int reach = int(ceil(px));
    float depthSum = 0.0, depthWeight = 0.0, thickSum = 0.0, thickWeight = 0.0;
    for (int i = -reach; i <= reach; ++i) {
        vec2 uv = vUV + uStep * float(i);
        float w = exp(-float(i * i) / (2.0 * sigma * sigma));
        thickSum += Thickness(uv) * w;
        thickWeight += w;
        float s = texture(uDepth, uv).r;
        if (fluid && s < 1e5) {
            float k = (s - d) / uWorldRadius;
            float wd = w * exp(-k * k);
            depthSum += s * wd;
            depthWeight += wd;
        }
    }
    oResult = vec2(depthWeight > 0.0 ? depthSum / depthWeight : d, thickSum / max(thickWeight, 1e-6));
}
