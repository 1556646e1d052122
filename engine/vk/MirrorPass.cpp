// The planar mirror (vk/MirrorPass.h).
#include "vk/MirrorPass.h"

#include <cstring>
#include <span>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "render/GlDrawList.h"
#include "scene/Camera.h"
#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthAttachment = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
// A multiple of 256, the largest uniform offset alignment a Vulkan device may require. The
// camera's block starts at 0, and the assertion below keeps it from reaching into the mirror's.
constexpr uint32_t kMirrorBlockOffset = 2048;   // set B's binding 0
static_assert(sizeof(FrameBlock) <= kMirrorBlockOffset, "the two views' blocks share a slot");

// The targets a frame's mirror view draws into, in attachment order.
std::span<const Image* const> ColourTargets(const MirrorTargets& t, uint32_t count, const Image* (&storage)[4]) {
    // The span points into the caller's array, which must outlive it. All four slots are filled,
    // but the span shows only the first count, so a single-target device gets the colour alone.
    storage[0] = t.colour;
    storage[1] = t.normalMotion;
    storage[2] = t.specular;
    storage[3] = t.weight;
    return std::span<const Image* const>(storage, count);
}

} // namespace

void MirrorPass::Init(Context& device) { device_ = &device; }

// The pass owns no Vulkan objects, so only its lists and the frame flag are reset.
void MirrorPass::Release() {
    draws.clear();
    pointers.clear();
    onThisFrame = false;
}

// A negative mirror index means that the gathering chose none. Frames with more than one view have
// no mirror view.
bool MirrorPass::Runs(const MirrorNeeds& needs) {
    return needs.gather && needs.gather->mirror >= 0 && needs.views == 1 && needs.targets && needs.pipelines;
}

// Has to run before Record in each frame, as Record relies on the flag and the frustum planes left
// here. With the mirror off the planes stay as they were, and Record returns before reading them.
MirrorFrame MirrorPass::Update(const MirrorInputs& inputs) {
    onThisFrame = inputs.on;
    if (inputs.on && inputs.uniforms && inputs.uniforms->mapped) WriteBlock(inputs);
    return MirrorFrame{inputs.on};
}

void MirrorPass::WriteBlock(const MirrorInputs& in) {
    const Camera& camera = *in.camera;
    const FrameBlock& cameraBlock = *in.cameraBlock;
    const glm::vec4 plane = in.plane;
    const glm::vec3 n(plane);
    const glm::mat4 reflect = MirrorReflection(plane);
    // Read from right to left: the world is reflected across the plane first, then seen through
    // the camera's unchanged view and projection.
    const glm::mat4 viewProj = in.projection * in.view * reflect;
    // Starts as a copy, so whatever isn't overridden below stays equal to the camera's.
    FrameBlock b = cameraBlock;
    // The previous matrices equal the current ones, so motion derived from them holds no camera
    // movement. The right-eye fields get the same matrix, as there is one view.
    b.viewProj = b.curViewProj = b.prevViewProj = b.viewProjR = b.curViewProjR = b.prevViewProjR = VkClipFromGl(viewProj);
    b.invViewProj = b.invViewProjJ = b.invViewProjR = b.invViewProjJR = glm::inverse(b.viewProj);
    // Mirrors the eye across the plane, which needs a unit normal. For a floor at height 1 (normal
    // (0, 1, 0), w = -1) an eye at height 3 is 2 above it and lands at 3 - 2 * 2 = -1.
    const glm::vec3 eye = camera.position - 2.0f * (glm::dot(n, camera.position) + plane.w) * n;
    // Directions have no position, so the plane's w plays no part: over a floor, (0, -1, 0) turns
    // into (0, 1, 0).
    const auto turn = [&n](const glm::vec3& d) { return d - 2.0f * glm::dot(n, d) * n; };
    b.cameraPos = b.cameraPosR = glm::vec4(eye, 0.0f);
    b.cameraForward = glm::vec4(turn(camera.Forward()), 0.0f);   // no contact shadows
    b.camRight = glm::vec4(turn(camera.Right()), 0.0f);
    b.camUp = glm::vec4(turn(camera.Up()), 0.0f);
    // No occlusion, no skin blur and no lamp lists (they are the camera's): every lamp is walked.
    b.params3 = {0.0f, float(in.size.width), float(in.size.height), cameraBlock.params3.w};
    b.materialFlags.x = 0.0f;
    b.materialFlags.w = 0.0f;
    b.mirrorShown.x = 0.0f;   // the mirror's own surface isn't in its view
    b.decalGrid.z = 0.0f;     // nor are decals drawn in it
    // What lies behind the mirror (the floor it lies on, the parts of draws that straddle it) is
    // not in its view: a hair above the plane, so the surface it lies on stays out.
    b.clipPlane = glm::vec4(n, plane.w - 0.002f);
    // Writes only the slot's second half. The flush makes the write visible to the GPU where the
    // memory isn't host-coherent.
    std::memcpy(static_cast<char*>(in.uniforms->mapped) + kMirrorBlockOffset, &b, sizeof b);
    device_->FlushBuffer(*in.uniforms);
    // Taken from the matrix before its conversion to Vulkan clip space, unlike the matrices in the
    // block. Record culls with these planes.
    FrustumPlanes(viewProj, planes);
}

