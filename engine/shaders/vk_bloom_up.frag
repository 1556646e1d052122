#version 460
// Bloom upsample (Vulkan): the 3 x 3 tent (4 centre, 2 edges, 1 corners, over 16) of the smaller
// level (uIn0) added to the next larger down level (uIn1).
// The tent's nine bilinear taps spread over 4 x 4 texels with weights that factor into a row and
// a column of four. Each pair of neighbours in a row is one bilinear tap placed where the pair's
// two weights split, so four taps give the same kernel as nine.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform BloomUp {
    vec2 texel;   // one texel of the level being upsampled
} pc;

void main() {
    // In texels: the centre tap's left texel i and its fraction f (the taps one texel off share
    // f). Texels i-1 .. i+2 weigh (1-f, 2-f, 1+f, f) / 4, taken as the pairs (i-1, i), (i+1, i+2).
    const vec2 pos = vUV / pc.texel - 0.5;
    const vec2 i = floor(pos);
    const vec2 f = pos - i;
    const vec2 wa = (3.0 - 2.0 * f) * 0.25;
    const vec2 wb = (1.0 + 2.0 * f) * 0.25;
    const vec2 a = (i - 0.5 + (2.0 - f) / (3.0 - 2.0 * f)) * pc.texel;
    const vec2 b = (i + 1.5 + f / (1.0 + 2.0 * f)) * pc.texel;
    const vec3 s = texture(uIn0, a).rgb * (wa.x * wa.y) + texture(uIn0, vec2(b.x, a.y)).rgb * (wb.x * wa.y) +
                   texture(uIn0, vec2(a.x, b.y)).rgb * (wa.x * wb.y) + texture(uIn0, b).rgb * (wb.x * wb.y);
    oColor = vec4(s + texture(uIn1, vUV).rgb, 1.0);
}
