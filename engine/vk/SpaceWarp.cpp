// The SpaceWarp pass: the motion and depth of the opaque surfaces into the warp target, and the
// self-test's images and read-back.
#include "vk/SpaceWarp.h"

#include <algorithm>
#include <cstring>

#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

// Draws opaque geometry into a colour and depth target pair, either both eyes at once through
// multiview or one eye alone. Record is the centre: it takes a pipeline from PipelineFor, clears
// the target, and lets the caller's callbacks bind and draw. When the target is one of those
// TestTargets made, the same command buffer goes on to copy the result into a host-visible buffer,
// which Sample reads after the work is submitted. Init must come first, since the methods do
// nothing useful without the device it stores.
constexpr VkImageLayout kColour = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthStencil = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 kDepthTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 kDepthWrite =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

// Barriers on a combined format have to name both aspects, while a depth-only format such as
// D32_SFLOAT has no stencil to name. Formats outside these three count as depth only.
VkImageAspectFlags DepthAspects(uint32_t format) {
    const bool stencil = format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
                         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    return stencil ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                   : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT);
}

} // namespace

void SpaceWarpPass::Init(Context& device, SpaceWarpPipelineMaker makePipeline) {
    device_ = &device;
    makePipeline_ = std::move(makePipeline);
}

// Returns three targets over one pair of two-layer images: entry 0 covers both layers, entry 1
// layer 0 and entry 2 layer 1. A call with the size already held returns them unchanged; another
// size rebuilds everything. Without a device, or when an image or the buffer can't be made, the
// entries are left cleared, and Record skips such a target.
SpaceWarpPass::Target* SpaceWarpPass::TestTargets(VkExtent2D size) {
    if (!device_) return tests;
    Context& c = *device_;
    if (testColor.image && testColor.width == size.width && testColor.height == size.height)
        return tests;
    // Frames still in flight may use the old images and views, which ReleaseTest destroys at once.
    vkDeviceWaitIdle(c.device);
    ReleaseTest();
    const uint32_t w = std::max(size.width, 1u), h = std::max(size.height, 1u);
    testColor = c.CreateImage(w, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 2,
                              VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    testDepth = c.CreateImage(w, h, VK_FORMAT_D32_SFLOAT,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1, 2,
                              VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    // 24 bytes a texel: two layers of motion at 8 bytes (four halves) and two layers of depth at
    // 4.
    readback = c.CreateBuffer(size_t(w) * h * 24, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!testColor.image || !testDepth.image || !readback.buffer) return tests;
    // Both layers, then each layer alone.
    for (int i = 0; i < 3; ++i) {
        Target& t = tests[i];
        t = {};
        t.colorImage = testColor.image;
        t.depthImage = testDepth.image;
        t.firstLayer = i == 2 ? 1u : 0u;
        t.layerCount = i == 0 ? 2u : 1u;
        t.colorView = i == 0 ? testColor.view
                             : c.CreateImageView(testColor.image, VK_FORMAT_R16G16B16A16_SFLOAT,
                                                 VK_IMAGE_VIEW_TYPE_2D, t.firstLayer, 1, 1);
        t.depthView = i == 0 ? testDepth.view
                             : c.CreateImageView(testDepth.image, VK_FORMAT_D32_SFLOAT, VK_IMAGE_VIEW_TYPE_2D,
                                                 t.firstLayer, 1, 1);
        // Only the single-layer views are listed for destruction here; entry 0 borrows the images'
        // own views.
        if (i > 0) testViews.insert(testViews.end(), {t.colorView, t.depthView});
        t.width = w;
        t.height = h;
    }
    // Set only once everything exists, so Sample keeps returning false after a failed build.
    readbackWidth = w;
    readbackHeight = h;
    const VkImage colour = testColor.image, depth = testDepth.image;
    c.SubmitNow([colour, depth](VkCommandBuffer cmd) {
        ImageBarrier(cmd, colour, VK_IMAGE_LAYOUT_UNDEFINED, kColour, VK_PIPELINE_STAGE_2_NONE, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        ImageBarrier(cmd, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, kDepthTests, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
    });
    return tests;
}

void SpaceWarpPass::ReleaseTest() {
    if (!device_) return;
    for (VkImageView v : testViews)
        if (v) vkDestroyImageView(device_->device, v, nullptr);
    testViews.clear();
    device_->DestroyImage(testColor);
    device_->DestroyImage(testDepth);
    if (readback.buffer) device_->DestroyBuffer(readback);
    readbackWidth = readbackHeight = 0;
    for (Target& t : tests) t = {};
}

// The test images go first because ReleaseTest needs device_, which is cleared last. Pipelines are
// destroyed without a wait, so the GPU must have finished with them before this call.
void SpaceWarpPass::Release() {
    ReleaseTest();
    for (VkPipeline& p : pipelines) {
        if (p && device_) vkDestroyPipeline(device_->device, p, nullptr);
        p = VK_NULL_HANDLE;
    }
    pipelineFormats[0] = pipelineFormats[1] = 0;
    device_ = nullptr;
}

// Pipelines are built on first use and kept, slot 0 for a single eye and slot 1 for multiview.
// They are tied to the attachment formats, so a change of either format drops both. A null result
// from the maker isn't remembered: the next call tries again.
VkPipeline SpaceWarpPass::PipelineFor(const Target& warp, bool multiview) {
    Context& c = *device_;
    if (pipelineFormats[0] != warp.colorFormat || pipelineFormats[1] != warp.depthFormat) {
        vkDeviceWaitIdle(c.device);
        for (VkPipeline& p : pipelines) {
            if (p) vkDestroyPipeline(c.device, p, nullptr);
            p = VK_NULL_HANDLE;
        }
        pipelineFormats[0] = warp.colorFormat;
        pipelineFormats[1] = warp.depthFormat;
    }
    VkPipeline& p = pipelines[multiview ? 1 : 0];
    if (!p) {
        PipelineDesc d;
        d.colorFormats = {VkFormat(warp.colorFormat)};
        d.depthFormat = VkFormat(warp.depthFormat);
        d.depthTest = d.depthWrite = true;
        d.vertexInput = true;
        d.multiview = multiview;
        d.defines = "#define KX_SPACEWARP 1\n";
        p = makePipeline_(d);
    }
    return p;
}

// A target or draw set that fails the checks, or a missing pipeline, leaves the command buffer
// untouched, so the target isn't even cleared.
void SpaceWarpPass::Record(VkCommandBuffer cmd, const Target& t, const SpaceWarpDraws& draws) {
    if (!device_ || !t.colorImage || !t.depthImage || !t.width || !t.height || !draws.meshBuffers) return;
    const bool multiview = draws.multiview;
    const VkPipeline pipeline = PipelineFor(t, multiview);
    if (!pipeline) return;
    const uint32_t layers = std::max(t.layerCount, 1u);
    const VkImageAspectFlags depthAspects = DepthAspects(t.depthFormat);
    // Starting from UNDEFINED discards the old texels, which is fine because both attachments are
    // cleared over the whole area. It also means the layout the target was left in doesn't matter.
    ImageBarrier(cmd, t.colorImage, VK_IMAGE_LAYOUT_UNDEFINED, kColour, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                 kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, t.firstLayer,
                 layers);
    ImageBarrier(cmd, t.depthImage, VK_IMAGE_LAYOUT_UNDEFINED, kDepthStencil, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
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
    // Mask 3 sends views 0 and 1 to layers 0 and 1 of the attachment views, so a multiview target
    // needs two-layer views. With a mask of 0, layerCount applies and one layer is drawn.
    ri.viewMask = multiview ? 3u : 0u;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(t.width), float(t.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {t.width, t.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    draws.bind(cmd, pipeline);
    draws.recordOpaque(cmd);
    vkCmdEndRendering(cmd);
    // Other targets lack a place in the read-back buffer and are left in their attachment layouts.
    if (t.colorImage == testColor.image && readback.buffer) ReadBack(cmd, t, depthAspects);
}

// Each drawn layer's motion at width x height x layer x 8 bytes and its depth at
// width x height x (layer + 4) x 4 bytes of the read-back buffer.
void SpaceWarpPass::ReadBack(VkCommandBuffer cmd, const Target& t, VkImageAspectFlags depthAspects) {
    const uint32_t layers = std::max(t.layerCount, 1u);
    ImageBarrier(cmd, t.colorImage, kColour, kSource, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                 t.firstLayer, layers);
    ImageBarrier(cmd, t.depthImage, kDepthStencil, kSource, kDepthTests, kDepthWrite,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, depthAspects, t.firstLayer,
                 layers);
    const VkDeviceSize texels = VkDeviceSize(t.width) * t.height;
    // Offsets follow the image's layer, not the target's, so an eye drawn alone lands where
    // multiview would put it. At 100 x 50 (5000 texels), layer 1 has its motion at byte 40000 and
    // its depth at 100000, ending at 120000, the buffer's full size.
    for (uint32_t i = t.firstLayer; i < t.firstLayer + layers; ++i) {
        VkBufferImageCopy motion{};
        motion.bufferOffset = texels * i * 8;
        motion.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, i, 1};
        motion.imageExtent = {t.width, t.height, 1};
        vkCmdCopyImageToBuffer(cmd, t.colorImage, kSource, readback.buffer, 1, &motion);
        VkBufferImageCopy depth = motion;
        depth.bufferOffset = texels * (i + 4) * 4;
        depth.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cmd, t.depthImage, kSource, readback.buffer, 1, &depth);
    }
    ImageBarrier(cmd, t.colorImage, kSource, kColour, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, t.firstLayer, layers);
    ImageBarrier(cmd, t.depthImage, kSource, kDepthStencil, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, kDepthTests, kDepthWrite, depthAspects, t.firstLayer, layers);
    // Makes the copied bytes available to host reads once the work has completed.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
}

// Gives the motion in xyz and the depth in w; the fourth colour half is dropped. Any eye other
// than 1 reads layer 0.
bool SpaceWarpPass::Sample(int eye, glm::vec2 uv, glm::vec4& out) {
    if (!device_ || !readback.mapped || !readbackWidth || !readbackHeight) return false;
    // The idle wait covers submitted work only, so the frame to be sampled must be submitted
    // before this call.
    vkDeviceWaitIdle(device_->device);
    device_->InvalidateBuffer(readback);
    const uint32_t w = readbackWidth, h = readbackHeight;
    const size_t at = ReadbackTexel(uv, w, h);
    // The two layers' motion texels (four halves each), then their depth floats.
    const size_t texels = size_t(w) * h, layer = eye == 1 ? 1 : 0;
    const auto* bytes = static_cast<const uint8_t*>(readback.mapped);
    uint16_t colour[4];
    std::memcpy(colour, bytes + (texels * layer + at) * 8, sizeof colour);
    float depth = 0.0f;
    std::memcpy(&depth, bytes + (texels * (layer + 4) + at) * 4, 4);
    out = {HalfToFloat(colour[0]), HalfToFloat(colour[1]), HalfToFloat(colour[2]), depth};
    return true;
}

} // namespace kx::vk
