#version 460
// The sky behind everything (Vulkan): the environment map in the pixel's direction with the
// sun's disc, the night's stars, the cirrus and the cloud layer in front of them, and the sky's motion for the temporal passes.
#include "vk_common.glsl"
#include "clouds.glsl"
#include "stars.glsl"
const float PI = 3.14159265358979;
#include "brdf.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;
#ifndef KX_SINGLE_TARGET
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oSpecular;
layout(location = 3) out vec4 oReflection;
#endif

// The cirrus, then the cumulus, over the sky behind them, lit by the sun (or the sky alone
// without one) and the sky's light from straight up.
vec3 AddClouds(vec3 sky, vec3 dir) {
    const bool layer = frame.clouds1.z > 0.5;
    if (!layer && frame.clouds3.x <= 0.0) return sky;
    const float level = float(max(textureQueryLevels(uEnv) - 1 - 2, 0));
    const vec3 ambient = textureLod(uEnv, DirToUV(vec3(0.0, 1.0, 0.0)), level).rgb * frame.params.z;
    const bool hasSun = frame.sunDir.w > 0.5;
    const vec3 L = hasSun ? -frame.sunDir.xyz : vec3(0.0, 1.0, 0.0);
    const vec3 sun = hasSun ? frame.sunColor.rgb : vec3(0.0);
    vec4 c = CirrusAlong(EYE_POS, dir, L, sun, ambient);
    sky = sky * c.a + c.rgb;
    if (layer) {
        c = CloudsAlong(EYE_POS, dir, L, sun, ambient, CloudJitter(gl_FragCoord.xy));
        sky = sky * c.a + c.rgb;
    }
    return sky;
}

void main() {
    const vec4 farPoint = INV_VIEW_PROJ * vec4(vUV * 2.0 - 1.0, 1.0, 1.0);
    const vec3 dir = normalize(farPoint.xyz / farPoint.w - EYE_POS);
    vec3 sky = textureLod(uEnv, DirToUV(dir), 0.0).rgb * frame.params.z;
    if (frame.sunDir.w > 0.5) {
        const float s = max(dot(dir, -frame.sunDir.xyz), 0.0);
        if (frame.params2.w > 0.5)
            sky += frame.sunColor.rgb * (smoothstep(0.999955, 0.999975, s) * 60.0 + pow(s, 3000.0) * 2.0);
        else
            sky += frame.sunColor.rgb * (pow(s, 1500.0) * 8.0 + pow(s, 12.0) * 0.08);
    }
    sky += Stars(dir, frame.ocean1.z, frame.ocean1.w, frame.materialFlags.z);
    sky = AddClouds(sky, dir);
    oColor = vec4(GRADE(sky), 1.0);
#ifndef KX_SINGLE_TARGET
    const vec4 c = CUR_VIEW_PROJ * vec4(dir, 0.0);
    const vec4 p = PREV_VIEW_PROJ * vec4(dir, 0.0);
    const vec2 motion = (c.w > 1e-5 && p.w > 1e-5) ? (c.xy / c.w - p.xy / p.w) * 0.5 : vec2(0.0);
    oNormalMotion = vec4(0.0, 0.0, motion);
    oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
    oReflection = vec4(0.0);
#endif
}
