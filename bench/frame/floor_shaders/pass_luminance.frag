#version 460
// Exposure's first step, its reads: 4 x 4 samples of the picture for each texel of 64 x 64.
layout(set = 0, binding = 0) uniform sampler2D s;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 o;
void main() {
    float sum = 0.0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) sum += textureLod(s, vUV + (vec2(x, y) - 1.5) * (0.25 / 64.0), 0.0).r;
    o = vec4(sum);
}
