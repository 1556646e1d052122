#version 450 core
// Bloom upsample: a 3 x 3 tent (4 centre, 2 edges, 1 corners, over 16) of the smaller level,
// added onto the next larger one by the blend state.
layout(binding = 0) uniform sampler2D uSource;
uniform vec2 uTexel;        // one texel of the smaller level
uniform float uRadius;

in vec2 vUV;
out vec4 oColor;

void main() {
    vec2 o = uTexel * uRadius;
    vec3 s = texture(uSource, vUV).rgb * 4.0;
    s += (texture(uSource, vUV + vec2(-o.x, 0.0)).rgb + texture(uSource, vUV + vec2(o.x, 0.0)).rgb +
          texture(uSource, vUV + vec2(0.0, -o.y)).rgb + texture(uSource, vUV + vec2(0.0, o.y)).rgb) * 2.0;
    s += texture(uSource, vUV + vec2(-o.x, -o.y)).rgb + texture(uSource, vUV + vec2(o.x, -o.y)).rgb +
         texture(uSource, vUV + vec2(-o.x, o.y)).rgb + texture(uSource, vUV + vec2(o.x, o.y)).rgb;
    oColor = vec4(s / 16.0, 1.0);
}
