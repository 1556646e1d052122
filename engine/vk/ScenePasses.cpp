// The scene passes around the main pass: the depth pre-pass (whose depth the occlusion and the
// contact shadows' copy read, vk/ScreenEffectPasses.h), the mirror's view, and the copy of the
// scene behind glass.
#include <algorithm>

#include <glm/geometric.hpp>
#include <vector>

#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"
#include "vk/DrawData.h"
#include "vk/DrawRuns.h"
#include "vk/SceneGather.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

using vk::kDepthAccess;
using vk::kDepthStages;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
// In this layout the depth can be sampled by shaders and still serve as a read-only depth test.
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;


} // namespace

namespace vk {

// Fills levels 1 to levels - 1 by halving blits and leaves the whole chain ready for sampling.
// Level 0 must hold its picture already, written by a transfer, because the first barrier waits on
// transfer writes alone. A caller that has already moved level 0 to the transfer source layout
// passes that layout, and the first barrier is skipped. With levels at 1 the loop does nothing and
// just the final barrier changes the layout. Array layer 0 is the one handled.
void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t levels,
                  VkImageLayout fromLayout) {
    // Level 0 is the source; every later level is written from the one before it.
    if (fromLayout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        ImageBarrier(cmd, image, fromLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    for (uint32_t i = 1; i < levels; ++i) {
        // The old contents of this level may be dropped, since the blit covers all of it, so the
        // layout starts as undefined. The wait on all commands keeps the blit behind earlier work
        // that may still be sampling the level.
        ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i, 1);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        // Sizes halve and round down, held at 1 so that a long, narrow image still has a valid
        // extent. From 1920 by 1080, level 4 is 120 by 67; from 8 by 2, level 3 is 1 by 1, where
        // the plain shift would give a height of 0.
        blit.srcOffsets[1] = {int32_t(std::max(width >> (i - 1), 1u)), int32_t(std::max(height >> (i - 1), 1u)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.dstOffsets[1] = {int32_t(std::max(width >> i, 1u)), int32_t(std::max(height >> i, 1u)), 1};
        vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &blit, VK_FILTER_LINEAR);
        // The level just written becomes the source of the next turn, so its write has to be
        // finished and visible first. It also means that every level is in the same layout when
        // the loop ends.
        ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i, 1);
    }
    // One barrier can cover the chain because all its levels are now transfer sources.
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, kSampledStages,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, levels);
}

} // namespace vk

namespace {

// Whether a draw's sphere (a skinned draw's pose sphere) meets a frustum, or the second one when
// given (a two-view frame's right eye).
bool DrawInView(const glm::vec4 (&planes)[6], const glm::vec4 (*rightPlanes)[6], const vk::Draw& d) {
    // The pose sphere counts when the draw has joints and a positive radius; otherwise the draw's
    // ordinary sphere stands in.
    const bool skinned = d.jointBase >= 0 && d.skinnedRadius > 0.0f;
    const glm::vec3 centre = skinned ? d.skinnedCentre : d.centre;
    const float radius = skinned ? d.skinnedRadius : d.radius;
    const auto inside = [&](const glm::vec4 (&frustum)[6]) {
        // The plane normals must point into the frustum and have unit length, as the signed
        // distance is compared with a radius. With radius 2, a centre 3 behind a plane is out,
        // while one 1.5 behind still reaches in. The test errs towards keeping: a sphere near a
        // corner can pass all six planes without touching the frustum.
        for (const glm::vec4& plane : frustum)
            if (glm::dot(glm::vec3(plane), centre) + plane.w < -radius) return false;
        return true;
    };
    // One eye is enough to keep a draw, since both views are drawn from the same lists.
    return inside(planes) || (rightPlanes && inside(*rightPlanes));
}

} // namespace

// Picks the draws the camera can see out of the gathered lists. The results are pointers into the
// gather's own lists, so they hold until those lists change, and this has to run again after each
// new gather.
void VkRenderer::BuildCameraList(const ViewSetup& v) {
    const glm::vec4 (*right)[6] = v.twoViews ? &v.rightPlanes : nullptr;
    cameraList.clear();
    for (const vk::Draw& d : gather->opaque)
        if (!d.shadowOnly && !d.hiddenFromCamera && !d.culled && DrawInView(v.planes, right, d))
            cameraList.push_back(&d);
    // Counts the opaque draws alone; the blended ones found below are not added.
    stats.camera_objects = int32_t(cameraList.size());
    // The blended list keeps its back-to-front order.
    blendedInView.clear();
    for (const vk::Draw& d : gather->blended)
        if (!d.shadowOnly && !d.hiddenFromCamera && DrawInView(v.planes, right, d)) blendedInView.push_back(&d);
}

