// The renderer's other outputs: an offscreen capture read back to a callback, a script render
// target drawn with its own frame targets, both eyes of a headset at once or one at a time, and
// the window's view of the eyes. An extra view leaves the main view's temporal state and options
// as it found them.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Log.h"
#include "render_data/Texture.h"
#include "vk/FrameSetup.h"
#include "vk/OutputRules.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// Sent as push constants to the eyeToWindow pipeline. ShowEyes passes offset 0 and scale 1,
// MirrorEye the crop from CropEyeToWindow.
struct MirrorPush {
    glm::vec2 offset, scale;
};

// An output image's layer between its resting colour-attachment layout and the shaders' reads.
void EyeToRead(VkCommandBuffer cmd, const VkRenderer::Target& eye) {
    // Only this eye's layer changes layout. The test eyes are two layers of one image, so a
    // barrier over the whole image would also move the other eye. Each call needs a matching
    // EyeBack in the same frame.
    vk::ImageBarrier(cmd, eye.image, kAttachment, kRead, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, eye.layer, 1, 0, 1);
}
void EyeBack(VkCommandBuffer cmd, const VkRenderer::Target& eye) {
    // The source access is 0 because the shader only read the layer: there are no writes to make
    // available, only an order to keep.
    vk::ImageBarrier(cmd, eye.image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, eye.layer, 1, 0, 1);
}

} // namespace

// Has to run before an extra view clears history flags or changes options. Whatever such a view
// changes beyond these fields it must put back itself, as the callers do with output, gather and
// captureFlag.
void VkRenderer::SaveTemporal(vk::ExtraViewState& s) const {
    s.view = temporal.View();
    s.focusValid = effects.FocusValid();
    s.exposure = post.Exposure().Save();
    s.options = options;
    s.rightEye = rightEye;
}

void VkRenderer::RestoreTemporal(const vk::ExtraViewState& s) {
    temporal.View() = s.view;
    effects.SetFocusValid(s.focusValid);
    post.Exposure().Restore(s.exposure);
    options = s.options;
    rightEye = s.rightEye;
    // The extra view's exposure isn't the main view's; its depth pyramid isn't last frame's.
    frames[ctx_->frameIndex].exposurePending = false;
    // Left false whatever they were before the extra view, together with the forgotten culling
    // pyramid, so the main view can't pick up data that the extra view has overwritten.
    temporal.Histories().depth_pyramid = false;
    temporal.Histories().upscaler = false;
    gpuCull.ForgetPyramid();
}

// ---- offscreen captures

bool VkRenderer::RenderOffscreen(Scene& scene, const Camera& camera, PixelsCallback callback) {
    // Refused without a device, or when viewsFrame already equals the count of frames begun. Every
    // false return here comes before the main view's state is touched and drops the callback
    // uncalled, so the caller has to tell its requester.
    if (!ctx_ || viewsFrame == ctx_->framesBegun) return false;
    vk::Context& c = *ctx_;
    const VkFormat format = c.swapchainFormat;
    const VkExtent2D size = c.swapchainExtent;
    if (!vk::CapturableFormat(format) || size.width == 0 || size.height == 0) return false;
    if (!captures.Prepare(c, size, format)) return false;

    vk::ExtraViewState saved;
    SaveTemporal(saved);
    vk::HistoryFlags& cleared = temporal.Histories();
    // The capture's camera has no past of its own. With these flags left set, the main view's
    // previous picture and matrices would be blended into a view from somewhere else.
    cleared.upscaler = cleared.taa = cleared.previous_view_proj = false;
    effects.SetFocusValid(false);
    options.vg_occlusion = false;
    options.frame_generation = false;
    captureFlag = true;
    output = captures.Target();
    // Swaps only the two pointers. The capture then gathers into its own object, and the main
    // view's gathering keeps its previous matrices. The second swap after RenderViews undoes this
    // one, so no return may come between them.
    std::swap(gather, captures.ExtraGather());
    RenderViews(scene, &camera, 1, 0.0f);
    std::swap(gather, captures.ExtraGather());
    output = {};
    RestoreTemporal(saved);
    captureFlag = false;
    // The copy goes into the same command buffer, after the drawing. The callback isn't called
    // here: it waits in this frame's slot until Answer or Cancel takes it.
    captures.RecordReadback(c.Cmd(), c.frameIndex, std::move(callback));
    return true;
}

