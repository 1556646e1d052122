// Fluid surfaces on Vulkan, after the scene pass: each fluid emitter's particles are splatted as
// spheres into the fluid images, their depths smoothed in four separable passes, the scene colour
// copied behind them, and the surface shaded over the scene colour, its motion and its depth.
#include <algorithm>
#include <array>

#include <glm/matrix.hpp>

#include "gameplay/GpuFluid.h"
#include "render/FluidPlan.h"
#include "scene/components/Effects.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Emitters are drawn one after another, each through the whole chain from splat to shaded surface,
// because they share one set of fluid images. An emitter's surface is written into the scene's
// colour and depth before the next begins, so a later one is tested against it and shows it behind
// itself. Between steps the colour images rest in the shader-read layout and the depth in its
// read-only layout, and each step moves what it writes to the attachment layout and back. The
// exception is the scene colour, which CopySceneColourBehind hands on ready to be drawn to.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 kFragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 kDepthStages =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
// The cleared depth where no sphere lands. It has to exceed any real depth, since MIN blending
// keeps the smaller value.
constexpr float kNoFluid = 1000000.0f;

// `first` is the draw's offset into the particles. It travels here because the draw call starts
// its instances at 0, and the shader has to add it.
struct SplatPush {
    uint32_t first, sorted;
    float radius, stepped;
};
static_assert(sizeof(SplatPush) == 16, "the splat's push block is 16 bytes");

// `step` is one pixel along the pass's axis in texture coordinates, 1/1920 across for a width of
// 1920. `thicknessG` is 0 while thickness comes from its own image and 1 once depth and thickness
// share a smoothed image.
struct SmoothPush {
    glm::vec2 step;
    float worldRadius, pixelsAt1m;
    int32_t thicknessG, orthographic;
};
static_assert(sizeof(SmoothPush) == 24, "the smoothing's push block is 24 bytes");

// Used both for the early way out and inside the loop, so the two agree on what counts. The
// emitter is tested for null before its flags are read.
bool DrawnAsSurface(const ParticleDraw& d) {
    return !d.ribbon && d.count > 0 && d.emitter && d.emitter->fluid && d.emitter->fluid_surface;
}

