#version 450 core
// Bloom downsample: 13 taps (the 3 x 3 grid at two-texel spacing and the four diagonals at one
// texel). The first level weighs five 2 x 2 groups by 1 / (1 + luma) against fireflies and clamps
// to 500; non-finite pixels read as black so they never spread.
layout(binding = 0) uniform sampler2D uSource;
uniform vec2 uTexel;        // one source texel
uniform int uFirst;

in vec2 vUV;
out vec4 oColor;

vec3 Tap(vec2 offset) { return texture(uSource, vUV + offset * uTexel).rgb; }

bool Finite(vec3 c) { return !(any(isnan(c)) || any(isinf(c))); }
vec3 Finite0(vec3 c) { return Finite(c) ? c : vec3(0.0); }

float Luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

vec3 FirstLevel(vec3 a, vec3 b, vec3 c, vec3 d, vec3 e, vec3 f, vec3 g, vec3 h, vec3 i, vec3 j, vec3 k, vec3 l, vec3 m) {
    vec3 g0 = (d + e + i + j) * 0.25;
    vec3 g1 = (a + b + f + g) * 0.25;
    vec3 g2 = (b + c + g + h) * 0.25;
    vec3 g3 = (f + g + k + l) * 0.25;
    vec3 g4 = (g + h + l + m) * 0.25;
    float w0 = 0.5 / (1.0 + Luma(g0));
    float w1 = 0.125 / (1.0 + Luma(g1));
    float w2 = 0.125 / (1.0 + Luma(g2));
    float w3 = 0.125 / (1.0 + Luma(g3));
    float w4 = 0.125 / (1.0 + Luma(g4));
    return (g0 * w0 + g1 * w1 + g2 * w2 + g3 * w3 + g4 * w4) / (w0 + w1 + w2 + w3 + w4);
}

void main() {
    vec3 a = Tap(vec2(-2.0, -2.0)), b = Tap(vec2(0.0, -2.0)), c = Tap(vec2(2.0, -2.0));
    vec3 d = Tap(vec2(-1.0, -1.0)), e = Tap(vec2(1.0, -1.0));
    vec3 f = Tap(vec2(-2.0, 0.0)), g = Tap(vec2(0.0, 0.0)), h = Tap(vec2(2.0, 0.0));
    vec3 i = Tap(vec2(-1.0, 1.0)), j = Tap(vec2(1.0, 1.0));
    vec3 k = Tap(vec2(-2.0, 2.0)), l = Tap(vec2(0.0, 2.0)), m = Tap(vec2(2.0, 2.0));
    vec3 result;
    if (uFirst == 1) {
        // Only the picture can hold non-finite pixels (the levels below read this one's finite,
        // clamped result). Every tap reaches the result and a non-finite one leaves it non-finite,
        // so the taps are checked one by one only where the result shows one: the same result as
        // checking every tap, without thirteen checks a pixel.
        result = FirstLevel(a, b, c, d, e, f, g, h, i, j, k, l, m);
        if (!Finite(result))
            result = FirstLevel(Finite0(a), Finite0(b), Finite0(c), Finite0(d), Finite0(e), Finite0(f), Finite0(g),
                                Finite0(h), Finite0(i), Finite0(j), Finite0(k), Finite0(l), Finite0(m));
        result = min(result, vec3(500.0));
    } else {
        result = g * 0.125 + (a + c + k + m) * 0.03125 + (b + f + h + l) * 0.0625 + (d + e + i + j) * 0.125;
    }
    oColor = vec4(result, 1.0);
}
