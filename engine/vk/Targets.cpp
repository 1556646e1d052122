// The frame's targets at the render and output sizes, made again when a size or the view count
// changes, and the upscalers' targets.
#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "vk/LampShadows.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageUsageFlags S = VK_IMAGE_USAGE_SAMPLED_BIT, C = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            D = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, T = VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT,
                            St = VK_IMAGE_USAGE_STORAGE_BIT, TS = VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                            TD = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkFormat kRgba16 = VK_FORMAT_R16G16B16A16_SFLOAT;

uint32_t Half(uint32_t side) { return std::max(side / 2, 1u); }

bool IsDepth(VkFormat f) {
    return f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D24_UNORM_S8_UINT;
}

// Moves new images from undefined to their resting layouts in one submission: colour images the
// shaders read to shader-read, depth images to depth-read-only; the scene colour starts black.
void RestNewImages(vk::Context& c, const std::vector<const vk::Image*>& images, const vk::Image* clearBlack) {
    std::vector<VkImageView> clearViews;
    if (clearBlack && clearBlack->image)
        for (uint32_t layer = 0; layer < clearBlack->layers; ++layer)
            clearViews.push_back(
                c.CreateImageView(clearBlack->image, clearBlack->format, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1));
    c.SubmitNow([&](VkCommandBuffer cmd) {
        for (const vk::Image* i : images) {
            if (!i->image) continue;
            if (i == clearBlack) {
                vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
                for (VkImageView view : clearViews) {
                    vk::BeginColourRendering(cmd, view, {i->width, i->height}, VK_ATTACHMENT_LOAD_OP_CLEAR);
                    vkCmdEndRendering(cmd);
                }
                vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
                continue;
            }
            const bool depth = IsDepth(i->format);
            vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_UNDEFINED,
                             depth ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                             depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
        }
    });
    for (VkImageView view : clearViews)
        if (view) vkDestroyImageView(c.device, view, nullptr);
}

} // namespace

