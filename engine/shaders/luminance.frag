#version 450 core
// Auto exposure, first step: the mean log luminance of 4 x 4 samples of the HDR frame per texel
// of the 64 x 64 target; mip-mapping the target down to 1 x 1 then gives the frame's mean.
layout(binding = 0) uniform sampler2D uHdr;
uniform vec2 uCell;

in vec2 vUV;
out vec4 oColor;

void main() {
    float sum = 0.0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            vec2 uv = vUV + (vec2(x, y) - 1.5) * 0.25 * uCell;
            float l = dot(textureLod(uHdr, uv, 0.0).rgb, vec3(0.2126, 0.7152, 0.0722));
            sum += log(max(l, 1e-4));
        }
    oColor = vec4(sum / 16.0, 0.0, 0.0, 1.0);
}
