// The SpaceWarp pass: each opaque surface's motion since last frame (through this frame's view,
// so the head's own movement stays out) and its depth, into the warp target the headset layer or
// the self-test gives; the self-test's images are read back for SpaceWarpSample.
#include <algorithm>

#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kColour = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthStencil = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 kDepthTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 kDepthWrite =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

VkImageAspectFlags DepthAspects(uint32_t format) {
    const bool stencil = format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
                         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    return stencil ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                   : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT);
}

} // namespace

void VkRenderer::BindSceneDraw(VkCommandBuffer cmd, VkPipeline pipeline) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1,
                            &frames[ctx_->frameIndex].sceneSets[0], 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
}

VkRenderer::WarpTarget* VkRenderer::TestWarp(VkExtent2D size) {
    if (!ctx_) return warpTests;
    vk::Context& c = *ctx_;
    if (warpTestColor.image && warpTestColor.width == size.width && warpTestColor.height == size.height)
        return warpTests;
    vkDeviceWaitIdle(c.device);
    ReleaseSpaceWarpTest();
    const uint32_t w = std::max(size.width, 1u), h = std::max(size.height, 1u);
    warpTestColor = c.CreateImage(w, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 2,
                                  VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    warpTestDepth = c.CreateImage(w, h, VK_FORMAT_D32_SFLOAT,
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1, 2,
                                  VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    warpReadback = c.CreateBuffer(size_t(w) * h * 24, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!warpTestColor.image || !warpTestDepth.image || !warpReadback.buffer) return warpTests;
    // Both layers, then each layer alone.
    for (int i = 0; i < 3; ++i) {
        WarpTarget& t = warpTests[i];
        t = {};
        t.colorImage = warpTestColor.image;
        t.depthImage = warpTestDepth.image;
        t.firstLayer = i == 2 ? 1u : 0u;
        t.layerCount = i == 0 ? 2u : 1u;
        t.colorView = i == 0 ? warpTestColor.view
                             : c.CreateImageView(warpTestColor.image, VK_FORMAT_R16G16B16A16_SFLOAT,
                                                 VK_IMAGE_VIEW_TYPE_2D, t.firstLayer, 1, 1);
        t.depthView = i == 0 ? warpTestDepth.view
                             : c.CreateImageView(warpTestDepth.image, VK_FORMAT_D32_SFLOAT, VK_IMAGE_VIEW_TYPE_2D,
                                                 t.firstLayer, 1, 1);
        if (i > 0) warpTestViews.insert(warpTestViews.end(), {t.colorView, t.depthView});
        t.width = w;
        t.height = h;
    }
    warpReadbackWidth = w;
    warpReadbackHeight = h;
    const VkImage colour = warpTestColor.image, depth = warpTestDepth.image;
    c.SubmitNow([colour, depth](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, colour, VK_IMAGE_LAYOUT_UNDEFINED, kColour, VK_PIPELINE_STAGE_2_NONE, 0, kColourOut,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        vk::ImageBarrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, kDepthTests, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
    });
    return warpTests;
}

void VkRenderer::ReleaseSpaceWarpTest() {
    if (!ctx_) return;
    for (VkImageView v : warpTestViews)
        if (v) vkDestroyImageView(ctx_->device, v, nullptr);
    warpTestViews.clear();
    ctx_->DestroyImage(warpTestColor);
    ctx_->DestroyImage(warpTestDepth);
    if (warpReadback.buffer) ctx_->DestroyBuffer(warpReadback);
    warpReadbackWidth = warpReadbackHeight = 0;
    for (WarpTarget& t : warpTests) t = {};
}

void VkRenderer::ReleaseSpaceWarp() {
    ReleaseSpaceWarpTest();
    for (VkPipeline& p : warpPipelines) {
        if (p && ctx_) vkDestroyPipeline(ctx_->device, p, nullptr);
        p = VK_NULL_HANDLE;
    }
    warpPipelineFormats[0] = warpPipelineFormats[1] = 0;
}

VkPipeline VkRenderer::SpaceWarpPipeline(bool multiview) {
    vk::Context& c = *ctx_;
    if (warpPipelineFormats[0] != warp.colorFormat || warpPipelineFormats[1] != warp.depthFormat) {
        vkDeviceWaitIdle(c.device);
        for (VkPipeline& p : warpPipelines) {
            if (p) vkDestroyPipeline(c.device, p, nullptr);
            p = VK_NULL_HANDLE;
        }
        warpPipelineFormats[0] = warp.colorFormat;
        warpPipelineFormats[1] = warp.depthFormat;
    }
    VkPipeline& p = warpPipelines[multiview ? 1 : 0];
    if (!p) {
        PipelineDesc d;
        d.colorFormats = {VkFormat(warp.colorFormat)};
        d.depthFormat = VkFormat(warp.depthFormat);
        d.depthTest = d.depthWrite = true;
        d.vertexInput = true;
        d.multiview = multiview;
        d.defines = "#define KX_SPACEWARP 1\n";
        p = MakePipeline("vk_mesh.vert", "vk_spacewarp.frag", d, layouts.scenePipeline);
    }
    return p;
}

void VkRenderer::DrawSpaceWarp(VkCommandBuffer cmd) {
    const WarpTarget t = warp;
    if (!t.colorImage || !t.depthImage || !t.width || !t.height || !vertexBuffer.buffer || !indexBuffer.buffer) return;
    const bool multiview = sceneViewMask != 0;
    const VkPipeline pipeline = SpaceWarpPipeline(multiview);
    if (!pipeline) return;
    const uint32_t layers = std::max(t.layerCount, 1u);
    const VkImageAspectFlags depthAspects = DepthAspects(t.depthFormat);
    vk::ImageBarrier(cmd, t.colorImage, VK_IMAGE_LAYOUT_UNDEFINED, kColour, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                     kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, t.firstLayer,
                     layers);
    vk::ImageBarrier(cmd, t.depthImage, VK_IMAGE_LAYOUT_UNDEFINED, kDepthStencil, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     0, kDepthTests, kDepthWrite, depthAspects, t.firstLayer, layers);
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = t.colorView;
    colour.imageLayout = kColour;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = t.depthView;
    depth.imageLayout = kDepthStencil;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {t.width, t.height}};
    ri.layerCount = 1;
    ri.viewMask = multiview ? 3u : 0u;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(t.width), float(t.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {t.width, t.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    BindSceneDraw(cmd, pipeline);
    // The opaque list alone: culled batches, blended surfaces and sprites have no motion here.
    const vk::SceneGather& g = *gather;
    drawPointers.clear();
    for (const vk::Draw& d : g.opaque)
        if (!d.shadowOnly && !d.hiddenFromCamera && !d.culled) drawPointers.push_back(&d);
    vk::RunSettings run;
    run.morphs = &g.morphs;
    const int32_t draws = stats.draws, instanced = stats.instanced;
    RecordDraws(cmd, drawPointers, run);
    stats.draws = draws;
    stats.instanced = instanced;
    vkCmdEndRendering(cmd);
    if (t.colorImage == warpTestColor.image && warpReadback.buffer) ReadBackSpaceWarp(cmd, t, depthAspects);
}

// Each drawn layer's motion at width x height x layer x 8 bytes and its depth at
// width x height x (layer + 4) x 4 bytes of the read-back buffer.
void VkRenderer::ReadBackSpaceWarp(VkCommandBuffer cmd, const WarpTarget& t, VkImageAspectFlags depthAspects) {
    const uint32_t layers = std::max(t.layerCount, 1u);
    vk::ImageBarrier(cmd, t.colorImage, kColour, kSource, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                     t.firstLayer, layers);
    vk::ImageBarrier(cmd, t.depthImage, kDepthStencil, kSource, kDepthTests, kDepthWrite,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, depthAspects, t.firstLayer,
                     layers);
    const VkDeviceSize texels = VkDeviceSize(t.width) * t.height;
    for (uint32_t i = t.firstLayer; i < t.firstLayer + layers; ++i) {
        VkBufferImageCopy motion{};
        motion.bufferOffset = texels * i * 8;
        motion.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, i, 1};
        motion.imageExtent = {t.width, t.height, 1};
        vkCmdCopyImageToBuffer(cmd, t.colorImage, kSource, warpReadback.buffer, 1, &motion);
        VkBufferImageCopy depth = motion;
        depth.bufferOffset = texels * (i + 4) * 4;
        depth.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cmd, t.depthImage, kSource, warpReadback.buffer, 1, &depth);
    }
    vk::ImageBarrier(cmd, t.colorImage, kSource, kColour, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, t.firstLayer, layers);
    vk::ImageBarrier(cmd, t.depthImage, kSource, kDepthStencil, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, kDepthTests, kDepthWrite, depthAspects, t.firstLayer, layers);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
}

} // namespace kx
