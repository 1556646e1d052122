#version 450 core
// Lit surfaces: metallic-roughness PBR (GGX), sun cascades, lamps, probes and fog; built with and without KX_AREA_LIGHTS.
// A stand-in body until its pass is written; the stage's interface is kept.
#include "probes.glsl"
#include "ddgi.glsl"
#include "clouds.glsl"
#include "splat.glsl"
#include "ocean.glsl"
#include "river.glsl"
#include "weather.glsl"
#include "ground.glsl"
#include "material_extras.glsl"
#include "decals.glsl"
#include "cookie.glsl"
#include "graph_lib.glsl"
uniform vec4 uTint;
in vec2 vUV;
out vec4 oColor;

void main() {
    oColor = vec4(vUV, 0.0, 1.0) * uTint;
}