// ---- script render targets

vk::Image VkRenderer::MakeRenderTargetImage(const Texture& texture) {
    vk::Context& c = *ctx_;
    const uint32_t w = uint32_t(std::max(texture.width, 1)), h = uint32_t(std::max(texture.height, 1));
    // A full mip chain down to one texel. For 1024 x 512 the larger side gives log2 = 10, so 11
    // levels; for 1000 x 10 the floor of 9.97 gives 10.
    const uint32_t levels = uint32_t(std::floor(std::log2(double(std::max(w, h))))) + 1;
    VkFormat srgb = vk::SrgbTwin(c.swapchainFormat);
    if (srgb == VK_FORMAT_UNDEFINED) srgb = VK_FORMAT_R8G8B8A8_SRGB;
    vk::Image image = c.CreateImage(w, h, srgb,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                    levels, 1, VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_1_BIT,
                                    VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
    // Nothing is registered for a failed image, so this attempt adds no record for RenderToTarget
    // to find.
    if (!image.image) return image;
    renderTargets.Make(c, texture, image.image, srgb, [this](FrameTargets& set) { ReleaseTargetSet(set); });
    const VkImage handle = image.image;
    // Every level is cleared to opaque black and left readable by shaders. The texture can
    // therefore be sampled before anything was drawn into it, and RenderToTarget's first barrier
    // finds the layout it names as the old one.
    c.SubmitNow([handle](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, handle, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
        vkCmdClearColorImage(cmd, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &all);
        vk::ImageBarrier(cmd, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    return image;
}

bool VkRenderer::RenderToTarget(Scene& scene, const Camera& camera, const std::shared_ptr<Texture>& texture,
                                bool lean, PixelsCallback callback) {
    if (!ctx_ || !texture || !texture->render_target || viewsFrame == ctx_->framesBegun) return false;
    const int32_t slot = textures.SlotFor(texture, false);
    vk::RenderTargetImage* record = renderTargets.Find(texture.get());
    // The texture needs both a slot inside the table and a record with an sRGB view. The checks
    // come before any swap or barrier, so a refusal has nothing to undo.
    if (slot < 0 || size_t(slot) >= textures.Table().images.size() || !record || !record->srgbView) return false;
    vk::Context& c = *ctx_;
    const vk::Image& image = textures.Table().images[size_t(slot)];
    vk::RenderTargetImage& rt = *record;
    // Made at the first drawing and kept with the texture's record, so later drawings into the
    // same texture reuse these frame targets and the main view's own stay as they are.
    if (!rt.set) rt.set = std::make_unique<FrameTargets>();

    vk::ExtraViewState saved;
    SaveTemporal(saved);
    vk::HistoryFlags& cleared = temporal.Histories();
    cleared.upscaler = cleared.taa = cleared.previous_view_proj = false;
    effects.SetFocusValid(false);
    vk::FrameOptions& o = options;
    // Effects switched off here return with RestoreTemporal, which puts the whole saved options
    // struct back. Nothing has to be restored field by field.
    o.vg_occlusion = o.path_tracing = o.rt_lamp_shadows = o.rt_reflections = o.vrs = o.dof = o.motion_blur =
        o.frame_generation = false;
    rightEye = false;
    // The target is drawn at its own size, without the scaling that the main view may be using.
    o.render_scale = 1.0f;
    o.upscaler = 0;
    if (lean) {
        // A lean view also gives up shadows, ambient occlusion, reflections, volumetrics and
        // temporal antialiasing, and turns on fast_shadows instead.
        o.rt_shadows = o.shadows = o.ssao = o.ssr = o.volumetrics = o.taa = false;
        o.fast_shadows = true;
    }
    // The same call exchanges the sets in both directions. It is made a second time after
    // RenderViews to bring the main view's targets back, so the two calls must stay paired.
    SwapTargets(*rt.set);
    renderingTarget = captureFlag = true;
    const VkCommandBuffer cmd = c.Cmd();
    // Only level 0 is drawn into. The smaller levels keep their layout until GenerateMips fills
    // them from the new picture.
    vk::ImageBarrier(cmd, image.image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    // Filled by position, so this list depends on the order of the fields in Target. One sRGB view
    // serves as both the plain and the array view, since the image has a single layer.
    output = {image.image, rt.unormView, image.width, image.height, 0, 0, rt.srgbView, rt.srgbView,
              uint32_t(rt.srgbFormat), 0};
    std::swap(gather, captures.ExtraGather());
    RenderViews(scene, &camera, 1, 0.0f);
    std::swap(gather, captures.ExtraGather());
    output = {};
    renderingTarget = captureFlag = false;
    SwapTargets(*rt.set);
    RestoreTemporal(saved);

    // One transition serves two readers: the optional copy to a buffer and the mip generation both
    // take level 0 as a transfer source.
    vk::ImageBarrier(cmd, image.image, kAttachment, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    if (callback) {
        TargetReadback request;
        request.buffer = c.CreateBuffer(VkDeviceSize(image.width) * image.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        true);
        request.width = image.width;
        request.height = image.height;
        request.blueFirst = rt.srgbFormat == VK_FORMAT_B8G8R8A8_SRGB;
        request.callback = std::move(callback);
        // A request whose buffer couldn't be made skips the copy but is still queued below, so its
        // callback stays with the frame and isn't lost here.
        if (request.buffer.buffer) {
            vk::CopyLevelZero(cmd, image.image, image.width, image.height, request.buffer.buffer);
            vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        }
        frames[c.frameIndex].targetReadbacks.push_back(std::move(request));
    }
    // Comes after the read-back copy, which needs level 0 in the transfer-source layout that is
    // also passed here as the starting one.
    vk::GenerateMips(cmd, image.image, image.width, image.height, image.mip_levels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    return true;
}

// ---- eyes

void VkRenderer::RenderStereo(Scene& scene, const Camera cameras[2], const Target eyeTargets[2], float dt) {
    if (!ctx_) return;
    // The caller asks UseMultiview first; a frame that can't take both eyes at once still draws
    // the left one, and says once why the right one stays dark.
    if (!UseMultiview(scene)) {
        static bool told = false;
        if (!told) Log(LogLevel::Warn, "Vulkan: this frame can't draw both eyes in one pass: the right eye stays dark");
        told = true;
    }
    // The view's histories are the left eye's and the other half the right's: after frames of
    // one eye at a time that ended on the right eye, the left one is loaded back.
    if (perEyeMode && eyeIndex != 0) SelectEye(0);
    // The targets are held only during this call and cleared afterwards, so no later view can draw
    // into images that the caller may have released.
    eyes[0] = eyeTargets[0];
    eyes[1] = eyeTargets[1];
    output = eyes[0];
    RenderViews(scene, cameras, 2, dt);
    output = {};
    eyes[0] = eyes[1] = {};
}

void VkRenderer::SelectEye(int eye) {
    perEyeMode = true;
    // Any value other than 1 selects the left eye.
    const uint32_t wanted = eye == 1 ? 1u : 0u;
    // Selecting the same eye twice must do nothing. The swaps below are their own inverse, so a
    // repeated call would bring the other eye's history back under the wrong index.
    if (eyeIndex == wanted) return;
    // The selected eye's images are in `history` and the other eye's in `otherHistory`. The
    // temporal state and the gathering change sides with them; swapping only some would pair one
    // eye's images with the other eye's matrices.
    for (int i = 0; i < 2; ++i) std::swap(frameTargets.Current().history[i], frameTargets.Current().otherHistory[i]);
    temporal.SwapEyes();
    std::swap(gather, captures.OtherEyeGather());
    eyeIndex = wanted;
}

void VkRenderer::MirrorEye(const Target& eye) {
    // Each check comes before the first barrier, so a refused call leaves the eye in its resting
    // layout.
    if (!ctx_ || !eye.image || !eye.view || eye.width == 0 || eye.height == 0) return;
    vk::Context& c = *ctx_;
    if (c.swapchainImages.empty() || c.swapchainExtent.width == 0 || c.swapchainExtent.height == 0 ||
        !pipelines.eyeToWindow)
        return;
    const VkCommandBuffer cmd = c.Cmd();
    EyeToRead(cmd, eye);
    const VkImage window = c.swapchainImages[c.imageIndex];
    // The window's old picture isn't needed because the pass covers its whole extent, so the old
    // layout can be given as UNDEFINED.
    vk::ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kColourOut, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const vk::EyeCrop crop = vk::CropEyeToWindow(c.swapchainExtent.width, c.swapchainExtent.height, eye.width,
                                                 eye.height);
    const MirrorPush push{crop.offset, crop.scale};
    FullscreenPass(cmd, pipelines.eyeToWindow, c.swapchainViews[c.imageIndex], c.swapchainExtent,
                   AllocPostSet({{eye.view, kRead}}, false), &push, sizeof push, false);
    EyeBack(cmd, eye);
}

void VkRenderer::ShowEyes(const Target eyeTargets[2]) {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    const VkExtent2D extent = c.swapchainExtent;
    if (extent.width == 0 || extent.height == 0 || c.swapchainImages.empty() || !pipelines.eyeToWindow) return;
    // Both eyes are checked before either changes layout. Returning after the first barrier would
    // leave one layer readable, while the next user expects a colour attachment.
    for (int e = 0; e < 2; ++e)
        if (!eyeTargets[e].image || !eyeTargets[e].view) return;
    const VkCommandBuffer cmd = c.Cmd();
    for (int e = 0; e < 2; ++e) EyeToRead(cmd, eyeTargets[e]);
    const VkImage window = c.swapchainImages[c.imageIndex];
    vk::ImageBarrier(cmd, window, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, kColourOut, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const VkDescriptorSet sets[2] = {AllocPostSet({{eyeTargets[0].view, kRead}}, false),
                                     AllocPostSet({{eyeTargets[1].view, kRead}}, false)};
    PerFrame& frame = frames[c.frameIndex];
    // Has to stand between the allocation of the two sets above and the draws that bind them.
    FlushFrameSetWrites(frame);
    // The old contents needn't be loaded, since the two halves together cover every pixel of the
    // window.
    vk::BeginColourRendering(cmd, c.swapchainViews[c.imageIndex], extent, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.eyeToWindow);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // Each half shows a whole eye image, not a crop as in MirrorEye, so the picture is stretched
    // when the proportions differ.
    const MirrorPush push{glm::vec2(0.0f), glm::vec2(1.0f)};
    vkCmdPushConstants(cmd, layouts.postPipeline, kPushStages, 0, sizeof push, &push);
    const uint32_t half = extent.width / 2;
    for (int e = 0; e < 2; ++e) {
        // The right half takes the odd column: a window 1281 wide is split into 640 and 641, with
        // no gap in the middle.
        const uint32_t x = e == 0 ? 0 : half, w = e == 0 ? half : extent.width - half;
        const VkViewport viewport{float(x), 0.0f, float(w), float(extent.height), 0.0f, 1.0f};
        const VkRect2D scissor{{int32_t(x), 0}, {w, extent.height}};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        const VkDescriptorSet bound[2] = {sets[e], frame.sceneSets[0]};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.postPipeline, 0, 2, bound, 0, nullptr);
        // Three vertices without a vertex buffer; the viewport set above confines them to this
        // eye's half.
        vkCmdDraw(cmd, 3, 1, 0, 0);
    }
    vkCmdEndRendering(cmd);
    for (int e = 0; e < 2; ++e) EyeBack(cmd, eyeTargets[e]);
}

VkRenderer::Target* VkRenderer::TestEyes(VkExtent2D size) {
    return captures.TestEyes(ctx_, size);
}

} // namespace kx
