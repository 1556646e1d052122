#version 450 core
// Lays the half-resolution fog over the scene (blended: fog light + scene x transmittance).
// uBlur averages four bilinear reads one fog texel apart to hide a fixed jitter.
layout(binding = 0) uniform sampler2D uFog;
uniform int uBlur;

in vec2 vUV;
out vec4 oColor;

void main() {
    if (uBlur == 0) {
        oColor = texture(uFog, vUV);
        return;
    }
    vec2 t = 1.0 / vec2(textureSize(uFog, 0));
    oColor = 0.25 * (texture(uFog, vUV + vec2(-t.x, -t.y)) + texture(uFog, vUV + vec2(t.x, -t.y)) +
                     texture(uFog, vUV + vec2(-t.x, t.y)) + texture(uFog, vUV + vec2(t.x, t.y)));
}
