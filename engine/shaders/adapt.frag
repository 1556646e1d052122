#version 450 core
// Auto exposure, second step, into a 1 x 1 target: r the exposure multiplier, g the reference log
// luminance. While resetting the reference is taken from the frame; afterwards the multiplier
// eases towards 2^ev, ev from the difference to the reference (faster when the view brightens).
layout(binding = 0) uniform sampler2D uLogLuminance;
layout(binding = 1) uniform sampler2D uPrevious;
uniform int uTopLevel;
uniform float uDt;
uniform float uBias;
uniform float uRange;
uniform int uReset;

out vec4 oColor;

void main() {
    float now = textureLod(uLogLuminance, vec2(0.5), float(uTopLevel)).r;
    if (uReset == 1) {
        oColor = vec4(exp2(uBias), now, 0.0, 1.0);
        return;
    }
    vec2 prev = texelFetch(uPrevious, ivec2(0), 0).rg;
    float m = prev.x, reference = prev.y;
    float ev = clamp((reference - now) / log(2.0) * 0.75 + uBias, -uRange, uRange);
    float target = exp2(ev);
    float rate = target < m ? 3.0 : 1.2;
    oColor = vec4(m + (target - m) * (1.0 - exp(-uDt * rate)), reference, 0.0, 1.0);
}
