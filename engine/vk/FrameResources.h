#pragma once
// The renderer's records of a frame in flight (its buffers, scene sets, pool and read-backs) and
// of the frame's targets at the render and output sizes: plain records the renderer's steps and
// the passes it lends them to share.
#include <cstdint>
#include <vector>

#include "scene/Entity.h"
#include "vk/Context.h"
#include "vk/EnvironmentCopies.h"
#include "vk/FrameRules.h"
#include "vk/Renderer.h"

namespace kx::vk {

// A render-target read-back waiting for its frame slot to come round.
struct TargetReadback {
    Buffer buffer;
    uint32_t width = 0, height = 0;
    bool blueFirst = false;
    Renderer::PixelsCallback callback;
};

// One frame in flight's own buffers, scene sets, descriptor pool and read-backs.
struct PerFrame {
    Buffer frameUniforms, objects, prevObjects, materials, lights, joints, prevJoints, lampMatrices,
        particleCurves, particleEmitters, particleScratch, transferScratch, instances, smallScratch, decals,
        decalLists, oceanWaves, smallDevice, smallReadback, particleJobs;
    // The live counts particleScratch holds after this slot's simulation, for whom.
    std::vector<entt::entity> particleCountEntities;
    bool particleCountsPending = false;
    EnvironmentSlot environment;   // what this slot's environment data buffer last received
    VkDescriptorSet sceneSets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};   // A, B: differ in binding 0 only
    VkDescriptorPool pool = VK_NULL_HANDLE;                           // pass-local sets, reset each frame
    std::vector<PendingWrite> pending;
    // Read-back buffers: the sky's light (16 KiB) and the exposure texel (8 bytes).
    Buffer skyReadback, exposureReadback;
    Buffer lampSpheres;            // the lamp culling's spheres (view space, range)
    Buffer clusterVisible;         // the cluster draw's list when the CPU makes it
    Buffer deformingStaging;       // the deforming meshes' vertices on their way up
    Buffer textureEditStaging;     // edited texture rows on their way up
    bool exposurePending = false;
    bool skyPending = false;
    bool renderedTarget = false;       // the slot's last use rendered a script render target
    std::vector<TargetReadback> targetReadbacks;
    VkImage targetsSeen = VK_NULL_HANDLE;   // the scene colour the sets point at
};

// The frame's targets at the render and output sizes; a script render target keeps a set of
// its own.
struct FrameTargets {
    Image sceneColor, sceneColorPyramid, mirrorColor, mirrorShown, mirrorNormalMotion, mirrorSpecular, mirrorWeight,
        mirrorDepth, normalMotion, specular, reflectionWeight, scratchColor, outputA, outputB, depth, depthCopy,
        msaaColor, msaaDepth, aoRaw, ao, halfStorage, rtSunShadow, rtLampShadow, halfA, halfB, fog, halfOutput, focusA, focusB,
        luminance64, luminance8;
    Image history[2], otherHistory[2];
    std::vector<Image> bloomDown, bloomUp;
    // Two-view frames: one view per layer of the scene colour, the depth and the surface targets
    // the reflections and TAA read per eye.
    VkImageView sceneColorLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkImageView depthLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkImageView normalMotionLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkImageView specularLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkImageView reflectionWeightLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    // The upscalers' targets.
    Image motionVectors, upscaled, hudless;
    // The fluid surfaces' images, made the first frame a surface is drawn: the splat's depth,
    // thickness and weighted motion, and the smoothing pair.
    Image fluidDepth, fluidThickness, fluidMotion, fluidSmooth[2];
    uint32_t views = 0;
};

// One view's images of the scene targets: a one-view frame's targets themselves, or one eye's
// layer of a two-view frame's (the image records with that layer's view, one layer).
struct ViewImages {
    Image sceneColor, depth, normalMotion, specular, reflectionWeight;
    int eye = 0;
};
ViewImages ViewImagesOf(const FrameTargets& targets, int eye);

} // namespace kx::vk
