// Fluid surfaces on Vulkan, after the scene pass: each fluid emitter's particles are splatted as
// spheres into the fluid images (the nearest depth, then thickness and motion), their depths
// smoothed in four separable passes, the scene colour copied behind them, and the surface shaded
// over the scene colour, its motion and its depth.
#include "vk/FluidSurfacePass.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glm/matrix.hpp>

#include "gameplay/GpuFluid.h"
#include "render/FluidPlan.h"
#include "render/ParticlePlan.h"
#include "scene/components/Effects.h"
#include "vk/FrameResources.h"

namespace kx::vk {

namespace {

// Vulkan wants a push to name every stage of the layout's push range it touches, so Splat and
// Shade both pass this one mask, compute included though the pass itself only draws. It must stay
// equal to the stages sceneLayout and postLayout were made with.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 kFragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
// The depth image's clear value. Spheres blend by MIN, so the first one replaces it, as
// min(1000000, 4.2) = 4.2, and a pixel no sphere covers keeps it.
constexpr float kNoFluid = 1000000.0f;

// Copied byte for byte into the shader's push block, so the order and the four-byte size of each
// member are part of the contract.
struct SplatPush {
    uint32_t first, sorted;
    float radius, stepped;
};
static_assert(sizeof(SplatPush) == 16, "the splat's push block is 16 bytes");

// The vec2 comes first and takes 8 bytes; the four scalars after it make 24 with no padding.
struct SmoothPush {
    glm::vec2 step;
    float worldRadius, pixelsAt1m;
    int32_t thicknessG, orthographic;
};
static_assert(sizeof(SmoothPush) == 24, "the smoothing's push block is 24 bytes");

// The one test behind both AnyDrawn and Record, so they can't disagree on what is a surface. The
// emitter pointer is checked before it is read, and an empty draw is refused before it costs a
// round of passes.
bool DrawnAsSurface(const ParticleDraw& d) {
    return !d.ribbon && d.count > 0 && d.emitter && d.emitter->fluid && d.emitter->fluid_surface;
}

// The image must rest in kRead. Naming that as the old layout, not UNDEFINED, keeps the contents,
// which the scene's targets need when they are loaded. Earlier reads need only be waited for,
// hence no source access.
void ToAttachment(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, kRead, kAttachment, kFragment | kColourOut, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Makes the colour writes visible to sampling at any later stage, so whatever follows may read the
// image without a barrier of its own.
void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, kAttachment, kRead, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// The clear value stays zero, so a cleared attachment starts at 0 unless the caller sets another.
VkRenderingAttachmentInfo Attachment(VkImageView view, VkImageLayout layout, VkAttachmentLoadOp load,
                                     VkAttachmentStoreOp store) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = layout;
    a.loadOp = load;
    a.storeOp = store;
    return a;
}

} // namespace

bool FluidSurfacePass::AnyDrawn(const ParticleFrame& particles) {
    return std::any_of(particles.draws.begin(), particles.draws.end(), DrawnAsSurface);
}

// Each fluid runs the whole sequence before the next starts, because all of them share one set of
// fluid images. A later fluid therefore sees the earlier ones in the copied scene colour and in
// the depth. With three fluids, if the second fails in Smooth, the result is 1 and the third isn't
// tried.
int FluidSurfacePass::Record(VkCommandBuffer cmd, const FluidSurfaceInputs& in) {
    const FrameTargets& t = *in.targets;
    // The render area of every pass here, so the fluid and smoothing images must be at least as
    // large as the scene colour.
    const VkExtent2D extent{t.sceneColor.width, t.sceneColor.height};
    int drawn = 0;
    for (const ParticleDraw& d : in.particles->draws) {
        if (!DrawnAsSurface(d)) continue;
        const float radius = FluidSplatRadius(*d.emitter);
        Splat(cmd, in, d, radius, extent);
        // Stopping here is before the copy: this fluid has not yet touched the scene's colour,
        // motion or depth.
        if (!Smooth(cmd, in, radius, extent)) return drawn;
        // The scene behind the liquid, as it stands now, into level 0 of the scene-behind image.
        CopySceneColourBehind(cmd, *in.targets);
        if (!Shade(cmd, in, *d.emitter, extent)) return drawn;
        ++drawn;
    }
    return drawn;
}

// Two draws of the spheres, each blending all its targets alike: the nearest depth by MIN, then
// thickness and weighted motion added. One draw into the three targets needs a blend per target,
// and lavapipe loses that once a pipeline without colour targets (the depth pre-pass's, a shadow
// caster's) has been bound in the command buffer: the thickness and motion came out empty and the
// liquid vanished. The scene's depth tests both draws without being written.
void FluidSurfacePass::Splat(VkCommandBuffer cmd, const FluidSurfaceInputs& in, const ParticleDraw& d, float radius,
                             VkExtent2D extent) {
    const FrameTargets& t = *in.targets;
    const ParticleEmitter& e = *d.emitter;
    for (VkImage i : {t.fluidDepth.image, t.fluidThickness.image, t.fluidMotion.image}) ToAttachment(cmd, i);
    VkRenderingAttachmentInfo nearest =
        Attachment(t.fluidDepth.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    // Attachment's zero would win every MIN against a positive depth, and no sphere would show.
    nearest.clearValue.color = {{kNoFluid, kNoFluid, kNoFluid, kNoFluid}};
    // These are sums, so they start from the zero clear that Attachment leaves.
    const VkRenderingAttachmentInfo amounts[2] = {
        Attachment(t.fluidThickness.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE),
        Attachment(t.fluidMotion.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE)};
    // Read-only layout and no store: both draws test against the scene's depth, and it stays
    // readable without a barrier.
    const VkRenderingAttachmentInfo depth =
        Attachment(t.depth.view, kDepthRead, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_NONE);
    // A step that is NaN or infinite is sent as 0, so it can't spread through the shader's
    // arithmetic.
    const SplatPush push{d.first, d.sorted ? 1u : 0u, radius, std::isfinite(e.fluid_step) ? e.fluid_step : 0.0f};
    // Flipped: the splat's clip space runs y up, as OpenGL's.
    const VkViewport flipped{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};
    // Indexed together with pipelinesOf: pass 0 has one target, pass 1 two. Each count must match
    // the colour targets its pipeline was made with.
    const std::pair<const VkRenderingAttachmentInfo*, uint32_t> targetsOf[2] = {{&nearest, 1u}, {amounts, 2u}};
    const VkPipeline pipelinesOf[2] = {in.splat, in.splatAmounts};
    // No barrier is needed between the two draws: they write different images and only read the
    // depth.
    for (int pass = 0; pass < 2; ++pass) {
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, extent};
        ri.layerCount = 1;
        ri.colorAttachmentCount = targetsOf[pass].second;
        ri.pColorAttachments = targetsOf[pass].first;
        ri.pDepthAttachment = &depth;
        vkCmdBeginRendering(cmd, &ri);
        vkCmdSetViewport(cmd, 0, 1, &flipped);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        // The negative viewport height reverses the winding, so culling by face could drop the
        // quads.
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelinesOf[pass]);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in.sceneLayout, 0, 1, &in.sceneSet, 0,
                                nullptr);
        vkCmdPushConstants(cmd, in.sceneLayout, kPushStages, 0, sizeof push, &push);
        // Six vertices a particle and no vertex buffer. Instances count from 0 and the start goes
        // in the push: a fluid with first 200 and count 50 draws instances 0 to 49 with 200
        // pushed.
        vkCmdDraw(cmd, 6, d.count, 0, 0);
        vkCmdEndRendering(cmd);
    }
    for (VkImage i : {t.fluidDepth.image, t.fluidThickness.image, t.fluidMotion.image}) ToShaderRead(cmd, i);
}