bool VkRenderer::PrepassRuns() const {
    // With MSAA the depth-only draws open the main pass instead.
    return ctx_ && ctx_->sceneSamples <= 1 && (options.ssao || options.prepass) && pipelines.prepass;
}

// This and PrepassRuns ask for opposite sample counts, so at most one of them is true in a frame.
bool VkRenderer::AoPrepassRuns() const {
    // The occlusion reads one depth a pixel, which a multisampled main pass doesn't give: with
    // MSAA it draws a one-sample pre-pass of its own before the main pass.
    return ctx_ && ctx_->sceneSamples > 1 && options.ssao && pipelines.prepass;
}

// The option is asked again because PrepassRuns can be true for options.prepass alone, with the
// occlusion switched off.
bool VkRenderer::AoRuns() const {
    return (PrepassRuns() || AoPrepassRuns()) && options.ssao && pipelines.ssao && pipelines.aoBlur;
}

// Draws the one-sample depth, hands it over for reading, then runs the occlusion on it. It opens
// and closes its own rendering, so it must be called while no other rendering is open on the
// command buffer.
void VkRenderer::DepthPrepassAndAo(VkCommandBuffer cmd, const ViewSetup& v, const vk::GpuCullFrame& culling) {
    // Cleared before the early return, so that a frame without a pre-pass doesn't carry the
    // answers of the frame before.
    prepassDrawn = maskedInPrepass = false;
    if (!PrepassRuns() && !AoPrepassRuns()) return;
    DrawDepthPrepass(cmd, culling);
    // The depth rests where the shaders can read it; the main pass takes it from there.
    vk::ImageBarrier(cmd, frameTargets.Current().depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthRead, kDepthStages,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | kTransfer | kDepthStages,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT |
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    // A pre-pass drawn for its own sake stops here, with its depth already in the readable layout.
    if (!AoRuns()) return;
    effects.Occlusion(cmd, frameTargets.Current(), v.projection, v.twoViews, options);
    if (options.contact_shadows) vk::ScreenEffectPasses::CopyDepth(cmd, frameTargets.Current());
}

// Opens depth-only rendering over the whole depth image, which must already be in the depth
// attachment layout. The caller picks between clearing and keeping what is there, and has to end
// the rendering itself.
void VkRenderer::BeginPrepassRendering(VkCommandBuffer cmd, VkAttachmentLoadOp load) {
    const vk::Image& depth = frameTargets.Current().depth;
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = depth.view;
    a.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // 1.0 is the far end of the viewport's 0 to 1 depth range, so whatever is drawn lies nearer.
    // It is read just when the load op is a clear.
    a.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {depth.width, depth.height}};
    ri.layerCount = 1;
    // With a mask other than 0 the mask picks the layers drawn to, and Vulkan ignores layerCount.
    ri.viewMask = sceneViewMask;
    ri.pDepthAttachment = &a;
    // The storage is declared in this function because the pNext chain may point into it until
    // vkCmdBeginRendering has read it. One of the two records is in use at a time, hence the
    // union.
    union {
        VkRenderingFragmentShadingRateAttachmentInfoKHR rate;
        VkRenderingFragmentDensityMapAttachmentInfoEXT density;
    } record;
    ri.pNext = SceneRateRecord(true, &record);
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(depth.width), float(depth.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {depth.width, depth.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

// Fills the one-sample depth from the opaque draws and sets prepassDrawn and maskedInPrepass. The
// depth is left in the attachment layout, and DepthPrepassAndAo moves it on.
void VkRenderer::DrawDepthPrepass(VkCommandBuffer cmd, const vk::GpuCullFrame& culling) {
    const vk::Image& depth = frameTargets.Current().depth;
    // The rendering clears the depth, so last frame's contents can be dropped. The wait on all
    // commands keeps the clear behind earlier readers of the image.
    vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    BeginPrepassRendering(cmd, VK_ATTACHMENT_LOAD_OP_CLEAR);
    // Cut-outs go into the depth with their test when that pipeline exists; the main pass then
    // draws every opaque surface at equal depth, unless it has a multisampled depth of its own.
    // Not in a two-view pass: the cut-out depth pipeline draws one view.
    // Whether the two pipelines will be there decides (a frame without cut-outs draws with neither).
    const bool cutouts = sceneViewMask == 0 && !vk::SkipPass("maskprepass") && catalogue.Usable(pipelines.prepassCutout);
    // With MSAA the cut-outs may still go into this depth for the occlusion, but the flag stays
    // false, because the main pass tests against another depth image.
    maskedInPrepass = cutouts && ctx_->sceneSamples <= 1 && catalogue.Usable(pipelines.equal);
    // The main pass counts the draws the frame makes.
    const int32_t draws = stats.draws, instanced = stats.instanced;
    BucketPipelines pipes;
    pipes.plain = &pipelines.prepass;
    pipes.masked = cutouts ? &pipelines.prepassCutout : nullptr;
    pipes.clusters = &pipelines.vgPrepass;
    SubmitOpaque(cmd, pipes, false);
    // This must come back with a rendering open, since vkCmdEndRendering below closes one. It also
    // sits between saving and restoring the counters, so its draws are not counted here either.
    if (culling.lateClustersPending) ResumeDepthPrepass(cmd);
    stats.draws = draws;
    stats.instanced = instanced;
    vkCmdEndRendering(cmd);
    prepassDrawn = true;
}

// Records into the rendering that is already open, so it must be called inside the multisampled
// main pass before that pass's colour draws. Its early return leaves maskedInPrepass as
// DrawDepthPrepass set it, which a frame without MSAA depends on.
void VkRenderer::DrawMsaaPrepass(VkCommandBuffer cmd) {
    if (!ctx_ || ctx_->sceneSamples <= 1 || !(options.ssao || options.prepass) || !pipelines.msaaPrepass) return;
    const int32_t draws = stats.draws, instanced = stats.instanced;
    BucketPipelines pipes;
    pipes.plain = &pipelines.msaaPrepass;
    pipes.masked = vk::SkipPass("maskprepass") ? nullptr : &pipelines.msaaPrepassCutout;
    pipes.clusters = &pipelines.vgMsaaPrepass;
    SubmitOpaque(cmd, pipes, false);
    stats.draws = draws;
    stats.instanced = instanced;
    // No equal-depth pipelines exist with MSAA: the cut-outs test again in the main draws.
    maskedInPrepass = false;
}

// Looks through the gathered opaque draws without a frustum test, so a scattering material outside
// the view also gives true. Material indices past the table and empty table entries are passed
// over.
bool VkRenderer::DrawnMaterialScatters() const {
    for (const vk::Draw& d : gather->opaque)
        if (!d.shadowOnly && !d.hiddenFromCamera && d.material < materials.size() && materials[d.material] &&
            materials[d.material]->subsurface > 0.0f)
            return true;
    return false;
}

// Reads the list BuildCameraList fills, so it answers for the current frame once that has run. An
// empty list gives false.
bool VkRenderer::GlassInView() const {
    return std::any_of(blendedInView.begin(), blendedInView.end(), [](const vk::Draw* d) { return d->glass; });
}

// Copies the scene colour into level 0 of the pyramid and builds the smaller levels from it. It
// must be called between renderings, as copies and blits are not allowed inside one. On entry the
// scene must be a colour attachment and the pyramid readable by shaders; both are back in those
// layouts at the end.
void VkRenderer::CopySceneBehind(VkCommandBuffer cmd) {
    FrameTargets& t = frameTargets.Current();
    const vk::Image& scene = t.sceneColor;
    vk::ImageBarrier(cmd, scene.image, kAttachment, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, scene.layers, 0, 1);
    vk::ImageBarrier(cmd, t.sceneColorPyramid.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     vk::kSampledStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Two views sit side by side in the copy, the left first.
    std::vector<VkImageCopy> regions;
    // With two layers 1000 wide, layer 0 lands at x = 0 and layer 1 at x = 1000, so the pyramid
    // must be at least layers times width wide. A copy doesn't scale, so the height has to fit as
    // well.
    for (uint32_t layer = 0; layer < scene.layers; ++layer) {
        VkImageCopy r{};
        r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.dstOffset = {int32_t(layer * scene.width), 0, 0};
        r.extent = {scene.width, scene.height, 1};
        regions.push_back(r);
    }
    vkCmdCopyImage(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.sceneColorPyramid.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
    // Puts level 0 in the layout passed to GenerateMips, which then leaves out its own first
    // barrier.
    vk::ImageBarrier(cmd, t.sceneColorPyramid.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vk::GenerateMips(cmd, t.sceneColorPyramid.image, t.sceneColorPyramid.width, t.sceneColorPyramid.height,
                     t.sceneColorPyramid.mip_levels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Attachment reads are included because the rendering that follows may load the colour and
    // blend over it.
    vk::ImageBarrier(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAttachment, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, scene.layers, 0, 1);
    // The depth changes no layout here, so no image barrier orders it. This one makes the
    // attachment writes from before the copy visible to the tests, loads and blends of the next
    // rendering.
    vk::MemoryBarrier(cmd, kDepthStages | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      kDepthAccess | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                      kDepthStages | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      kDepthAccess | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Records a copy of the normal-and-motion target and the depth into one buffer: first all the
// motion texels, then all the depth texels. Both images return to the layouts they came in.
void VkRenderer::ReadBackSceneTargets(VkCommandBuffer cmd) {
    // Cleared before the checks, so a request that can't be met is dropped instead of being tried
    // again each frame.
    sceneReadbackRequest = false;
    FrameTargets& t = frameTargets.Current();
    if (t.views != 1 || !t.normalMotion.image || !t.depth.image) return;
    const uint32_t w = t.depth.width, h = t.depth.height;
    const uint32_t depthBytes = frameTargets.Formats().depth == VK_FORMAT_D16_UNORM ? 2 : 4;
    // Each pixel takes 8 bytes of normal and motion plus its depth. At 1920 by 1080 with 4-byte
    // depth that is 2,073,600 * 12 = 24,883,200 bytes. Widening w first keeps the product out of
    // 32-bit arithmetic.
    const VkDeviceSize bytes = VkDeviceSize(w) * h * (8 + depthBytes);
    // The buffer is replaced when it is missing or too small, and a smaller frame reuses the
    // larger one. The device is idled first because an earlier frame may still be writing to the
    // buffer about to be destroyed.
    if (!scene_readback.buffer.buffer || scene_readback.buffer.size < bytes) {
        vkDeviceWaitIdle(ctx_->device);
        if (scene_readback.buffer.buffer) ctx_->DestroyBuffer(scene_readback.buffer);
        scene_readback.buffer = ctx_->CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        if (!scene_readback.buffer.buffer) return;
    }
    const VkAccessFlags2 read = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    vk::ImageBarrier(cmd, t.normalMotion.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT);
    vk::ImageBarrier(cmd, t.depth.image, kDepthRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    // Row length and image height stay 0, which means tightly packed rows: the texel at x, y
    // starts at byte (y * w + x) * 8.
    VkBufferImageCopy motion{};
    motion.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    motion.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, scene_readback.buffer.buffer, 1,
                           &motion);
    VkBufferImageCopy depth{};
    // The depth starts straight after the motion, at byte 16,588,800 for 1920 by 1080. Its texel
    // at x, y is a further (y * w + x) * depthBytes in.
    depth.bufferOffset = VkDeviceSize(w) * h * 8;
    depth.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    depth.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, scene_readback.buffer.buffer, 1, &depth);
    vk::ImageBarrier(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, read);
    vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthRead, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, read,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    // Makes the copied bytes visible to the processor. The reader still has to wait until the GPU
    // has finished this command buffer.
    vk::MemoryBarrier(cmd, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
    // These are set while recording, before the GPU has written the bytes they describe.
    scene_readback.width = w;
    scene_readback.height = h;
    scene_readback.depth_bytes = depthBytes;
}

// Draws the gathered sprites in their given order, joining neighbours into instanced draws. It
// records into a rendering that is already open. With no sprites, no quad mesh or no geometry
// buffers it leaves without touching the command buffer.
void VkRenderer::DrawSpriteBatches(VkCommandBuffer cmd) {
    const std::vector<vk::SpriteDraw>& sprites = spriteGather.sprites;
    const GpuMesh* quad = sprites.empty() || !spriteQuad ? nullptr : MeshFor(*spriteQuad);
    if (!quad || !geometry.vertex_buffer.buffer || !geometry.index_buffer.buffer) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &geometry.vertex_buffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, geometry.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0], 0,
                            nullptr);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // The sprites' records follow the frame's material table, one per sprite in sprite order.
    const uint32_t firstRecord = uint32_t(materials.size());
    VkPipeline bound = VK_NULL_HANDLE;
    for (size_t first = 0; first < sprites.size();) {
        const Sprite& s = *sprites[first].sprite;
        size_t end = first + 1;
        // A batch grows while image and cut-out choice match and the object numbers rise by one,
        // so its first object and its count describe all of it. Objects 7, 8, 9 and 12 with the
        // same image make a batch of three and a batch of one. Matching sprites further on are not
        // pulled forward, which keeps the order.
        while (end < sprites.size() && sprites[end].sprite->image == s.image &&
               sprites[end].sprite->cutout == s.cutout && sprites[end].object == sprites[end - 1].object + 1)
            ++end;
        const VkPipeline pipeline = s.cutout ? pipelines.spriteBatch : pipelines.blendedSpriteBatch;
        if (pipeline && pipeline != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = pipeline;
        }
        if (pipeline) {
            vk::PushBlock push;
            push.object = sprites[first].object;
            // With 40 materials, a batch that begins at sprite 5 starts at record 45.
            push.material = firstRecord + uint32_t(first);
            // A joint base of 0 or more marks a skinned draw, as in DrawInView; -1 says the sprite
            // has no joints.
            push.jointBase = -1;
            push.view = 0x80000000u;
            push.baseVertex = int32_t(quad->firstVertex);
            if (start.vertex_lamps) push.lamps[0] = 0xFFFFFFFEu;
            vkCmdPushConstants(cmd, layouts.scenePipeline, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               sizeof push, &push);
            // Instances count from 0 in every batch, so the place in the sprite list comes from
            // the push constants above.
            vkCmdDrawIndexed(cmd, quad->indexCount, uint32_t(end - first), quad->firstIndex,
                             int32_t(quad->firstVertex), 0);
            ++stats.draws;
        }
        // Moves on even when the pipeline was missing and the batch was left out, so the loop
        // still ends.
        first = end;
    }
}

// ---- the mirror (vk/MirrorPass.h)

// The one-sample pipelines are read (waited for while they are made, copied from the ordinary ones
// without MSAA) only for a frame whose mirror would run.
bool VkRenderer::MirrorRuns(int views) {
    vk::MirrorNeeds needs;
    needs.gather = gather.get();
    needs.views = views;
    needs.targets = frameTargets.Current().mirrorColor.image && frameTargets.Current().mirrorDepth.image;
    // Taken as given for this first check, so that the pipelines are looked at after the other
    // needs are met.
    needs.pipelines = true;
    if (!vk::MirrorPass::Runs(needs)) return false;
    // Has to come before the handles below are read, as it is what fills them in when aliases are
    // due.
    if (one_sample_aliases_due) AliasOneSamplePipelines();
    return pipelines.opaqueOneSample && pipelines.skyOneSample;
}

// Calls the mirror's update with runs false as well, so f.mirror is replaced on each call and
// doesn't keep an older result. The inputs hold addresses of the caller's objects, which must
// outlive the call.
void VkRenderer::UpdateMirror(FrameSetup& f, const ViewSetup& v, const Camera& camera,
                              const vk::FrameBlock& cameraBlock, bool runs) {
    vk::MirrorInputs in;
    in.on = runs;
    in.plane = gather->mirrorPlane;
    in.view = v.view;
    in.projection = v.projection;
    in.camera = &camera;
    in.cameraBlock = &cameraBlock;
    in.uniforms = &f.frame->frameUniforms;
    in.size = {frameTargets.Current().mirrorColor.width, frameTargets.Current().mirrorColor.height};
    f.mirror = mirror.Update(in);
}

// Gathers the targets, pipelines and buffers for the mirror's view and returns whether the mirror
// pass reports it as drawn.
bool VkRenderer::DrawMirror(VkCommandBuffer cmd) {
    const FrameTargets& t = frameTargets.Current();
    vk::MirrorDraws d;
    d.gather = gather.get();
    d.targets = {&t.mirrorColor, &t.mirrorShown, &t.mirrorNormalMotion, &t.mirrorSpecular, &t.mirrorWeight,
                 &t.mirrorDepth};
    // Set 1 carries the mirror's view; the sprites of the ordinary view bind set 0.
    d.viewSet = frames[ctx_->frameIndex].sceneSets[1];
    d.layout = layouts.scenePipeline;
    d.sky = pipelines.skyOneSample;
    // Falls back to the general opaque pipeline when there is no separate one for solid surfaces.
    // MirrorRuns asks for that general one, so after it has said yes there is a pipeline either
    // way.
    d.plain = pipelines.opaqueSolidOneSample ? pipelines.opaqueSolidOneSample : pipelines.opaqueOneSample;
    d.masked = pipelines.opaqueOneSample;
    d.vertices = geometry.vertex_buffer.buffer;
    d.indices = geometry.index_buffer.buffer;
    d.recordDraws = [this](VkCommandBuffer b, const std::vector<const vk::Draw*>& list, const vk::RunSettings& run) {
        RecordDraws(b, list, run);
    };
    // The main pass counts the draws the frame makes.
    const int32_t draws = stats.draws, instanced = stats.instanced;
    const bool drawn = mirror.Record(cmd, d);
    stats.draws = draws;
    stats.instanced = instanced;
    return drawn;
}

} // namespace kx
