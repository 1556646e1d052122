#pragma once
// The ray tracers' GPU side as the renderer keeps it from frame to frame: the ray scene, the
// tracers' layouts and pipelines, the level's geometry buffers, each frame slot's top level and
// buffers, the bottom levels by geometry version, and what the frame's light gives the tracers.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx::vk {

// The frame slots the ray tracers keep buffers for.
constexpr uint32_t kRtFrameSlots = 2;

// What the ray tracers take of the frame's light.
struct RtInputs {
    glm::vec3 sunDirection{0.0f, 1.0f, 0.0f};
    glm::vec3 sunColor{0.0f};
    float sunAngle = 0.0f;
    float skyBrightness = 1.0f;
    float environmentStrength = 1.0f;
    glm::vec3 cameraPosition{0.0f};
};

// The entries of a ray-traced pass's set that differ from pass to pass.
struct RtBindings {
    VkImageView irradiance = VK_NULL_HANDLE, distance = VK_NULL_HANDLE, first = VK_NULL_HANDLE,
                second = VK_NULL_HANDLE;
    VkBuffer giWork = VK_NULL_HANDLE;
    uint32_t slot = 0;
    VkImageView probeOffsets = VK_NULL_HANDLE;
    VkBuffer counters = VK_NULL_HANDLE;
    VkImageView depth = VK_NULL_HANDLE, normals = VK_NULL_HANDLE, specular = VK_NULL_HANDLE;
    VkBuffer lamps = VK_NULL_HANDLE;
};

struct RayTracingGpu {
    RayScene scene;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE, copySetLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE, copyLayout = VK_NULL_HANDLE;
    // Made with the renderer's catalogue: reading one waits until it is (vk/PendingPipeline.h).
    vk::PendingPipeline pathTrace = VK_NULL_HANDLE, pathTraceHardware = VK_NULL_HANDLE,
                        giTraceHardware = VK_NULL_HANDLE;
    // The traced shadows: compute tracer and ray-query variants (null: not built).
    vk::PendingPipeline sunShadows = VK_NULL_HANDLE, sunShadowsHardware = VK_NULL_HANDLE,
                        lampShadows = VK_NULL_HANDLE, lampShadowsHardware = VK_NULL_HANDLE,
                        reflections = VK_NULL_HANDLE, reflectionsHardware = VK_NULL_HANDLE;
    vk::PendingPipeline texToLayer = VK_NULL_HANDLE;  // a texture copied into the tracer's array
    bool reflectionLamps = false;       // this frame's reflection hits take one picked lamp (uReflLamps)
    bool sunShadowsThisFrame = false;   // the scene passes read the traced sun shadows (rt.x)
    bool lampSlotsWanted = false;       // lamp shadows are traced this frame: the nearest lamps get slots
    int32_t tracedLamps = 0;            // lamps holding a traced shadow slot this frame (rt.y)
    bool lampMaskTooWide = false;       // the lamp mask can't be made at this render width
    int32_t lampMaskWarned = 0;         // ... said once
    Image placeholder, textures;
    int32_t textureVersion = -1;
    Buffer nodes, tris, attrs;   // the level's geometry, static part first
    uint64_t nodeCapacity = 0, triCapacity = 0;
    int32_t geometryVersion = -1;
    struct Accel {
        VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
        Buffer buffer;
        VkDeviceAddress address = 0;
        uint64_t size = 0;
    };
    struct Frame {
        Buffer topNodes, topIndex, instances, materials, lamps, params, counters, staging;
        // Ray queries: the frame's top level, its instance records and scratch, and the
        // deformed parts' bottom levels with their vertices and scratch.
        Accel top;
        Buffer topInstances, topScratch, dynamicVertices, dynamicScratch;
        std::vector<std::pair<uint32_t, Accel>> dynamicBlas;
        // The records and geometry version the top level was last built from.
        std::vector<VkAccelerationStructureInstanceKHR> topCopy;
        int32_t topVersion = -1;
        uint32_t topBuilds = 0;   // top levels built in this slot
    } frames[kRtFrameSlots];
    // The static bottom levels by first triangle, for the geometry version they were built for.
    std::unordered_map<uint32_t, Accel> staticBlas;
    int32_t staticBlasVersion = -1;
    Accel floorTop;            // the profiling floor's spare top level (KX_GI_FLOORS)
    Buffer floorScratch;
    bool hardware = false;   // ray queries trace this frame
    bool limited = false;    // the ray scene holds only the GI's surroundings this frame
    uint64_t uploadStamp = ~0ull;
    bool lastBuild = false;
    Image accumulation, output;
    bool imagesJustMade = false;
    PathAccumulation accumulator;
};

} // namespace kx::vk