bool MirrorPass::Record(VkCommandBuffer cmd, const MirrorDraws& d) {
    if (!onThisFrame) return false;
    const SceneGather& g = *d.gather;
    // Kept in a member because DrawView collects pointers into it; it mustn't change until the
    // draws are recorded.
    draws = MirrorDrawList(g.opaque, uint32_t(g.mirror), planes, g.mirrorPlane);
    // A single-target device's scene pipelines write the colour alone.
    const uint32_t count = device_->singleTarget ? 1u : 4u;
    BeginRendering(cmd, d.targets, count);
    DrawView(cmd, d);
    EndRendering(cmd, d.targets, count);
    Show(cmd, d.targets);
    return true;
}

// Expects the targets in their shader-read layouts, where EndRendering leaves them. The barriers
// also make the new writes wait for earlier fragment shader reads.
void MirrorPass::BeginRendering(VkCommandBuffer cmd, const MirrorTargets& t, uint32_t count) {
    const Image* storage[4];
    const std::span<const Image* const> colours = ColourTargets(t, count, storage);
    for (const Image* c : colours)
        ImageBarrier(cmd, c->image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    ImageBarrier(cmd, t.depth->image, kDepthRead, kDepthAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkRenderingAttachmentInfo attachments[4];
    for (uint32_t i = 0; i < count; ++i) {
        attachments[i] = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachments[i].imageView = colours[i]->view;
        attachments[i].imageLayout = kAttachment;
        // Old colours need neither loading nor clearing, since DrawView starts with a sky triangle
        // over the whole area.
        attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = t.depth->view;
    depth.imageLayout = kDepthAttachment;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Depth matters only within this rendering. Its contents are undefined afterwards, even though
    // EndRendering returns the image to a readable layout.
    depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depth.clearValue.depthStencil = {1.0f, 0};
    // The render area comes from the colour target, so the other attachments must be at least as
    // large.
    const VkExtent2D size{t.colour->width, t.colour->height};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, size};
    ri.layerCount = 1;
    ri.colorAttachmentCount = count;
    ri.pColorAttachments = attachments;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(size.width), float(size.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, size};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

void MirrorPass::DrawView(VkCommandBuffer cmd, const MirrorDraws& d) {
    // The sky is three vertices without a vertex buffer, so it can be drawn before the scene's
    // buffers are bound. Culling is dynamic state and is turned off explicitly, or an earlier
    // setting would still apply.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.sky);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 1, &d.viewSet, 0, nullptr);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &d.vertices, &zero);
    vkCmdBindIndexBuffer(cmd, d.indices, 0, VK_INDEX_TYPE_UINT32);
    RunSettings run;
    run.morphs = &d.gather->morphs;
    // The mirrored view turns every triangle's winding: front faces go.
    run.frontFaces = true;
    // Plain surfaces with early depth, cut-outs with their own test.
    for (const bool masked : {false, true}) {
        // Each draw falls into just one of the two rounds by its masked flag, and an empty round
        // binds nothing.
        pointers.clear();
        for (const Draw& draw : draws)
            if (bool(draw.masked) == masked) pointers.push_back(&draw);
        if (pointers.empty()) continue;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, masked ? d.masked : d.plain);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.layout, 0, 1, &d.viewSet, 0, nullptr);
        d.recordDraws(cmd, pointers, run);
    }
}

// Undoes BeginRendering's transitions. Both the copy in Show and the next frame's barriers name
// these layouts as their starting point.
void MirrorPass::EndRendering(VkCommandBuffer cmd, const MirrorTargets& t, uint32_t count) {
    vkCmdEndRendering(cmd);
    const Image* storage[4];
    for (const Image* c : ColourTargets(t, count, storage))
        ImageBarrier(cmd, c->image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    ImageBarrier(cmd, t.depth->image, kDepthAttachment, kDepthRead, kDepthStages, kDepthAccess,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_DEPTH_BIT);
}

// The mirror's colour into the image its surfaces sample.
void MirrorPass::Show(VkCommandBuffer cmd, const MirrorTargets& t) {
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // The colour comes straight from EndRendering in its read layout; the shown image must be in
    // that layout too, from its last copy or from its creation.
    ImageBarrier(cmd, t.colour->image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT);
    ImageBarrier(cmd, t.shown->image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // A copy can't scale or convert, so the shown image needs at least the colour's size and a
    // format compatible with it.
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {t.colour->width, t.colour->height, 1};
    vkCmdCopyImage(cmd, t.colour->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.shown->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ImageBarrier(cmd, t.colour->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, transfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // Makes the finished copy visible to the fragment shaders of later passes, which sample it on
    // mirror surfaces.
    ImageBarrier(cmd, t.shown->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, transfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace kx::vk
