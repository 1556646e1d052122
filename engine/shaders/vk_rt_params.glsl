// The ray tracers' parameters. On Vulkan one uniform block (binding 12, std140) that every
// ray-tracing pass fills from its own slot; on OpenGL the same names as plain uniforms, of which
// each program keeps the ones it reads.
#ifndef KX_RT_PARAMS
#define KX_RT_PARAMS 1
#ifdef VULKAN
layout(std140, binding = 12) uniform RtParams {
    mat4 uInvViewProj;
    mat4 uRayRotation;
    vec3 uCamPos;
    uint uFrame;
    vec3 uToSun;
    float uSunCosAngle;
    vec3 uSunColor;
    float uIBL;
    vec3 uDdgiOrigin;
    float uSkyIntensity;
    vec3 uDdgiSpacing;
    float uHistoryCap;
    ivec3 uDdgiCounts;
    int uDdgiColumns;
    vec2 uDdgiIrrSize;
    vec2 uDdgiDistSize;
    vec2 uSize;
    int uRtInstanceCount;
    int uLightCount;
    int uReset;
    int uMaxBounces;
    int uRaysPerProbe;
    int uFirstProbe;
    int uProbeCount;
    float uHysteresis;
    float uMaxDistance;
    int uDdgi;
    int uProbesPerFrame;
    int uRelocate;
    float uReflMaxRough;
    int uReflLamps;
    int uRayBase;
    int uCacheBase;
    int uCacheMask;
    int uCacheMaxAge;
    float uCacheRefresh;
    int uDdgiMode;
    int uClassify;
    int uListCount;
    int uDdgiCascades;
    int uRtPad0;
    int uRtPad1;
    int uRtPad2;
    vec4 uDdgiCasc[12];
};
#else
uniform mat4 uInvViewProj;
uniform vec3 uCamPos;
uniform uint uFrame;
uniform int uReset;
uniform float uHistoryCap;
uniform int uLightCount;
uniform vec3 uToSun;
uniform vec3 uSunColor;
uniform float uSunCosAngle;
uniform float uSkyIntensity;
uniform float uIBL;
uniform int uMaxBounces;
uniform vec2 uSize;
uniform int uRtInstanceCount;
#endif
#endif
