#version 450
// Probe GI: blends the traced rays' light into the irradiance atlas.
#define DDGI_DISTANCE 0
#include "ddgi_update.glsl"
