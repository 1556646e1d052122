#version 450 core
// Temporal anti-aliasing resolve: the jittered frame blended into the reprojected history,
// clipped to the neighbourhood's colour box in YCoCg under a reversible tone curve; with a render
// scale below 1 it also upscales into the full-size history. Alpha holds the luminance.
layout(binding = 0) uniform sampler2D uCurrent;
layout(binding = 1) uniform sampler2D uHistory;
layout(binding = 2) uniform sampler2D uNormalMotion;
layout(binding = 3) uniform sampler2D uDepth;
uniform vec2 uTexel;            // one output pixel in UV
uniform vec2 uCurTexel;         // one rendered pixel in UV
uniform vec2 uJitter;           // this frame's jitter in UV when upscaling, else 0
uniform int uUpscale;
uniform mat4 uInvCurViewProj;
uniform mat4 uPrevViewProj;
uniform int uReset;
uniform float uBlend;
#define KX_FAR_MOTION 1

in vec2 vUV;
out vec4 oColor;

#include "taa_resolve.glsl"

void main() { oColor = TaaResolve(vUV); }