// Across, down, across, down: depth bilaterally, thickness plainly.
bool FluidSurfacePass::Smooth(VkCommandBuffer cmd, const FluidSurfaceInputs& in, float radius, VkExtent2D extent) {
    const FrameTargets& t = *in.targets;
    const FluidSurfaceView& v = view_;
    // One texel in texture coordinates: at a width of 1920, across is 1/1920.
    const glm::vec2 across(1.0f / float(extent.width), 0.0f), down(0.0f, 1.0f / float(extent.height));
    // thicknessG is 0 while depth and thickness come from two images, and 1 once both bindings
    // hold the same smoothing image. `into` is the smoothing image written.
    struct Smoothing {
        VkImageView depth, thickness;
        int32_t thicknessG;
        glm::vec2 step;
        int into;
    };
    // The passes go splat images to 0, 0 to 1, 1 to 0, 0 to 1, so none samples the image it
    // writes. The count must stay even: Shade reads image 1.
    const Smoothing passes[4] = {{t.fluidDepth.view, t.fluidThickness.view, 0, across, 0},
                                 {t.fluidSmooth[0].view, t.fluidSmooth[0].view, 1, down, 1},
                                 {t.fluidSmooth[1].view, t.fluidSmooth[1].view, 1, across, 0},
                                 {t.fluidSmooth[0].view, t.fluidSmooth[0].view, 1, down, 1}};
    for (const Smoothing& s : passes) {
        // Nearest sampling keeps depths unmixed: halfway between 5 and the clear value, a linear
        // filter would give 500002.5, a depth no sphere has.
        const VkDescriptorSet set = lending_.postSet({{s.depth, kRead}, {s.thickness, kRead}}, true);
        if (!set) return false;
        // The third value is the pixels one unit covers at distance 1: a 90 degree view has
        // projection[1][1] = 1, so 1080 rows give 540. Under an orthographic projection it holds
        // at any distance, hence the flag.
        const SmoothPush sp{s.step, radius * 3.0f, v.projection[1][1] * 0.5f * float(extent.height), s.thicknessG,
                            v.orthographic ? 1 : 0};
        // The barriers sit inside the loop because each pass samples what the one before it wrote.
        ToAttachment(cmd, t.fluidSmooth[s.into].image);
        lending_.fullscreen(cmd, in.smooth, t.fluidSmooth[s.into].view, extent, set, &sp, sizeof sp);
        ToShaderRead(cmd, t.fluidSmooth[s.into].image);
    }
    return true;
}