// The image must be in the shader-read layout. Its old layout is named rather than given as
// undefined, so the contents survive for passes that load them. Earlier use was reading, so there
// are no writes to make available and the source access is 0.
void ToAttachment(VkCommandBuffer cmd, VkImage image) {
    vk::ImageBarrier(cmd, image, kRead, kAttachment, kFragment | kColourOut, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// The reverse of ToAttachment. The destination is all commands, so whichever stage samples the
// image next is covered.
void ToShaderRead(VkCommandBuffer cmd, VkImage image) {
    vk::ImageBarrier(cmd, image, kAttachment, kRead, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// The clear value is left zeroed, which is what thickness and motion need to add up from; a caller
// wanting another sets it afterwards.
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

// Call it outside rendering, with the scene colour, the motion and the fluid images in the
// shader-read layout and the depth in its read-only one. After a drawn surface they are in those
// layouts again.
void VkRenderer::DrawFluidSurfaces(VkCommandBuffer cmd) {
    FrameTargets& t = targets;
    // One view is handled here, and without a normal and motion image the surface would have no
    // second target to write.
    if (!fluidSurfacesOn || gradeInPass || sceneViewMask != 0 || t.views != 1 || !t.normalMotion.image) return;
    const ParticleFrame& pf = particleFrame;
    // Tested before EnsureFluidTargets, so a frame with no fluid surface doesn't ask for the
    // images.
    if (std::none_of(pf.draws.begin(), pf.draws.end(), DrawnAsSurface)) return;
    const VkExtent2D extent{t.sceneColor.width, t.sceneColor.height};
    if (!EnsureFluidTargets(extent)) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    // Descriptor writes still pending for the frame's sets have to land before sceneSets[0] is
    // bound below.
    FlushFrameSetWrites(frame);
    const FluidSurfaceView& v = fluidSurfaceView;
    const glm::mat4 viewWorld = glm::inverse(v.view);
    const glm::vec3 ambient = skySh[0] * 0.282095f;

    for (const ParticleDraw& d : pf.draws) {
        if (!DrawnAsSurface(d)) continue;
        const ParticleEmitter& e = *d.emitter;
        const float radius = FluidSplatRadius(e);

        // The spheres: the nearest depth by MIN blending, thickness and weighted motion added, the
        // scene's depth testing them without being written.
        for (VkImage i : {t.fluidDepth.image, t.fluidThickness.image, t.fluidMotion.image}) ToAttachment(cmd, i);
        VkRenderingAttachmentInfo splat[3] = {
            Attachment(t.fluidDepth.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE),
            Attachment(t.fluidThickness.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE),
            Attachment(t.fluidMotion.view, kAttachment, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE)};
        // Depth alone starts far away; the other two keep the zero that Attachment left.
        splat[0].clearValue.color = {{kNoFluid, kNoFluid, kNoFluid, kNoFluid}};
        // The read-only layout allows the depth test without writes, and the store op NONE leaves
        // the scene's depth as it was.
        VkRenderingAttachmentInfo depth =
            Attachment(t.depth.view, kDepthRead, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_NONE);
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, extent};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 3;
        ri.pColorAttachments = splat;
        ri.pDepthAttachment = &depth;
        vkCmdBeginRendering(cmd, &ri);
        // Flipped: the splat's clip space runs y up, as OpenGL's.
        const VkViewport flipped{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, extent};
        vkCmdSetViewport(cmd, 0, 1, &flipped);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.fluidSplat);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0],
                                0, nullptr);
        // A NaN or infinite step is sent as 0, so it can't spread through the shader's arithmetic.
        const SplatPush push{d.first, d.sorted ? 1u : 0u, radius, std::isfinite(e.fluid_step) ? e.fluid_step : 0.0f};
        vkCmdPushConstants(cmd, layouts.scenePipeline, kPushStages, 0, sizeof push, &push);
        // One instance of six vertices for each particle: 500 particles are 500 instances in a
        // single draw.
        vkCmdDraw(cmd, 6, d.count, 0, 0);
        vkCmdEndRendering(cmd);
        for (VkImage i : {t.fluidDepth.image, t.fluidThickness.image, t.fluidMotion.image}) ToShaderRead(cmd, i);

        // Across, down, across, down: depth bilaterally, thickness plainly.
        const glm::vec2 across(1.0f / float(extent.width), 0.0f), down(0.0f, 1.0f / float(extent.height));
        // One smoothing pass: the images it reads, where thickness is found, the pixel step, and
        // the index of the fluidSmooth image it writes.
        struct Smoothing {
            VkImageView depth, thickness;
            int32_t thicknessG;
            glm::vec2 step;
            int into;
        };
        // The two smoothed images take turns, so no pass reads the one it writes: the targets are
        // 0, 1, 0, 1 and the result ends in fluidSmooth[1], which the surface binds. An odd number
        // of passes would end in the other.
        const Smoothing passes[4] = {{t.fluidDepth.view, t.fluidThickness.view, 0, across, 0},
                                     {t.fluidSmooth[0].view, t.fluidSmooth[0].view, 1, down, 1},
                                     {t.fluidSmooth[1].view, t.fluidSmooth[1].view, 1, across, 0},
                                     {t.fluidSmooth[0].view, t.fluidSmooth[0].view, 1, down, 1}};
        for (const Smoothing& s : passes) {
            const VkDescriptorSet set = AllocPostSet({{s.depth, kRead}, {s.thickness, kRead}}, true);
            // Without a set the remaining emitters are given up as well. Every image is in its
            // resting layout at this point.
            if (!set) return;
            // The filter reaches three splat radii in world units. The third value is the pixels
            // one metre covers at one metre: a 90 degree vertical view has projection[1][1] of 1,
            // so a height of 1080 gives 540. In an orthographic view that scale holds at every
            // distance, hence the flag.
            const SmoothPush sp{s.step, radius * 3.0f, v.projection[1][1] * 0.5f * float(extent.height), s.thicknessG,
                                v.orthographic ? 1 : 0};
            ToAttachment(cmd, t.fluidSmooth[s.into].image);
            FullscreenPass(cmd, pipelines.fluidSmooth, t.fluidSmooth[s.into].view, extent, set, &sp, sizeof sp, false);
            // The next pass samples this image, so it has to leave the attachment layout first.
            ToShaderRead(cmd, t.fluidSmooth[s.into].image);
        }

        // The scene behind the liquid, as it stands now, into level 0 of the scene-behind image.
        CopySceneColourBehind(cmd);

        // The surface over the scene: colour blended by coverage, motion written where it lies,
        // its depth tested and written.
        const VkDescriptorSet images = AllocPostSet({{t.fluidSmooth[1].view, kRead},
                                                     {t.sceneColorPyramid.view, kRead},
                                                     {environment.view, kRead},
                                                     {t.fluidMotion.view, kRead}},
                                                    true);
        if (!images) return;
        // The scene behind and the environment need samplers of their own, so bindings 1 and 2 are
        // rewritten with the same views. This has to come before the set is bound.
        WriteDescriptor(images, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, t.sceneColorPyramid.view,
                        samplers.clamped, kRead, 0);
        WriteDescriptor(images, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, environment.view,
                        samplers.environment, kRead, 0);
        // Just the motion image is moved here: the copy has already left the scene colour in the
        // attachment layout.
        ToAttachment(cmd, t.normalMotion.image);
        // From here the depth is written as well as tested, which the read-only layout doesn't
        // allow. The barrier also waits for fragment shaders that may still be sampling it.
        vk::ImageBarrier(cmd, t.depth.image, kDepthRead, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         kDepthStages | kFragment, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT, kDepthStages,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        VkRenderingAttachmentInfo surface[2] = {
            Attachment(t.sceneColor.view, kAttachment, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE),
            Attachment(t.normalMotion.view, kAttachment, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE)};
        // The depth is stored this time, so the next emitter's spheres are hidden where this
        // surface lies in front.
        depth = Attachment(t.depth.view, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_LOAD,
                           VK_ATTACHMENT_STORE_OP_STORE);
        // The rest of `ri`, its area and layer count, carries over from the splat.
        ri.colorAttachmentCount = 2;
        ri.pColorAttachments = surface;
        ri.pDepthAttachment = &depth;
        vkCmdBeginRendering(cmd, &ri);
        // Upright, unlike the splat's flipped viewport, so it has to be set again for this draw.
        const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.fluidSurface);
        // The order differs from the splat's: here the images are set 0 and the scene set is set
        // 1, as the post pipeline layout has it.
        const VkDescriptorSet sets[2] = {images, frame.sceneSets[0]};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.postPipeline, 0, 2, sets, 0, nullptr);
        // Eight vec4s are 128 bytes, the smallest push constant limit Vulkan lets a device have.
        // More data would have to travel another way.
        const std::array<glm::vec4, 8> u =
            FluidSurfaceUniforms(e, v.projection, viewWorld, v.orthographic, true, ambient, environmentStrength,
                                 v.hasSun, v.sunDirection, v.sunColor);
        vkCmdPushConstants(cmd, layouts.postPipeline, kPushStages, 0, sizeof u, u.data());
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        ToShaderRead(cmd, t.sceneColor.image);
        ToShaderRead(cmd, t.normalMotion.image);
        // Back to the read-only layout that the next emitter's splat names as its depth layout.
        // The writes are made visible both to depth tests and to shaders sampling the depth.
        vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kDepthRead, kDepthStages,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        // One splat, four smoothing passes and one surface; the copy isn't a draw.
        stats.draws += 6;
        ++stats.fluid_surfaces;
    }
}

// The two images end differently: the scene-behind image returns to the shader-read layout, while
// the scene colour goes on to the attachment layout, as the surface is drawn into it next.
// DrawFluidSurfaces returns it to shader reading after that draw.
void VkRenderer::CopySceneColourBehind(VkCommandBuffer cmd) {
    FrameTargets& t = targets;
    const vk::Image& scene = t.sceneColor;
    vk::ImageBarrier(cmd, scene.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
    // The last four arguments confine the barrier to mip 0 and layer 0. Further levels keep their
    // layout and their contents, so they don't show this copy.
    vk::ImageBarrier(cmd, t.sceneColorPyramid.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The copy is one to one, with no scaling, so level 0 of the scene-behind image must be at
    // least as large as the scene colour and of a compatible format.
    r.extent = {scene.width, scene.height, 1};
    vkCmdCopyImage(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.sceneColorPyramid.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    // The surface's fragment shader samples this level next, so the copy must have finished by
    // then.
    vk::ImageBarrier(cmd, t.sceneColorPyramid.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Going straight from copy source to attachment saves a stop in the shader-read layout. Read
    // access is included because the surface is blended over what is there.
    vk::ImageBarrier(cmd, scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAttachment, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

} // namespace kx
