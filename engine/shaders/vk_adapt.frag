#version 460
// Auto exposure, the adaptation (Vulkan), into the 1 x 1 target: r the exposure multiplier, g
// the reference log luminance. On reset the multiplier is 2^bias and the reference this frame's
// mean; afterwards the multiplier eases towards 2^ev, faster when the view brightens.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Adapt {
    float dt;
    float bias;
    float range;
    int reset;
} pc;

void main() {
    float mean = 0.0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) mean += texelFetch(uIn0, ivec2(x, y), 0).r;
    mean /= 64.0;
    if (pc.reset == 1) {
        oColor = vec4(exp2(pc.bias), mean, 0.0, 1.0);
        return;
    }
    vec2 previous = texelFetch(uIn1, ivec2(0), 0).rg;
    float ev = clamp((previous.y - mean) / log(2.0) * 0.75 + pc.bias, -pc.range, pc.range);
    float target = exp2(ev);
    float speed = target < previous.x ? 3.0 : 1.2;
    oColor = vec4(previous.x + (target - previous.x) * (1.0 - exp(-pc.dt * speed)), previous.y, 0.0, 1.0);
}
