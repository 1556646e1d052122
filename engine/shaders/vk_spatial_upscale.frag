#version 460
// The spatial upscale to the window: a Catmull-Rom bicubic from five bilinear taps, clamped to the
// four nearest texels' range, then sharpened less where that range is wide.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Spatial {
    vec2 size;        // the source's size in texels
    vec2 texel;
    float sharpness;  // 0..1
} pc;

float Luma601(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main() {
    vec2 at = vUV * pc.size;
    vec2 p1 = floor(at - 0.5) + 0.5;
    vec2 f = at - p1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 p0 = (p1 - 1.0) * pc.texel;
    vec2 p3 = (p1 + 2.0) * pc.texel;
    vec2 p12 = (p1 + w2 / w12) * pc.texel;
    float a = w12.x * w0.y, b = w0.x * w12.y, c = w12.x * w12.y, d = w3.x * w12.y, e = w12.x * w3.y;
    vec3 colour = texture(uIn0, vec2(p12.x, p0.y)).rgb * a + texture(uIn0, vec2(p0.x, p12.y)).rgb * b +
                  texture(uIn0, p12).rgb * c + texture(uIn0, vec2(p3.x, p12.y)).rgb * d +
                  texture(uIn0, vec2(p12.x, p3.y)).rgb * e;
    colour /= a + b + c + d + e;

    ivec2 base = ivec2(floor(at - 0.5));
    ivec2 last = ivec2(pc.size) - 1;
    vec3 n0 = texelFetch(uIn0, clamp(base, ivec2(0), last), 0).rgb;
    vec3 n1 = texelFetch(uIn0, clamp(base + ivec2(1, 0), ivec2(0), last), 0).rgb;
    vec3 n2 = texelFetch(uIn0, clamp(base + ivec2(0, 1), ivec2(0), last), 0).rgb;
    vec3 n3 = texelFetch(uIn0, clamp(base + ivec2(1, 1), ivec2(0), last), 0).rgb;
    vec3 lo = min(min(n0, n1), min(n2, n3));
    vec3 hi = max(max(n0, n1), max(n2, n3));
    colour = clamp(colour, lo, hi);
    float amount = pc.sharpness * (1.0 - 0.5 * clamp(2.0 * (Luma601(hi) - Luma601(lo)), 0.0, 1.0));
    colour = clamp(colour + (colour - (n0 + n1 + n2 + n3) * 0.25) * amount, lo, hi);
    oColor = vec4(colour, 1.0);
}