void VkRenderer::PointSetsAtTargets(PerFrame& frame) {
    const FrameTargets& t = targets;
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
    FrameTargets& t = targets;
    const bool remake = !t.sceneColor.image || t.sceneColor.width != render.width ||
                        t.sceneColor.height != render.height || t.history[0].width != output.width ||
                        t.history[0].height != output.height || (perEyeMode && !t.otherHistory[0].image) ||
                        t.views != views;
    if (!remake) return;
    vk::Context& c = *ctx_;
    vkDeviceWaitIdle(c.device);
    DestroyTargets(t);
    t.views = views;
    const uint32_t W = render.width, H = render.height, OW = output.width, OH = output.height;
    const uint32_t hw = Half(W), hh = Half(H);
    const VkImageViewType layered = views == 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    const auto make = [&c](uint32_t w, uint32_t h, VkFormat f, VkImageUsageFlags u, uint32_t mips = 1,
                           uint32_t layers = 1, VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D,
                           VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT) {
        return c.CreateImage(std::max(w, 1u), std::max(h, 1u), f, u, mips, layers, type, samples);
    };
    t.sceneColor = make(W, H, hdrFormat, TS | S | C, 1, views, layered);
    // The scene behind glass keeps level 0 alone where the HDR format can't be blitted.
    const uint32_t pyramidLevels =
        hdrBlits ? uint32_t(std::floor(std::log2(double(std::max(views * W, H))))) + 1 : 1u;
    t.sceneColorPyramid = make(views * W, H, hdrFormat, TS | TD | S, pyramidLevels);
    // The mirror view draws into mirrorColor; surfaces read the copy in mirrorShown (slot 3), so
    // no texture the mirror view's draws may sample is its own attachment.
    t.mirrorColor = make(hw, hh, hdrFormat, TS | S | C);
    t.mirrorShown = make(hw, hh, hdrFormat, TD | S);
    t.mirrorNormalMotion = make(hw, hh, kRgba16, S | C);
    t.mirrorSpecular = make(hw, hh, kRgba16, S | C);
    t.mirrorWeight = make(hw, hh, VK_FORMAT_R8G8B8A8_UNORM, S | C);
    t.mirrorDepth = make(hw, hh, depthFormat, S | D);
    // The scene pass's other targets: a layer for each view, as the colour's.
    t.normalMotion = make(W, H, kRgba16, TS | S | C, 1, views, layered);   // copied back by the one-shot read-back
    t.specular = make(W, H, kRgba16, S | C, 1, views, layered);
    t.reflectionWeight = make(W, H, VK_FORMAT_R8G8B8A8_UNORM, S | C, 1, views, layered);
    // The reflections' composite and the after-TAA effects' outputs become the picture, which the
    // upscalers and the read-backs may copy from.
    t.scratchColor = make(W, H, kRgba16, TS | S | C);
    t.outputA = make(OW, OH, kRgba16, TS | S | C);
    t.outputB = make(OW, OH, kRgba16, TS | S | C);
    t.depth = make(W, H, depthFormat, TS | S | D, 1, views, layered);
    t.depthCopy = make(views * W, H, depthFormat, TD | S);   // the views side by side
    const auto samples = VkSampleCountFlagBits(c.sceneSamples);
    if (c.sceneSamples > 1) {
        t.msaaColor = make(W, H, hdrFormat, C | T, 1, views, layered, samples);
        t.msaaDepth = make(W, H, depthFormat, D | T, 1, views, layered, samples);
    }
    t.aoRaw = make(hw, hh, VK_FORMAT_R8_UNORM, S | C);
    t.ao = make(views * hw, hh, VK_FORMAT_R8_UNORM, S | C);   // the views side by side
    t.halfStorage = make(hw, hh, kRgba16, S | St | C);
    t.rtSunShadow = make(W, H, VK_FORMAT_R32_SFLOAT, S | St);
    // The traced lamps' mask holds four render-sized blocks (four slots a texel), laid out to fit
    // the device's largest image; past that the lamps keep their shadow maps.
    const uint32_t largest = c.properties.limits.maxImageDimension2D;
    const vk::LampMaskLayout mask = vk::ChooseLampMaskLayout(W, H, largest);
    rayTracing.lampMaskTooWide = mask.columns == 0;
    if (rayTracing.lampMaskTooWide && !rayTracing.lampMaskWarned++)
        Log(LogLevel::Warn, "Vulkan: ray-traced lamp shadows are off at a render size of %u x %u (their mask would pass %u texels)",
            W, H, largest);
    else if (!rayTracing.lampMaskTooWide)
        t.rtLampShadow = make(mask.width, mask.height, VK_FORMAT_R8G8B8A8_UNORM, S | St);
    t.halfA = make(hw, hh, kRgba16, S | St | C);   // the reflection image: traced reflections write it too
    t.halfB = make(hw, hh, kRgba16, S | C);
    t.fog = make(hw, hh, kRgba16, S | C);
    t.halfOutput = make(Half(OW), OH > 3 ? OH / 2 : 1, kRgba16, S | C);
    t.focusA = make(1, 1, VK_FORMAT_R32_SFLOAT, S | C);
    t.focusB = make(1, 1, VK_FORMAT_R32_SFLOAT, S | C);
    t.luminance64 = make(64, 64, VK_FORMAT_R32_SFLOAT, S | C);
    t.luminance8 = make(8, 8, VK_FORMAT_R32_SFLOAT, S | C);
    const bool newExposure = !exposure[0].image;
    if (newExposure)
        for (vk::Image& e : exposure) e = make(1, 1, VK_FORMAT_R32G32_SFLOAT, TS | S | C);
    for (vk::Image& h : t.history) h = make(OW, OH, kRgba16, S | C);
    if (perEyeMode)
        for (vk::Image& h : t.otherHistory) h = make(OW, OH, kRgba16, S | C);
    uint32_t bw = OW / 2, bh = OH / 2;
    while (bw > 7 && bh > 7 && int32_t(t.bloomDown.size()) < start.bloom_levels) {
        t.bloomDown.push_back(make(bw, bh, kRgba16, S | C));
        bw /= 2;
        bh /= 2;
    }
    for (size_t i = 0; i + 1 < t.bloomDown.size(); ++i)
        t.bloomUp.push_back(make(t.bloomDown[i].width, t.bloomDown[i].height, kRgba16, S | C));
    if (views == 2)
        for (uint32_t layer = 0; layer < 2; ++layer) {
            t.sceneColorLayers[layer] = c.CreateImageView(t.sceneColor.image, hdrFormat, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
            t.depthLayers[layer] = c.CreateImageView(t.depth.image, depthFormat, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
        }

    for (PerFrame& f : frames) PointSetsAtTargets(f);
    std::vector<const vk::Image*> rest = {
        &t.sceneColor, &t.sceneColorPyramid, &t.mirrorColor, &t.mirrorShown, &t.mirrorNormalMotion, &t.mirrorSpecular, &t.mirrorWeight,
        &t.mirrorDepth, &t.normalMotion, &t.specular, &t.reflectionWeight, &t.scratchColor, &t.outputA, &t.outputB,
        &t.depth, &t.depthCopy, &t.aoRaw, &t.ao, &t.halfStorage, &t.rtSunShadow, &t.rtLampShadow, &t.halfA, &t.halfB,
        &t.fog, &t.halfOutput, &t.focusA, &t.focusB, &t.luminance64, &t.luminance8, &t.history[0], &t.history[1]};
    if (newExposure) rest.insert(rest.end(), {&exposure[0], &exposure[1]});
    if (perEyeMode) rest.insert(rest.end(), {&t.otherHistory[0], &t.otherHistory[1]});
    for (const vk::Image& b : t.bloomDown) rest.push_back(&b);
    for (const vk::Image& b : t.bloomUp) rest.push_back(&b);
    RestNewImages(c, rest, &t.sceneColor);
    temporal.Histories().taa = false;
    focusValid = false;
}

void VkRenderer::EnsureFsrTargets(VkExtent2D output, VkExtent2D render, bool upscale, bool frameGeneration) {
    vk::Context& c = *ctx_;
    FrameTargets& t = targets;
    std::vector<const vk::Image*> made;
    if (!t.motionVectors.image) {
        t.motionVectors = c.CreateImage(render.width, render.height, VK_FORMAT_R16G16_SFLOAT, S | C);
        made.push_back(&t.motionVectors);
    }
    if (upscale && !t.upscaled.image) {
        t.upscaled = c.CreateImage(output.width, output.height, kRgba16, S | St | C | TD);
        temporal.Histories().upscaler = false;
        made.push_back(&t.upscaled);
    }
    if (frameGeneration && (!t.hudless.image || t.hudless.format != c.swapchainFormat)) {
        if (t.hudless.image) DeferDestroy(t.hudless);
        t.hudless = c.CreateImage(output.width, output.height, c.swapchainFormat, TD | S);
        made.push_back(&t.hudless);
    }
    if (!made.empty()) RestNewImages(c, made, nullptr);
}

bool VkRenderer::EnsureFluidTargets(VkExtent2D render) {
    vk::Context& c = *ctx_;
    FrameTargets& t = targets;
    vk::Image* images[5] = {&t.fluidDepth, &t.fluidThickness, &t.fluidMotion, &t.fluidSmooth[0], &t.fluidSmooth[1]};
    if (t.fluidDepth.image && t.fluidDepth.width == render.width && t.fluidDepth.height == render.height) return true;
    vkDeviceWaitIdle(c.device);
    for (vk::Image* i : images) c.DestroyImage(*i);
    const VkFormat formats[5] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16_SFLOAT, kRgba16, VK_FORMAT_R32G32_SFLOAT,
                                 VK_FORMAT_R32G32_SFLOAT};
    std::vector<const vk::Image*> made;
    for (int i = 0; i < 5; ++i) {
        *images[i] = c.CreateImage(std::max(render.width, 1u), std::max(render.height, 1u), formats[i], S | C);
        if (!images[i]->image) {
            for (vk::Image* m : images) c.DestroyImage(*m);
            return false;
        }
        made.push_back(images[i]);
    }
    RestNewImages(c, made, nullptr);
    return true;
}

} // namespace kx
