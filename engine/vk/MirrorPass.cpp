// The planar mirror: the scene as the chosen mirror sees it, drawn between the depth pre-pass and
// the main pass into the four mirror targets (the colour alone on a single-target device) at half
// the render size, which the mirror's own material then shows (texture slot 3). The mirror view
// has its own frame block in the second half of the frame's uniform slot, which set B reads, so
// the camera's block stays as it is.
#include <cstring>
#include <span>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "render/GlDrawList.h"
#include "scene/Camera.h"
#include "vk/DrawRuns.h"
#include "vk/FrameBlock.h"
#include "vk/FrameSetup.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthAttachment = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
constexpr uint32_t kMirrorBlockOffset = 2048;   // set B's binding 0
static_assert(sizeof(vk::FrameBlock) <= kMirrorBlockOffset, "the two views' blocks share a slot");

} // namespace

void VkRenderer::WriteMirrorBlock(const ViewSetup& v, const Camera& camera, const vk::FrameBlock& cameraBlock) {
    PerFrame& frame = frames[ctx_->frameIndex];
    if (!mirrorPlanned || !frame.frameUniforms.mapped) return;
    const glm::vec4 plane = gather->mirrorPlane;
    const glm::vec3 n(plane);
    const glm::mat4 reflect = vk::MirrorReflection(plane);
    const glm::mat4 viewProj = v.projection * v.view * reflect;
    vk::FrameBlock b = cameraBlock;
    b.viewProj = b.curViewProj = b.prevViewProj = b.viewProjR = VkClipFromGl(viewProj);
    b.invViewProj = b.invViewProjJ = b.invViewProjR = glm::inverse(b.viewProj);
    const glm::vec3 eye = camera.position - 2.0f * (glm::dot(n, camera.position) + plane.w) * n;
    const auto turn = [&n](const glm::vec3& d) { return d - 2.0f * glm::dot(n, d) * n; };
    b.cameraPos = b.cameraPosR = glm::vec4(eye, 0.0f);
    b.cameraForward = glm::vec4(turn(camera.Forward()), 0.0f);   // no contact shadows
    b.camRight = glm::vec4(turn(camera.Right()), 0.0f);
    b.camUp = glm::vec4(turn(camera.Up()), 0.0f);
    const vk::Image& colour = targets.mirrorColor;
    // No occlusion, no skin blur and no lamp lists (they are the camera's): every lamp is walked.
    b.params3 = {0.0f, float(colour.width), float(colour.height), cameraBlock.params3.w};
    b.materialFlags.x = 0.0f;
    b.materialFlags.w = 0.0f;
    b.mirrorShown.x = 0.0f;   // the mirror's own surface isn't in its view
    b.decalGrid.z = 0.0f;     // nor are decals drawn in it
    // What lies behind the mirror (the floor it lies on, the parts of draws that straddle it) is
    // not in its view: a hair above the plane, so the surface it lies on stays out.
    b.clipPlane = glm::vec4(n, plane.w - 0.002f);
    std::memcpy(static_cast<char*>(frame.frameUniforms.mapped) + kMirrorBlockOffset, &b, sizeof b);
    ctx_->FlushBuffer(frame.frameUniforms);
    FrustumPlanes(viewProj, mirrorPlanes);
}

// The mirror's colour into the image its surfaces sample.
void VkRenderer::ShowMirror(VkCommandBuffer cmd) {
    FrameTargets& t = targets;
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    vk::ImageBarrier(cmd, t.mirrorColor.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT);
    vk::ImageBarrier(cmd, t.mirrorShown.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {t.mirrorColor.width, t.mirrorColor.height, 1};
    vkCmdCopyImage(cmd, t.mirrorColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.mirrorShown.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vk::ImageBarrier(cmd, t.mirrorColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, transfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk::ImageBarrier(cmd, t.mirrorShown.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, transfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

bool VkRenderer::MirrorRuns(int views) const {
    return gather && gather->mirror >= 0 && views == 1 && targets.mirrorColor.image &&
           targets.mirrorDepth.image && pipelines.opaqueOneSample && pipelines.skyOneSample;
}

bool VkRenderer::DrawMirror(VkCommandBuffer cmd) {
    if (!mirrorPlanned) return false;
    FrameTargets& t = targets;
    const vk::SceneGather& g = *gather;
    mirrorDraws = vk::MirrorDrawList(g.opaque, uint32_t(g.mirror), mirrorPlanes, g.mirrorPlane);
    const vk::Image* colours[4] = {&t.mirrorColor, &t.mirrorNormalMotion, &t.mirrorSpecular, &t.mirrorWeight};
    // A single-target device's scene pipelines write the colour alone.
    const uint32_t targetCount = ctx_->singleTarget ? 1u : 4u;
    for (const vk::Image* c : std::span(colours, targetCount))
        vk::ImageBarrier(cmd, c->image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    vk::ImageBarrier(cmd, t.mirrorDepth.image, kDepthRead, kDepthAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, vk::kDepthStages, vk::kDepthAccess,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    VkRenderingAttachmentInfo attachments[4];
    for (uint32_t i = 0; i < targetCount; ++i) {
        attachments[i] = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachments[i].imageView = colours[i]->view;
        attachments[i].imageLayout = kAttachment;
        attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = t.mirrorDepth.view;
    depth.imageLayout = kDepthAttachment;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depth.clearValue.depthStencil = {1.0f, 0};
    const VkExtent2D size{t.mirrorColor.width, t.mirrorColor.height};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, size};
    ri.layerCount = 1;
    ri.colorAttachmentCount = targetCount;
    ri.pColorAttachments = attachments;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(size.width), float(size.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, size};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    PerFrame& frame = frames[ctx_->frameIndex];
    // The sky first, then the surfaces over it, both through the mirror view's set.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.skyOneSample);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[1], 0,
                            nullptr);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    vk::RunSettings run;
    run.morphs = &g.morphs;
    // The mirrored view turns every triangle's winding: front faces go.
    run.frontFaces = true;
    const int32_t draws = stats.draws, instanced = stats.instanced;
    // Plain surfaces with early depth, cut-outs with their own test.
    const VkPipeline plain = pipelines.opaqueSolidOneSample ? pipelines.opaqueSolidOneSample : pipelines.opaqueOneSample;
    for (const bool masked : {false, true}) {
        drawPointers.clear();
        for (const vk::Draw& d : mirrorDraws)
            if (bool(d.masked) == masked) drawPointers.push_back(&d);
        if (drawPointers.empty()) continue;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, masked ? pipelines.opaqueOneSample : plain);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1,
                                &frame.sceneSets[1], 0, nullptr);
        RecordDraws(cmd, drawPointers, run);
    }
    stats.draws = draws;
    stats.instanced = instanced;
    vkCmdEndRendering(cmd);
    for (const vk::Image* c : std::span(colours, targetCount))
        vk::ImageBarrier(cmd, c->image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk::ImageBarrier(cmd, t.mirrorDepth.image, kDepthAttachment, kDepthRead, vk::kDepthStages, vk::kDepthAccess,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    ShowMirror(cmd);
    return true;
}

} // namespace kx
