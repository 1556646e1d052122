#pragma once
// What one frame's set-up decides and what its view holds: shared by the frame's steps in
// engine/vk, never seen outside it.
#include <chrono>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/VkRenderer.h"

namespace kx {

struct RoomCulling;

// What the frame's set-up decides for the whole frame.
struct VkRenderer::FrameSetup {
    std::chrono::steady_clock::time_point start;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    PerFrame* frame = nullptr;
    bool twoViews = false;
    float dt = 0.0f;
    VkExtent2D outputSize{1, 1};
    vk::RenderSize render;
    bool scalingAllowed = false;
    bool upscalerRuns = false;
    bool dlssFrameGeneration = false;
    bool fsrFrameGeneration = false;
    bool hardwareRayQueries = false;
    bool volumetricFog = false;
    bool reflections = false;
    bool depthOfField = false;
    bool gradedInPass = false;
    vk::ShadowFrame shadows;                 // whether the cascade layers are drawn
    vk::VirtualShadowFrame virtualShadows;   // the maps' level matrices when on this frame
    vk::GpuCullFrame culling;                // the clustered meshes' culling: its lists, the pre-pass's second group
    vk::MirrorFrame mirror;                  // whether the mirror view is drawn
    vk::ShadingRateFrame shadingRates;       // whether the main pass takes the rate image
    // The reflections or subsurface blur read the scene's specular and reflection-weight targets;
    // otherwise the scene pass doesn't clear them (what the surfaces write there is left unread).
    bool reflectionInputsRead = true;
    bool skinScatters = false;   // a drawn material scatters under its skin: the subsurface blur runs
};

// The view of the frame: matrices, jitter and the sun for the sky.
struct VkRenderer::ViewSetup {
    glm::mat4 view{1.0f}, projection{1.0f}, jitteredProjection{1.0f};
    glm::mat4 viewProj{1.0f};          // unjittered
    glm::mat4 viewProjJittered{1.0f};
    glm::mat4 rightViewProj{1.0f};                             // unjittered
    glm::mat4 rightViewProjJittered{1.0f};                     // with the left eye's jitter
    glm::mat4 rightView{1.0f}, rightProjection{1.0f};
    glm::vec2 jitterPixels{0.0f}, jitterUv{0.0f};
    glm::vec4 planes[6];
    glm::vec4 rightPlanes[6];
    bool twoViews = false;             // the right eye's planes are set
    RoomCulling* rooms = nullptr;      // this view's visible rooms; null: rooms hide nothing
    bool hasSun = false;               // a sun lamp lights the frame
    bool sunCastsShadows = false;
    float sunAngle = 0.0f;
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};   // the sun lamp's, towards the scene
    glm::vec3 sunColor{0.0f};                    // colour x strength, tinted by the physical sky
    glm::vec3 skySunDirection{0.0f, 1.0f, 0.0f}; // the direction the sky is lit from
    glm::vec3 skySunColor{0.0f};
    float skyBrightness = 1.0f;
    int lampCount = 0;
};

} // namespace kx
