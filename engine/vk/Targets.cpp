// The renderer's side of the frame targets (vk/FrameTargetImages.h): what it redoes after a new
// set (its frame sets pointed at the images, the exposure pair made once, the histories taken as
// empty) and its answers to the upscalers' and the fluid surfaces' images.
#include "base/Log.h"
#include "vk/FrameTargetImages.h"
#include "vk/VkRenderer.h"

namespace kx {

void VkRenderer::PointSetsAtTargets(PerFrame& frame) {
    const FrameTargets& t = frameTargets.Current();
    const uint32_t read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, depthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    const uint32_t sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    WriteFrameDescriptor(frame, 33, sampled, VK_NULL_HANDLE, t.sceneColorPyramid.view, samplers.clamped, read, 2);
    WriteFrameDescriptor(frame, 33, sampled, VK_NULL_HANDLE, t.mirrorShown.view, samplers.clamped, read, 3);
    WriteFrameDescriptor(frame, 33, sampled, VK_NULL_HANDLE, t.depthCopy.view, samplers.nearest, depthRead, 4);
    WriteFrameDescriptor(frame, 33, sampled, VK_NULL_HANDLE, t.rtSunShadow.view, samplers.nearest, read, 5);
    if (t.rtLampShadow.view)
        WriteFrameDescriptor(frame, 33, sampled, VK_NULL_HANDLE, t.rtLampShadow.view, samplers.nearest, read, 6);
    WriteFrameDescriptor(frame, 9, sampled, VK_NULL_HANDLE, t.ao.view, samplers.clamped, read, 0);
    WriteFrameDescriptor(frame, 16, sampled, VK_NULL_HANDLE, t.depthLayers[0] ? t.depthLayers[0] : t.depth.view,
                         samplers.nearest, depthRead, 0);
    frame.targetsSeen = t.sceneColor.image;
}

void VkRenderer::EnsureTargets(VkExtent2D output, VkExtent2D render, unsigned views) {
    const vk::TargetsMade made = frameTargets.Ensure({output, render, views, perEyeMode || views == 2, start.bloom_levels});
    if (!made.remade) return;
    rayTracing.lampMaskTooWide = !made.lampMaskFits;
    if (rayTracing.lampMaskTooWide && !rayTracing.lampMaskWarned++)
        Log(LogLevel::Warn, "Vulkan: ray-traced lamp shadows are off at a render size of %u x %u (their mask would pass %u texels)",
            render.width, render.height, ctx_->properties.limits.maxImageDimension2D);
    post.Exposure().Ensure(*ctx_);
    for (PerFrame& f : frames) PointSetsAtTargets(f);
    // New history images hold nothing yet, the other eye's pair neither.
    temporal.Histories().taa = false;
    temporal.ForgetOtherEyeTaa();
    effects.SetFocusValid(false);
}

void VkRenderer::EnsureFsrTargets(VkExtent2D output, VkExtent2D render, bool upscale, bool frameGeneration) {
    if (frameTargets.EnsureUpscaler(output, render, upscale, frameGeneration).upscaled)
        temporal.Histories().upscaler = false;
}

} // namespace kx
