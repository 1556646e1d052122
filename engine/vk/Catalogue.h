#pragma once
// The renderer's catalogue: every pipeline, descriptor set layout, pipeline layout and sampler
// Init makes, as plain records the passes it lends them to read.
#include <volk.h>

#include "vk/PendingPipeline.h"

namespace kx::vk {

// The catalogue: every pipeline Init builds (null: it could not be made). Those the first frame
// doesn't draw are still being made when it starts: reading one waits for it (vk/PendingPipeline.h).
struct Pipelines {
    PendingPipeline opaque = VK_NULL_HANDLE, opaqueSolid = VK_NULL_HANDLE, opaqueExtras = VK_NULL_HANDLE,
               opaqueSolidExtras = VK_NULL_HANDLE, opaqueRequest = VK_NULL_HANDLE,
               opaqueSolidRequest = VK_NULL_HANDLE, blendedExtras = VK_NULL_HANDLE,
               spriteBatch = VK_NULL_HANDLE, blendedSpriteBatch = VK_NULL_HANDLE,
               blendedExtrasDepth = VK_NULL_HANDLE, sky = VK_NULL_HANDLE, prepass = VK_NULL_HANDLE,
               prepassCutout = VK_NULL_HANDLE, equal = VK_NULL_HANDLE, equalExtras = VK_NULL_HANDLE,
               equalRequest = VK_NULL_HANDLE, shadowCaster = VK_NULL_HANDLE, vgShadowCaster = VK_NULL_HANDLE,
               vgPrepass = VK_NULL_HANDLE, vgOpaque = VK_NULL_HANDLE, particles = VK_NULL_HANDLE,
               ribbons = VK_NULL_HANDLE, additiveParticles = VK_NULL_HANDLE, additiveRibbons = VK_NULL_HANDLE,
               msaaPrepass = VK_NULL_HANDLE, msaaPrepassCutout = VK_NULL_HANDLE, vgMsaaPrepass = VK_NULL_HANDLE,
               opaqueOneSample = VK_NULL_HANDLE, opaqueSolidOneSample = VK_NULL_HANDLE,
               skyOneSample = VK_NULL_HANDLE;
    PendingPipeline tonemap = VK_NULL_HANDLE, tonemapHdr = VK_NULL_HANDLE, spatialUpscale = VK_NULL_HANDLE,
               hdr10Compose = VK_NULL_HANDLE, scrgbCompose = VK_NULL_HANDLE, eyeToWindow = VK_NULL_HANDLE,
               ssao = VK_NULL_HANDLE, aoBlur = VK_NULL_HANDLE, bloomDown = VK_NULL_HANDLE,
               bloomUp = VK_NULL_HANDLE, taa = VK_NULL_HANDLE, motion = VK_NULL_HANDLE, ssr = VK_NULL_HANDLE,
               ssrBlur = VK_NULL_HANDLE, ssrComposite = VK_NULL_HANDLE, sss = VK_NULL_HANDLE,
               volumetric = VK_NULL_HANDLE, volumetricCookies = VK_NULL_HANDLE, fogApply = VK_NULL_HANDLE, focus = VK_NULL_HANDLE,
               dof = VK_NULL_HANDLE, dofComposite = VK_NULL_HANDLE, motionBlur = VK_NULL_HANDLE,
               luminance = VK_NULL_HANDLE, reduce = VK_NULL_HANDLE, adapt = VK_NULL_HANDLE,
               atmosphere = VK_NULL_HANDLE;
    PendingPipeline particleSim = VK_NULL_HANDLE, particleKeys = VK_NULL_HANDLE, particleSort = VK_NULL_HANDLE,
               lampCull = VK_NULL_HANDLE, fluidSim = VK_NULL_HANDLE, fluidSplat = VK_NULL_HANDLE,
               fluidSplatAmounts = VK_NULL_HANDLE, fluidSmooth = VK_NULL_HANDLE, fluidSurface = VK_NULL_HANDLE,
               vgCull = VK_NULL_HANDLE,
               hairRibbons = VK_NULL_HANDLE, hzb = VK_NULL_HANDLE, reflectionDenoise = VK_NULL_HANDLE,
               shadingRate = VK_NULL_HANDLE;
};

// A set of scene pipelines standing in for 21 catalogue members (null: not made).
constexpr int kSceneSetSlots = 21;
struct SceneSet {
    VkPipeline slots[kSceneSetSlots] = {};
};

// The descriptor set layouts and pipeline layouts Init makes.
struct Layouts {
    VkDescriptorSetLayout scene = VK_NULL_HANDLE, post = VK_NULL_HANDLE, particle = VK_NULL_HANDLE,
                          vgCull = VK_NULL_HANDLE, hzb = VK_NULL_HANDLE, mesh = VK_NULL_HANDLE,
                          hair = VK_NULL_HANDLE, shadingRate = VK_NULL_HANDLE, denoise = VK_NULL_HANDLE,
                          lampCull = VK_NULL_HANDLE;
    VkPipelineLayout scenePipeline = VK_NULL_HANDLE, postPipeline = VK_NULL_HANDLE,
                     particlePipeline = VK_NULL_HANDLE, vgCullPipeline = VK_NULL_HANDLE,
                     hairPipeline = VK_NULL_HANDLE, hzbPipeline = VK_NULL_HANDLE, denoisePipeline = VK_NULL_HANDLE,
                     meshPipeline = VK_NULL_HANDLE, shadingRatePipeline = VK_NULL_HANDLE,
                     atmospherePipeline = VK_NULL_HANDLE, lampCullPipeline = VK_NULL_HANDLE;
};

// The samplers, in the order Init makes them.
struct Samplers {
    VkSampler texture = VK_NULL_HANDLE, environment = VK_NULL_HANDLE, clamped = VK_NULL_HANDLE,
              nearest = VK_NULL_HANDLE, nearestOneLevel = VK_NULL_HANDLE, shadow = VK_NULL_HANDLE;
};

} // namespace kx::vk
