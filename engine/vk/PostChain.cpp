// The renderer's side of the end of a frame: the post chain (vk/PostPass.h) told what to read, the
// interface pass at presentation (with the HDR encode), and the helpers every full-screen pass
// uses.
#include <algorithm>

#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Stage flags of a push must cover the stages of the layout's push range. ALL_GRAPHICS leaves
// compute out, so it is added here.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

} // namespace

// Opens rendering over the whole target and leaves it to DrawFullscreen to draw and close. Without
// load the old contents are undefined, so the pipeline must write every pixel.
void VkRenderer::FullscreenPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                                VkDescriptorSet images, const void* push, uint32_t pushSize, bool load) {
    vk::BeginColourRendering(cmd, target, extent, load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    DrawFullscreen(cmd, pipeline, {{0, 0}, extent}, images, push, pushSize);
}

// Unlike FullscreenPass, this confines the pass to one rectangle, so several passes can fill parts
// of one target. The target must already be in colour-attachment layout.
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

// Expects rendering to be open already and ends it itself, so a caller must not call
// vkCmdEndRendering again.
void VkRenderer::DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkRect2D area, VkDescriptorSet images,
                                const void* push, uint32_t pushSize) {
    // The viewport is the area, not the target, so the one triangle is stretched over the area and
    // its interpolated coordinates run across that rectangle.
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    PerFrame& frame = frames[ctx_->frameIndex];
    // Queued descriptor writes go out before the bind, since updating a set after binding it can
    // invalidate the command buffer.
    FlushFrameSetWrites(frame);
    const VkDescriptorSet sets[2] = {images, frame.sceneSets[0]};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.postPipeline, 0, 2, sets, 0, nullptr);
    if (pushSize) vkCmdPushConstants(cmd, layouts.postPipeline, kPushStages, 0, pushSize, push);
    // No vertex buffer is bound: the vertex shader has to make the three corners from the vertex
    // index.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
}

// Input i goes to binding i, so the order of the list must match the shader's. Gives a null handle
// when the frame has no pool or the pool cannot supply a set.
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
    // Without descriptor indexing no binding may be left unwritten, so four are filled by
    // repeating the last input: with two inputs, bindings 1, 2 and 3 all get the second.
    const size_t written = (n == 0 || ctx_->descriptorIndexing) ? n : 4;
    for (size_t i = 0; i < written; ++i) {
        const auto& [view, layout] = inputs[std::min(i, n - 1)];
        // Depth is point sampled even if the caller asked for filtering, as blending depths across
        // an edge gives a depth that belongs to neither surface.
        const bool pointSampled = nearest || layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
        WriteDescriptor(set, uint32_t(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view,
                        pointSampled ? samplers.nearest : samplers.clamped, layout, 0);
    }
    return set;
}

void VkRenderer::PostChain(VkCommandBuffer cmd, const Picture& picture, const WorldSettings& world, float dt,
                           float sharpen) {
    vk::PostInputs in;
    in.picture = picture;
    in.world = &world;
    in.options = &options;
    in.targets = &frameTargets.Current();
    in.frame = &frames[ctx_->frameIndex];
    in.output = output;
    in.renderSize = renderSize;
    // A null view means no grading; the tonemap tests for just that.
    in.gradingTable = grading.Loaded() ? grading.Table().view : VK_NULL_HANDLE;
    in.dt = dt;
    in.sharpen = sharpen;
    in.spatial = spatialThisFrame;
    post.Record(cmd, in);
}

void VkRenderer::DrawInterfaceInto(const Target& target, const ui::InterfaceDrawing& drawing) {
    if (!ctx_ || !target.image || !target.view || target.width == 0 || target.height == 0) return;
    vk::Context& c = *ctx_;
    const VkCommandBuffer cmd = c.Cmd();
    const VkExtent2D extent{target.width, target.height};
    // The format must be that of the view drawn into, so the target has to be made in the
    // swapchain's format.
    interfaceGpu.targetFormat = c.swapchainFormat;
    interfaceGpu.targetExtent = extent;
    vk::ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // Cleared to zero alpha, so undrawn parts stay transparent. The image is left in
    // colour-attachment layout, and a caller that samples it must transition it.
    vk::BeginColourRendering(cmd, target.view, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}});
    interfaceGpu.Record(cmd, drawing);
    vkCmdEndRendering(cmd);
}

// Call after PostChain, which decides whether the picture went to the swapchain or to the HDR
// image.
void VkRenderer::PresentHud(const HudCallback& hud) {
    if (!ctx_ || ctx_->swapchainImages.empty()) return;
    vk::Context& c = *ctx_;
    const VkCommandBuffer cmd = c.Cmd();
    const bool hdr = post.InterfaceInHdr();
    interfaceGpu.targetFormat = hdr ? post.InterfaceFormat() : c.swapchainFormat;
    interfaceGpu.targetExtent = c.swapchainExtent;
    if (hdr) {
        post.BeginHdrInterface(cmd);
    } else {
        // The tonemap's writes come before the interface's.
        vk::ImageBarrier(cmd, c.swapchainImages[c.imageIndex], kAttachment, kAttachment,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        // Loaded, not cleared: the tonemapped picture is already in this image and the interface
        // blends over it.
        vk::BeginColourRendering(cmd, c.swapchainViews[c.imageIndex], c.swapchainExtent, VK_ATTACHMENT_LOAD_OP_LOAD);
    }
    // With no callback the pass is still opened and closed, because in HDR the picture reaches the
    // swapchain only through ComposeHdr.
    if (hud) hud(cmd);
    vkCmdEndRendering(cmd);
    if (hdr) post.ComposeHdr(cmd, options);
}

} // namespace kx
