// The end of a frame: automatic exposure, bloom, the tonemap (and the spatial upscale) into the
// frame's output, the interface pass with the HDR encode at presentation, and the helpers every
// full-screen pass uses.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/GlFogTonemap.h"
#include "render/RenderSettings.h"
#include "scene/WorldSettings.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

// A target the fragment shaders read goes to colour-attachment layout, and back.
void ToAttachment(VkCommandBuffer cmd, VkImage image, VkImageLayout from, uint32_t layer = 0, uint32_t layers = 1) {
    vk::ImageBarrier(cmd, image, from, kAttachment,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, layer, layers, 0, 1);
}

void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
    vk::ImageBarrier(cmd, image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
}

VkExtent2D SizeOf(const vk::Image& image) { return {image.width, image.height}; }

struct TonemapPush {
    glm::vec4 whiteBalance;
    glm::vec4 grade;
    glm::vec2 texel;
    float bloom, autoExposure, sharpen, lut, hdr, peak;
    glm::vec4 filter[3];
    glm::vec4 glitch;
};
static_assert(sizeof(TonemapPush) == 128, "the tonemap's push block is 128 bytes");

struct AdaptPush {
    float dt, bias, range;
    int32_t reset;
};

struct BloomDownPush {
    glm::vec2 texel;
    int32_t first;
};

struct SpatialPush {
    glm::vec2 size, texel;
    float sharpness;
};

struct ComposePush {
    float mode, paperWhite, hudNits;
};

} // namespace

void VkRenderer::FullscreenPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                                VkDescriptorSet images, const void* push, uint32_t pushSize, bool load) {
    vk::BeginColourRendering(cmd, target, extent, load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    DrawFullscreen(cmd, pipeline, {{0, 0}, extent}, images, push, pushSize);
}

void VkRenderer::FullscreenPassIn(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkRect2D area,
                                  VkDescriptorSet images, const void* push, uint32_t pushSize) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = target;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;   // within the area alone: the rest is kept
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = area;
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    vkCmdBeginRendering(cmd, &ri);
    DrawFullscreen(cmd, pipeline, area, images, push, pushSize);
}

void VkRenderer::DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkRect2D area, VkDescriptorSet images,
                                const void* push, uint32_t pushSize) {
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    PerFrame& frame = frames[ctx_->frameIndex];
    FlushFrameSetWrites(frame);
    const VkDescriptorSet sets[2] = {images, frame.sceneSets[0]};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.postPipeline, 0, 2, sets, 0, nullptr);
    if (pushSize) vkCmdPushConstants(cmd, layouts.postPipeline, kPushStages, 0, pushSize, push);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
}

