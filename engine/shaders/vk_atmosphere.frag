#version 460
// Physical single-scattering sky into the environment map (Vulkan): one texel per direction of
// the equirectangular map (row 0 the zenith), lit by the sun through an Earth-like atmosphere.
#include "atmosphere_body.glsl"
layout(push_constant) uniform Atmosphere {
    vec3 toSun;      // unit
    float air;
    vec3 sunIllum;
    float dust;
    vec3 ground;
    float ozone;
    float altitude;
} atmosphere;
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

void main() {
    const float phi = (0.5 - vUV.x) * 2.0 * 3.14159265;
    const float theta = (0.5 - vUV.y) * 3.14159265;
    const vec3 dir = vec3(cos(theta) * cos(phi), sin(theta), -cos(theta) * sin(phi));
    const vec3 c = AtmosphereRadiance(dir, atmosphere.toSun, atmosphere.sunIllum, atmosphere.ground, atmosphere.air,
                                      atmosphere.dust, atmosphere.ozone, atmosphere.altitude);
    oColor = vec4(c, 1.0);
}
