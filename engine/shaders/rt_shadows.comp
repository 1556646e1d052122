#version 460
// Ray-traced sun shadows.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
layout(local_size_x = 64) in;

void main() {
}