VkDescriptorSet VkRenderer::AllocPostSet(const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs,
                                         bool nearest) {
    PerFrame& frame = frames[ctx_->frameIndex];
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.post;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || vkAllocateDescriptorSets(ctx_->device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    const size_t n = inputs.size();
    const size_t written = (n == 0 || ctx_->descriptorIndexing) ? n : 4;
    for (size_t i = 0; i < written; ++i) {
        const auto& [view, layout] = inputs[std::min(i, n - 1)];
        const bool pointSampled = nearest || layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
        WriteDescriptor(set, uint32_t(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                        pointSampled ? samplers.nearest : samplers.clamped, layout, 0);
    }
    return set;
}

vk::Image& VkRenderer::EnsurePostImage(vk::Image& image, VkExtent2D size, VkFormat format) {
    if (image.image && image.width == size.width && image.height == size.height && image.format == format)
        return image;
    DeferDestroy(image);
    image = ctx_->CreateImage(size.width, size.height, format,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    return image;
}

void VkRenderer::PostChain(VkCommandBuffer cmd, const Picture& picture, const WorldSettings& world, float dt,
                           float sharpen) {
    RunExposure(cmd, picture, world, dt);
    const VkImageView bloom = RunBloom(cmd, picture, world);
    Tonemap(cmd, picture, bloom, world, sharpen);
}

void VkRenderer::RunExposure(VkCommandBuffer cmd, const Picture& picture, const WorldSettings& world, float dt) {
    FrameTargets& t = frameTargets.Current();
    if (!world.auto_exposure) {
        exposure.TurnOff();
        return;
    }
    if (!pipelines.luminance || !pipelines.reduce || !pipelines.adapt || !t.luminance64.image || !exposure.Ready())
        return;
    const glm::vec2 cell(1.0f / 64.0f);
    // Each of these passes writes its whole target (its load is "don't care"): from the undefined
    // layout, last frame's contents are dropped, not kept through the transition.
    ToAttachment(cmd, t.luminance64.image, VK_IMAGE_LAYOUT_UNDEFINED);
    FullscreenPass(cmd, pipelines.luminance, t.luminance64.view, SizeOf(t.luminance64),
                   AllocPostSet({{picture.view, kRead}}, false), &cell, sizeof cell, false);
    ToShaderRead(cmd, t.luminance64.image);

    ToAttachment(cmd, t.luminance8.image, VK_IMAGE_LAYOUT_UNDEFINED);
    FullscreenPass(cmd, pipelines.reduce, t.luminance8.view, SizeOf(t.luminance8),
                   AllocPostSet({{t.luminance64.view, kRead}}, true), nullptr, 0, false);
    ToShaderRead(cmd, t.luminance8.image);

    const vk::Image& next = exposure.Next();
    const AdaptPush adapt{std::clamp(dt, 0.0f, 0.1f), world.exposure_bias, std::max(world.exposure_range, 0.0f),
                          exposure.Jumps() ? 1 : 0};
    ToAttachment(cmd, next.image, VK_IMAGE_LAYOUT_UNDEFINED);
    FullscreenPass(cmd, pipelines.adapt, next.view, {1, 1},
                   AllocPostSet({{t.luminance8.view, kRead}, {exposure.Adapted().view, kRead}}, true), &adapt,
                   sizeof adapt, false);

    // The new texel goes back to the CPU; it is read when this frame slot comes round again.
    PerFrame& frame = frames[ctx_->frameIndex];
    vk::ImageBarrier(cmd, next.image, kAttachment, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    if (frame.exposureReadback.buffer) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {1, 1, 1};
        vkCmdCopyImageToBuffer(cmd, next.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               frame.exposureReadback.buffer, 1, &region);
        vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        frame.exposurePending = true;
    }
    vk::ImageBarrier(cmd, next.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    exposure.Advance();
    ctx_->Timestamp("exposure");
}

VkImageView VkRenderer::RunBloom(VkCommandBuffer cmd, const Picture& picture, const WorldSettings& world) {
    FrameTargets& t = frameTargets.Current();
    bloomRan = false;
    if (!options.bloom || !(world.bloom > 0.0f) || t.bloomDown.empty() || !pipelines.bloomDown || !pipelines.bloomUp)
        return picture.view;
    const size_t n = t.bloomDown.size();
    for (size_t j = 0; j < n; ++j) {
        const VkImageView source = j == 0 ? picture.view : t.bloomDown[j - 1].view;
        const glm::vec2 size = j == 0 ? glm::vec2(picture.width, picture.height)
                                      : glm::vec2(t.bloomDown[j - 1].width, t.bloomDown[j - 1].height);
        const BloomDownPush push{1.0f / size, j == 0 ? 1 : 0};
        // Written whole (below): nothing of last frame's level is kept.
        ToAttachment(cmd, t.bloomDown[j].image, VK_IMAGE_LAYOUT_UNDEFINED);
        FullscreenPass(cmd, pipelines.bloomDown, t.bloomDown[j].view, SizeOf(t.bloomDown[j]),
                       AllocPostSet({{source, kRead}}, false), &push, sizeof push, false);
        ToShaderRead(cmd, t.bloomDown[j].image);
    }
    for (size_t i = n - 1; i >= 1; --i) {
        const vk::Image& below = i == n - 1 ? t.bloomDown[n - 1] : t.bloomUp[i];
        const glm::vec2 texel = 1.0f / glm::vec2(below.width, below.height);
        ToAttachment(cmd, t.bloomUp[i - 1].image, VK_IMAGE_LAYOUT_UNDEFINED);
        FullscreenPass(cmd, pipelines.bloomUp, t.bloomUp[i - 1].view, SizeOf(t.bloomUp[i - 1]),
                       AllocPostSet({{below.view, kRead}, {t.bloomDown[i - 1].view, kRead}}, false), &texel,
                       sizeof texel, false);
        ToShaderRead(cmd, t.bloomUp[i - 1].image);
    }
    bloomRan = true;
    ctx_->Timestamp("bloom");
    return n > 1 ? t.bloomUp[0].view : t.bloomDown[0].view;
}

void VkRenderer::Tonemap(VkCommandBuffer cmd, const Picture& picture, VkImageView bloom, const WorldSettings& world,
                         float sharpen) {
    vk::Context& c = *ctx_;
    const VkExtent2D window = c.swapchainExtent;
    const VkPipeline compose = c.hdrMode == 1 ? pipelines.hdr10Compose : c.hdrMode == 2 ? pipelines.scrgbCompose
                                                                                         : VK_NULL_HANDLE;
    const bool hdr = !output.image && compose;
    if (hdr) {
        EnsurePostImage(hdrPicture, window, VK_FORMAT_R16G16B16A16_SFLOAT);
        EnsurePostImage(hudImage, window, hudFormat);
        hdrPicturePending = true;
    }
    const bool spatial = spatialThisFrame && !hdr && !output.image;
    if (spatial) EnsurePostImage(spatialIntermediate, renderSize, c.swapchainFormat);

    VkImage targetImage = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    VkExtent2D extent = window;
    VkPipeline pipeline = pipelines.tonemap;
    uint32_t layer = 0;
    if (output.image) {
        targetImage = output.image;
        targetView = output.view;
        extent = {output.width, output.height};
        layer = output.layer;
    } else if (hdr) {
        targetImage = hdrPicture.image;
        targetView = hdrPicture.view;
        pipeline = pipelines.tonemapHdr;
    } else if (spatial) {
        targetImage = spatialIntermediate.image;
        targetView = spatialIntermediate.view;
        extent = renderSize;
    } else {
        targetImage = c.swapchainImages[c.imageIndex];
        targetView = c.swapchainViews[c.imageIndex];
    }
    if (!targetImage || !targetView || !pipeline) return;

    TonemapPush push{};
    push.whiteBalance = glm::vec4(WhiteBalance(world.temperature, world.tint), world.exposure);
    push.grade = {world.saturation, world.contrast, world.vignette, world.filmic ? 1.0f : 0.0f};
    push.texel = {1.0f / float(extent.width), 1.0f / float(extent.height)};
    push.bloom = bloomRan ? world.bloom * 0.06f : 0.0f;
    push.autoExposure = world.auto_exposure ? 1.0f : 0.0f;
    push.sharpen = sharpen;
    push.lut = grading.Loaded() ? 1.0f : 0.0f;
    push.hdr = hdr ? 1.0f : 0.0f;
    push.peak = std::max(options.hdr_peak, options.hdr_paper_white) / std::max(1.0f, options.hdr_paper_white);
    const float* m = options.colour_filter;   // row by row
    for (int column = 0; column < 3; ++column) push.filter[column] = {m[column], m[3 + column], m[6 + column], 0.0f};
    glm::vec2 seed(0.0f);
    GlitchParams(world, options.reduce_flashing, push.glitch, seed);
    push.filter[0].w = seed.x;
    push.filter[1].w = seed.y;
    push.filter[2].w = picture.width == extent.width && picture.height == extent.height ? 1.0f : 0.0f;

    const VkImageView table = grading.Loaded() ? grading.Table().view : picture.view;
    const VkImageView adaptation = exposure.Adapted().view ? exposure.Adapted().view : picture.view;
    ToAttachment(cmd, targetImage, VK_IMAGE_LAYOUT_UNDEFINED, layer);
    FullscreenPass(cmd, pipeline, targetView, extent,
                   AllocPostSet({{picture.view, kRead}, {bloom, kRead}, {adaptation, kRead}, {table, kRead}}, false),
                   &push, sizeof push, false);
    ctx_->Timestamp("tonemap");
    if (!spatial || !pipelines.spatialUpscale) return;

    ToShaderRead(cmd, spatialIntermediate.image);
    ToAttachment(cmd, c.swapchainImages[c.imageIndex], VK_IMAGE_LAYOUT_UNDEFINED);
    const SpatialPush up{glm::vec2(renderSize.width, renderSize.height),
                         1.0f / glm::vec2(renderSize.width, renderSize.height),
                         std::clamp(options.spatial_sharpness, 0.0f, 1.0f)};
    FullscreenPass(cmd, pipelines.spatialUpscale, c.swapchainViews[c.imageIndex], window,
                   AllocPostSet({{spatialIntermediate.view, kRead}}, false), &up, sizeof up, false);
    ctx_->Timestamp("spatial upscale");
}

void VkRenderer::DrawInterfaceInto(const Target& target, const ui::InterfaceDrawing& drawing) {
    if (!ctx_ || !target.image || !target.view || target.width == 0 || target.height == 0) return;
    vk::Context& c = *ctx_;
    const VkCommandBuffer cmd = c.Cmd();
    const VkExtent2D extent{target.width, target.height};
    interfaceGpu.targetFormat = c.swapchainFormat;
    interfaceGpu.targetExtent = extent;
    vk::ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    vk::BeginColourRendering(cmd, target.view, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}});
    interfaceGpu.Record(cmd, drawing);
    vkCmdEndRendering(cmd);
}

void VkRenderer::PresentHud(const HudCallback& hud) {
    if (!ctx_ || ctx_->swapchainImages.empty()) return;
    vk::Context& c = *ctx_;
    const VkCommandBuffer cmd = c.Cmd();
    const VkImage window = c.swapchainImages[c.imageIndex];
    const bool hdr = hdrPicturePending && c.hdrMode != 0 && hudImage.image;
    interfaceGpu.targetFormat = hdr ? hudImage.format : c.swapchainFormat;
    interfaceGpu.targetExtent = c.swapchainExtent;
    if (hdr) {
        ToAttachment(cmd, hudImage.image, VK_IMAGE_LAYOUT_UNDEFINED);
        vk::BeginColourRendering(cmd, hudImage.view, c.swapchainExtent, VK_ATTACHMENT_LOAD_OP_CLEAR);
    } else {
        // The tonemap's writes come before the interface's.
        vk::ImageBarrier(cmd, window, kAttachment, kAttachment, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        vk::BeginColourRendering(cmd, c.swapchainViews[c.imageIndex], c.swapchainExtent, VK_ATTACHMENT_LOAD_OP_LOAD);
    }
    if (hud) hud(cmd);
    vkCmdEndRendering(cmd);
    if (!hdr) return;

    hdrPicturePending = false;
    ToShaderRead(cmd, hudImage.image);
    ToShaderRead(cmd, hdrPicture.image);
    ToAttachment(cmd, window, VK_IMAGE_LAYOUT_UNDEFINED);
    const VkPipeline compose = c.hdrMode == 1 ? pipelines.hdr10Compose : pipelines.scrgbCompose;
    const float paperWhite = std::max(1.0f, options.hdr_paper_white);
    const ComposePush push{c.hdrMode == 1 ? 1.0f : 2.0f, paperWhite,
                           paperWhite * std::clamp(options.hud_brightness, 0.25f, 4.0f)};
    if (compose)
        FullscreenPass(cmd, compose, c.swapchainViews[c.imageIndex], c.swapchainExtent,
                       AllocPostSet({{hdrPicture.view, kRead}, {hudImage.view, kRead}}, false), &push, sizeof push,
                       false);
    c.Timestamp("HDR encode");
}

} // namespace kx
