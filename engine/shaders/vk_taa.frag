#version 460
// Temporal anti-aliasing (Vulkan): the OpenGL pass's resolve over the render-size picture (uIn0),
// the current history (uIn1), the normal-and-motion target (uIn2) and the depth (uIn3), written
// at the output size. The sky writes its own motion, so no far-plane reprojection is needed.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Taa {
    vec2 texel;       // one output pixel in uv
    vec2 curTexel;    // one rendered pixel in uv
    vec2 jitter;      // the frame's jitter in uv when upscaling, else 0
    int reset;
    int upscale;
    float blend;
} taa;

#define uCurrent uIn0
#define uHistory uIn1
#define uNormalMotion uIn2
#define uDepth uIn3
#define uTexel taa.texel
#define uCurTexel taa.curTexel
#define uJitter taa.jitter
#define uUpscale taa.upscale
#define uReset taa.reset
#define uBlend taa.blend
#include "taa_resolve.glsl"

void main() { oColor = TaaResolve(vUV); }