// Colour blended by coverage, motion written where the liquid lies, its depth tested and written.
bool FluidSurfacePass::Shade(VkCommandBuffer cmd, const FluidSurfaceInputs& in, const ParticleEmitter& e,
                             VkExtent2D extent) {
    const FrameTargets& t = *in.targets;
    const FluidSurfaceView& v = view_;
    const VkDescriptorSet images = lending_.postSet({{t.fluidSmooth[1].view, kRead},
                                                     {t.sceneColorPyramid.view, kRead},
                                                     {in.environment, kRead},
                                                     {t.fluidMotion.view, kRead}},
                                                    true);
    if (!images) return false;
    // postSet gave every binding the nearest sampler; the scene behind and the environment get
    // their own here. This must come before the set is bound, since updating a bound set can
    // invalidate the command buffer.
    lending_.writeImage(images, 1, t.sceneColorPyramid.view, in.clamped);
    lending_.writeImage(images, 2, in.environment, in.environmentSampler);
    // The scene colour gets no barrier here because CopySceneColourBehind has already left it an
    // attachment, so that call must come first.
    ToAttachment(cmd, t.normalMotion.image);
    ImageBarrier(cmd, t.depth.image, kDepthRead, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     kDepthStages | kFragment, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT, kDepthStages,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    // Loaded, not cleared: the scene has to survive wherever the liquid doesn't cover it.
    const VkRenderingAttachmentInfo surface[2] = {
        Attachment(t.sceneColor.view, kAttachment, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE),
        Attachment(t.normalMotion.view, kAttachment, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE)};
    const VkRenderingAttachmentInfo depth = Attachment(t.depth.view, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                                       VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 2;
    ri.pColorAttachments = surface;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in.surface);
    // The scene set is set 1 under postLayout, but set 0 under the sceneLayout that Splat uses.
    const VkDescriptorSet sets[2] = {images, in.sceneSet};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in.postLayout, 0, 2, sets, 0, nullptr);
    // Eight vec4 are 128 bytes, the push size every Vulkan device must offer; a ninth might not
    // fit.
    const std::array<glm::vec4, 8> u =
        FluidSurfaceUniforms(e, v.projection, glm::inverse(v.view), v.orthographic, true, in.skySh0 * 0.282095f,
                             in.environmentStrength, v.hasSun, v.sunDirection, v.sunColor);
    vkCmdPushConstants(cmd, in.postLayout, kPushStages, 0, sizeof u, u.data());
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Everything goes back to the resting layouts, which the next fluid's Splat and copy name as
    // their old ones.
    ToShaderRead(cmd, t.sceneColor.image);
    ToShaderRead(cmd, t.normalMotion.image);
    // Makes the liquid's depth visible to later tests as well as to sampling, so the next fluid's
    // spheres are tested against this surface.
    ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthRead, kDepthStages,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    return true;
}

// The surface shader needs the colour behind the liquid while it draws into the scene colour, and
// an image can't simply be sampled while it is the target, hence a copy.
void FluidSurfacePass::CopySceneColourBehind(VkCommandBuffer cmd, FrameTargets& t) {
    const Image& scene = t.sceneColor;
    ImageBarrier(cmd, scene.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
    // One level and one layer only: the smaller levels keep their layout and their contents, so
    // they don't show the fluids.
    ImageBarrier(cmd, t.sceneColorPyramid.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Level 0 of the destination must be at least the scene colour's size, and the two formats
    // must be copy-compatible.
    r.extent = {scene.width, scene.height, 1};
    vkCmdCopyImage(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.sceneColorPyramid.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    ImageBarrier(cmd, t.sceneColorPyramid.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Straight to an attachment rather than back to readable, as Shade draws into it next.
    ImageBarrier(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAttachment, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

} // namespace kx::vk
