// Probe GI blending shared by the light and distance passes.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_rt_params.glsl"
#include "ddgi.glsl"
#include "ddgi_work.glsl"
