#version 460
// Motion blur (Vulkan), at the output size: twelve jittered samples along each pixel's screen
// motion over the shutter time. A sample counts only as far as its own motion reaches this pixel,
// so a sharp object doesn't smear onto a moving background; the weight it leaves is the centre's.
// Inputs: the picture, the normal-and-motion target (zw: this frame's UV minus last frame's), depth.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform MotionBlur {
    vec2 texel;        // one output pixel
    float shutter;     // the open fraction of the frame
    float maxPixels;   // the longest blur, in output pixels
    int frame;         // frame number mod 1024
} pc;

float InterleavedGradient(vec2 p) { return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y)); }

vec2 MotionAt(vec2 uv) { return texture(uIn1, uv).zw; }

void main() {
    const vec4 centre = texture(uIn0, vUV);
    vec2 v = MotionAt(vUV);
    const float own = length(v);
    v *= pc.shutter;
    const float pixels = length(v / pc.texel);
    if (pixels < 0.75) {
        oColor = centre;
        return;
    }
    if (pixels > pc.maxPixels) v *= pc.maxPixels / pixels;
    const float jitter = InterleavedGradient(gl_FragCoord.xy + float(pc.frame % 8) * 5.588238);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int i = 0; i < 12; ++i) {
        const vec2 uv = vUV + v * ((float(i) + jitter) / 12.0 - 0.5);
        const float w = clamp(length(MotionAt(uv)) / own, 0.0, 1.0);
        sum += w * texture(uIn0, uv).rgb;
        weights += w;
    }
    const float rest = max(1.0 - weights, 0.0);
    oColor = vec4((sum + rest * centre.rgb) / (weights + rest), centre.a);
}
