#version 450
// Probe GI: blends the traced rays' distances into the distance atlas.
#define DDGI_DISTANCE 1
#include "ddgi_update.glsl"
