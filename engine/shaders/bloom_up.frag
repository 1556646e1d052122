#version 450 core
// Bloom upsample: the tent of the smaller level (bloom_tent.glsl), added onto the next larger one
// by the blend state.
layout(binding = 0) uniform sampler2D uSource;
uniform vec2 uTexel;        // one texel of the smaller level

in vec2 vUV;
out vec4 oColor;

#include "bloom_tent.glsl"

void main() {
    oColor = vec4(BloomTent(uSource, vUV, uTexel), 1.0);
}
