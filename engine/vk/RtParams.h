#pragma once
// The ray-traced passes' parameter block (binding 12 of the ray-tracing set, std140), one slot
// per pass: 0 the path tracer, 1 GI mode 0, 2 sun shadows, 3 reflections, 4 lamp shadows, 5 GI
// mode 1, 6 GI mode 2, 7 the right eye's reflections in a two-view frame.
#include <cstddef>
#include <cstdint>

#include <glm/glm.hpp>
#include <volk.h>

namespace kx {

// The std140 block every ray-traced pass fills (binding 12), one slot each.
struct RtParams {
    glm::mat4 uInvViewProj{1.0f};
    glm::mat4 uRayRotation{1.0f};
    glm::vec3 uCamPos{0.0f};
    uint32_t uFrame = 0;
    glm::vec3 uToSun{0.0f, 1.0f, 0.0f};
    float uSunCosAngle = 1.0f;
    glm::vec3 uSunColor{0.0f};
    float uIBL = 1.0f;
    glm::vec3 uDdgiOrigin{0.0f};
    float uSkyIntensity = 1.0f;
    glm::vec3 uDdgiSpacing{1.0f};
    float uHistoryCap = 1e9f;
    glm::ivec3 uDdgiCounts{0};
    int32_t uDdgiColumns = 1;
    glm::vec2 uDdgiIrrSize{1.0f};
    glm::vec2 uDdgiDistSize{1.0f};
    glm::vec2 uSize{1.0f};
    int32_t uRtInstanceCount = 0, uLightCount = 0, uReset = 0, uMaxBounces = 4, uRaysPerProbe = 128, uFirstProbe = 0,
            uProbeCount = 0;
    float uHysteresis = 0.0f, uMaxDistance = 1.0f;
    int32_t uDdgi = 0, uProbesPerFrame = 0, uRelocate = 0;
    float uReflMaxRough = 0.0f;
    int32_t uReflLamps = 0;
    int32_t uRayBase = 0, uCacheBase = 0, uCacheMask = 0, uCacheMaxAge = 0;
    float uCacheRefresh = 0.0f;
    int32_t uDdgiMode = 0, uClassify = 0, uListCount = 0, uDdgiCascades = 0, uRtPad0 = 0, uRtPad1 = 0, uRtPad2 = 0;
    glm::vec4 uDdgiCasc[12] = {};
};
static_assert(offsetof(RtParams, uRayRotation) == 64 && offsetof(RtParams, uCamPos) == 128 &&
              offsetof(RtParams, uFrame) == 140 && offsetof(RtParams, uToSun) == 144 &&
              offsetof(RtParams, uSunCosAngle) == 156 && offsetof(RtParams, uSunColor) == 160 &&
              offsetof(RtParams, uIBL) == 172 && offsetof(RtParams, uDdgiOrigin) == 176 &&
              offsetof(RtParams, uSkyIntensity) == 188 && offsetof(RtParams, uDdgiSpacing) == 192 &&
              offsetof(RtParams, uHistoryCap) == 204 && offsetof(RtParams, uDdgiCounts) == 208 &&
              offsetof(RtParams, uDdgiColumns) == 220 && offsetof(RtParams, uDdgiIrrSize) == 224 &&
              offsetof(RtParams, uDdgiDistSize) == 232 && offsetof(RtParams, uSize) == 240 &&
              offsetof(RtParams, uRtInstanceCount) == 248 && offsetof(RtParams, uHysteresis) == 276 &&
              offsetof(RtParams, uDdgi) == 284 && offsetof(RtParams, uReflMaxRough) == 296 &&
              offsetof(RtParams, uReflLamps) == 300 && offsetof(RtParams, uRayBase) == 304 &&
              offsetof(RtParams, uCacheRefresh) == 320 && offsetof(RtParams, uDdgiMode) == 324 &&
              offsetof(RtParams, uDdgiCasc) == 352 && sizeof(RtParams) == 544,
              "RtParams is the shaders' std140 block");

inline constexpr VkDeviceSize kParamSlot = 768;
inline constexpr VkDeviceSize kParamBytes = 8 * kParamSlot;  // 6,144: slots 0 path tracer .. 7 the right eye's reflections
inline constexpr const char* kHardwarePreamble = "#extension GL_EXT_ray_query : require\n#define RT_HARDWARE 1\n";

} // namespace kx
