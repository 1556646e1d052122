#version 450 core
// The sky behind everything: the environment map in the pixel's direction, the sun's disc, the
// night's stars, the cirrus and the cloud layer in front of them, and the sky's motion (the camera's turn) for the temporal passes.
#include "stars.glsl"
#include "clouds.glsl"
layout(binding = 6) uniform sampler2D uEnvMap;
uniform mat4 uInvViewProj;
uniform mat4 uCurViewProj;
uniform mat4 uPrevViewProj;
uniform vec3 uCameraPos;
uniform float uSkyIntensity;
uniform int uHasSun;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform int uPhysical;
uniform vec3 uStars;
uniform float uEnvMaxLod;

in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 3) out vec4 oMotion;

const float PI = 3.14159265358979;

vec2 DirToUV(vec3 e) {
    vec3 b = vec3(e.x, -e.z, e.y);
    float u = -atan(b.y, b.x) / (2.0 * PI) + 0.5;
    float v = atan(b.z, length(b.xy)) / PI + 0.5;
    return vec2(u, 1.0 - v);
}

// The cirrus, then the cumulus, over the sky behind them, lit by the sun (or the sky alone
// without one) and the sky's light from straight up.
vec3 AddClouds(vec3 sky, vec3 dir) {
    const bool layer = uClouds[1].z > 0.5;
    if (!layer && uClouds[3].x <= 0.0) return sky;
    const float level = max(uEnvMaxLod + 1.0 - 3.0, 0.0);
    const vec3 ambient = textureLod(uEnvMap, DirToUV(vec3(0.0, 1.0, 0.0)), level).rgb * uSkyIntensity;
    const vec3 L = uHasSun == 1 ? -uSunDir : vec3(0.0, 1.0, 0.0);
    const vec3 sun = uHasSun == 1 ? uSunColor : vec3(0.0);
    vec4 c = CirrusAlong(uCameraPos, dir, L, sun, ambient);
    sky = sky * c.a + c.rgb;
    if (layer) {
        c = CloudsAlong(uCameraPos, dir, L, sun, ambient, CloudJitter(gl_FragCoord.xy));
        sky = sky * c.a + c.rgb;
    }
    return sky;
}

void main() {
    vec4 farPoint = uInvViewProj * vec4(vUV * 2.0 - 1.0, 1.0, 1.0);
    vec3 dir = normalize(farPoint.xyz / farPoint.w - uCameraPos);
    vec3 sky = textureLod(uEnvMap, DirToUV(dir), 0.0).rgb * uSkyIntensity;
    if (uHasSun == 1) {
        float s = max(dot(dir, -uSunDir), 0.0);
        if (uPhysical == 1)
            sky += uSunColor * (smoothstep(0.999955, 0.999975, s) * 60.0 + pow(s, 3000.0) * 2.0);
        else
            sky += uSunColor * (pow(s, 1500.0) * 8.0 + pow(s, 12.0) * 0.08);
    }
    sky += Stars(dir, uStars.x, uStars.y, uStars.z);
    sky = AddClouds(sky, dir);
    oColor = vec4(sky, 1.0);
    vec4 c = uCurViewProj * vec4(dir, 0.0);
    vec4 p = uPrevViewProj * vec4(dir, 0.0);
    vec2 motion = (c.w > 1e-5 && p.w > 1e-5) ? (c.xy / c.w - p.xy / p.w) * 0.5 : vec2(0.0);
    oMotion = vec4(0.0, 0.0, motion);
}
