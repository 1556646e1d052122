#version 450
// Probe GI: tracing the probes' rays.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_rt_params.glsl"
#include "raytrace.glsl"
#include "rtshade.glsl"
#include "ddgi.glsl"
#include "ddgi_work.glsl"
layout(local_size_x = 8, local_size_y = 8) in;

void main() {
    if (any(greaterThanEqual(ivec2(gl_GlobalInvocationID.xy), ivec2(uSize)))) return;
}
