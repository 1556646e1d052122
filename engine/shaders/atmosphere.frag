#version 450 core
// Physical single-scattering sky into the environment map: one texel per direction of the
// equirectangular map (row 0 the zenith), lit by the sun through an Earth-like atmosphere.
#include "atmosphere_body.glsl"
uniform vec3 uSunDir;      // towards the sun, unit
uniform vec3 uSunIllum;
uniform vec3 uGround;
uniform float uAir;
uniform float uDust;
uniform float uOzone;
uniform float uAltitude;

in vec2 vUV;
out vec4 oColor;

void main() {
    float phi = (0.5 - vUV.x) * 2.0 * 3.14159265;
    float theta = (0.5 - vUV.y) * 3.14159265;
    vec3 dir = vec3(cos(theta) * cos(phi), sin(theta), -cos(theta) * sin(phi));
    vec3 c = AtmosphereRadiance(dir, normalize(uSunDir), uSunIllum, uGround, uAir, uDust, uOzone, uAltitude);
    oColor = vec4(c, 1.0);
}
