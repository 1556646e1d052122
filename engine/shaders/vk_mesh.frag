#version 460
// Lit surfaces on Vulkan: metallic-roughness lighting.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "vk_common.glsl"
#include "ddgi.glsl"
#include "clouds.glsl"
#include "ocean.glsl"
#include "river.glsl"
#include "weather.glsl"
#include "ground.glsl"
#include "splat.glsl"
#include "material_extras.glsl"
#include "decals.glsl"
#include "rvt.glsl"
#include "graph_lib.glsl"
#include "vsm.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
    oColor = vec4(vUV, 0.0, 1.0);
}
