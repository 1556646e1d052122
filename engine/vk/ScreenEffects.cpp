// The screen-space effects around anti-aliasing: reflections on the lit scene (their composite
// becomes the scene picture TAA reads) and the volumetric fog over it, then motion blur and depth of field after TAA and the
// upscalers, each of which takes the frame's picture and leaves its own output-size image as it.
#include <algorithm>

#include "scene/Camera.h"
#include "scene/WorldSettings.h"
#include "vk/DrawData.h"
#include "vk/EffectRules.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepthRead = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

void ColourTo(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    vk::ImageBarrier(cmd, image, from, to,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// One full-screen pass into `to`, which rests in the shader-read layout before and after.
void Into(VkRenderer& r, VkCommandBuffer cmd, VkPipeline pipeline, const vk::Image& to, VkDescriptorSet set,
          const void* push, uint32_t size) {
    ColourTo(cmd, to.image, kRead, kAttachment);
    r.FullscreenPass(cmd, pipeline, to.view, {to.width, to.height}, set, push, size, false);
    ColourTo(cmd, to.image, kAttachment, kRead);
}

} // namespace

void VkRenderer::DrawReflections(VkCommandBuffer cmd, Scene& scene, const ViewSetup& v, const Camera& camera,
                                 float aspect, const vk::ViewImages& in) {
    FrameTargets& t = frameTargets.Current();
    scenePicture = nullptr;
    stats.rt_reflections = stats.rt_denoised = stats.rt_reflection_lamps = false;
    // The composite needs the specular and reflection-weight targets: a single-target device has
    // neither. The half-size images hold one view: a two-view frame traces each eye in turn on
    // its own layers, in screen space (the traced rays and the denoiser's history are one view's).
    if (ctx_->singleTarget || !pipelines.ssr || !pipelines.ssrBlur || !pipelines.ssrComposite || !t.halfA.image ||
        !t.halfB.image || !t.scratchColor.image || !in.sceneColor.view || !in.specular.view ||
        frameTargets.Formats().hdr != VK_FORMAT_R16G16B16A16_SFLOAT)
        return;
    const bool traced = t.views == 1 && ReflectionsTraced(camera);
    const bool denoised = traced && ReflectionsDenoised();
    const VkExtent2D half{t.halfA.width, t.halfA.height};
    const VkDescriptorSet traceSet = traced ? VK_NULL_HANDLE : AllocPostSet(
        {{in.sceneColor.view, kRead}, {in.depth.view, kDepthRead}, {in.normalMotion.view, kRead}, {in.specular.view, kRead}},
        false);
    if (!traced && !traceSet) return;
    if (traced) {
        TraceReflections(cmd, scene, rtInputs, half, glm::inverse(v.viewProjJittered), camera.position, denoised);
    } else {
        // vk_ssr.frag's push: the frame number mod 1024 and the eye traced.
        const int32_t push[2] = {int32_t(frameCounter % 1024), in.eye};
        Into(*this, cmd, pipelines.ssr, t.halfA, traceSet, push, sizeof push);
    }
    // The denoiser's result, or the cheap blur's.
    VkImageView reflected = t.halfB.view;
    VkImageLayout reflectedLayout = kRead;
    bool blurred = false;
    if (denoised) {
        if (camera.cut) denoiser.Forget();   // a cut leaves nothing to reproject
        const glm::mat4 P = camera.ProjectionMatrix(aspect);
        vk::DenoiseInputs in;
        in.pipeline = pipelines.reflectionDenoise;
        in.setLayout = layouts.denoise;
        in.pipelineLayout = layouts.denoisePipeline;
        in.pool = frames[ctx_->frameIndex].pool;
        in.clamped = samplers.clamped;
        in.nearest = samplers.nearest;
        in.targets = &frameTargets.Current();
        in.frame = frameCounter;
        if (denoiser.Denoise(cmd, half, glm::vec4(P[0][0], P[1][1], P[2][2], P[3][2]), in)) {
            reflected = denoiser.Output();
            reflectedLayout = VK_IMAGE_LAYOUT_GENERAL;
            blurred = true;
        }
    }
    if (!blurred) {
        const VkDescriptorSet blurSet = AllocPostSet({{t.halfA.view, kRead}, {in.specular.view, kRead}}, false);
        if (!blurSet) return;
        Into(*this, cmd, pipelines.ssrBlur, t.halfB, blurSet, nullptr, 0);
    }
    const VkDescriptorSet compositeSet = AllocPostSet(
        {{in.sceneColor.view, kRead}, {reflected, reflectedLayout}, {in.specular.view, kRead}, {in.reflectionWeight.view, kRead}},
        false);
    if (!compositeSet) return;
    Into(*this, cmd, pipelines.ssrComposite, t.scratchColor, compositeSet, nullptr, 0);
    scenePicture = &t.scratchColor;
    stats.rt_reflections = traced;
    stats.rt_denoised = traced && blurred;
    stats.rt_reflection_lamps = traced && rayTracing.reflectionLamps;
}

bool VkRenderer::VolumetricFogPassBuilt() const {
    const FrameTargets& t = frameTargets.Current();
    return ctx_ && pipelines.volumetric && pipelines.fogApply && t.views == 1 && t.fog.image &&
           frameTargets.Formats().hdr == VK_FORMAT_R16G16B16A16_SFLOAT;
}

void VkRenderer::DrawVolumetricFog(VkCommandBuffer cmd, const WorldSettings& world) {
    FrameTargets& t = frameTargets.Current();
    if (!VolumetricFogPassBuilt()) return;
    // The march reads every lamp the frame lists (at most 64): the cookie variant only when one
    // of those is a spot with a cookie.
    bool cookies = false;
    for (size_t i = 0; i < std::min<size_t>(lampRecords.size(), 64); ++i) cookies |= lampRecords[i].dir.w > 0.5f;
    const VkPipeline march = cookies && pipelines.volumetricCookies ? pipelines.volumetricCookies : pipelines.volumetric;
    const vk::Image& picture = ScenePicture();
    const VkDescriptorSet marchSet = AllocPostSet({{t.depth.view, kDepthRead}}, false);
    const VkDescriptorSet applySet = AllocPostSet({{t.fog.view, kRead}}, false);
    if (!marchSet || !applySet) return;
    const glm::vec3 sky0 = environment.Sh()[0];
    const float sh0[3] = {sky0.x, sky0.y, sky0.z};
    const vk::VolumetricPush push =
        vk::VolumetricPushFor(sh0, environmentStrength, world.fog, world.fog_height, world.fog_falloff,
                              world.fog_anisotropy, world.fog_distance, world.fog_lamps, frameCounter);
    Into(*this, cmd, march, t.fog, marchSet, &push, sizeof push);
    // Blended over the picture as it stands (ONE, SRC_ALPHA); Vulkan lays the fog on unblurred.
    const int32_t blur = 0;
    ColourTo(cmd, picture.image, kRead, kAttachment);
    FullscreenPass(cmd, pipelines.fogApply, picture.view, {picture.width, picture.height}, applySet, &blur,
                   sizeof blur, true);
    ColourTo(cmd, picture.image, kAttachment, kRead);
}

void VkRenderer::MotionBlurAndDof(VkCommandBuffer cmd, const FrameSetup& f, const Camera& camera,
                                  const WorldSettings& world) {
    FrameTargets& t = frameTargets.Current();
    // Both run on the one-view picture the anti-aliasing left at the output size.
    const vk::Image* picture = taaPicture;
    const bool onePicture = t.views == 1 && picture && t.outputA.image && t.outputB.image &&
                            picture->width == t.outputA.width && picture->height == t.outputA.height;
    if (onePicture && pipelines.motionBlur &&
        vk::MotionBlurRuns(options.motion_blur, options.taa, options.motion_blur_shutter)) {
        const vk::MotionBlurPush push =
            vk::MotionBlurPushFor(t.outputA.width, t.outputA.height, options.motion_blur_shutter, frameCounter);
        const VkDescriptorSet set =
            AllocPostSet({{picture->view, kRead}, {t.normalMotion.view, kRead}, {t.depth.view, kDepthRead}}, false);
        if (set) {
            Into(*this, cmd, pipelines.motionBlur, t.outputA, set, &push, sizeof push);
            picture = &t.outputA;
        }
    }

    const bool dof = f.depthOfField && onePicture && pipelines.focus && pipelines.dof && pipelines.dofComposite &&
                     t.focusA.image && t.focusB.image && t.halfOutput.image;
    if (!dof) {
        // The focus history lasts only over consecutive frames with depth of field.
        focusValid = false;
        taaPicture = picture;
        return;
    }
    // Focus: the 1 x 1 pair ping-pongs, this frame's into the one not read.
    const vk::Image& previous = focusIndex ? t.focusB : t.focusA;
    const vk::Image& focus = focusIndex ? t.focusA : t.focusB;
    const vk::FocusPush focusPush =
        vk::FocusPushFor(camera.near_plane, camera.far_plane, world.dof_focus, f.dt, focusValid);
    const VkDescriptorSet focusSet = AllocPostSet({{t.depth.view, kDepthRead}, {previous.view, kRead}}, true);
    const vk::DofPush dofPush = vk::DofPushFor(camera.near_plane, camera.far_plane, camera.VerticalFov(),
                                               world.dof_fstop, t.outputB.width, t.outputB.height);
    const VkDescriptorSet blurSet =
        AllocPostSet({{picture->view, kRead}, {t.depth.view, kDepthRead}, {focus.view, kRead}}, false);
    const VkDescriptorSet compositeSet = AllocPostSet({{picture->view, kRead}, {t.halfOutput.view, kRead}}, false);
    if (!focusSet || !blurSet || !compositeSet) {
        focusValid = false;
        taaPicture = picture;
        return;
    }
    Into(*this, cmd, pipelines.focus, focus, focusSet, &focusPush, sizeof focusPush);
    focusIndex ^= 1u;
    focusValid = true;
    Into(*this, cmd, pipelines.dof, t.halfOutput, blurSet, &dofPush, sizeof dofPush);
    // The output the motion blur didn't write: the picture may be outputA.
    const vk::Image& out = picture == &t.outputB ? t.outputA : t.outputB;
    Into(*this, cmd, pipelines.dofComposite, out, compositeSet, nullptr, 0);
    taaPicture = &out;
}

} // namespace kx
