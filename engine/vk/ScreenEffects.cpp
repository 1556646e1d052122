// The renderer's side of the screen-space effects around anti-aliasing: reflections on the lit
// scene (their composite becomes the scene picture TAA reads) and the volumetric fog over it
// (vk/ScreenEffectPasses.h draws the fog, and motion blur and depth of field after TAA).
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

// One full-screen pass into `to`, which rests in the shader-read layout before and after.
void Into(VkRenderer& r, VkCommandBuffer cmd, VkPipeline pipeline, const vk::Image& to, VkDescriptorSet set,
          const void* push, uint32_t size) {
    vk::ColourLayout(cmd, to.image, kRead, kAttachment);
    r.FullscreenPass(cmd, pipeline, to.view, {to.width, to.height}, set, push, size, false);
    vk::ColourLayout(cmd, to.image, kAttachment, kRead);
}

} // namespace

void VkRenderer::DrawReflections(VkCommandBuffer cmd, Scene& scene, const ViewSetup& v, const Camera& camera,
                                 float aspect, const vk::ViewImages& in) {
    FrameTargets& t = frameTargets.Current();
    scenePicture = nullptr;
    stats.rt_reflections = stats.rt_denoised = stats.rt_reflection_lamps = false;
    // The composite needs the specular and reflection-weight targets: a single-target device has
    // neither. The half-size images hold one view: a two-view frame traces each eye in turn on
    // its own layers through its own camera, the right eye into a denoiser history of its own.
    if (ctx_->singleTarget || !pipelines.ssr || !pipelines.ssrBlur || !pipelines.ssrComposite || !t.halfA.image ||
        !t.halfB.image || !t.scratchColor.image || !in.sceneColor.view || !in.specular.view ||
        frameTargets.Formats().hdr != VK_FORMAT_R16G16B16A16_SFLOAT)
        return;
    const vk::ScreenTraceNeeds needs = TraceNeeds();
    const bool traced = traces.ReflectionsTraced(needs, camera);
    const bool denoised = traced && vk::ScreenTraces::ReflectionsDenoised(needs);
    const VkExtent2D half{t.halfA.width, t.halfA.height};
    const VkDescriptorSet traceSet = traced ? VK_NULL_HANDLE : AllocPostSet(
        {{in.sceneColor.view, kRead}, {in.depth.view, kDepthRead}, {in.normalMotion.view, kRead}, {in.specular.view, kRead}},
        false);
    if (!traced && !traceSet) return;
    if (traced) {
        vk::ScreenTraceView view = TraceView(half, in.eye == 1 ? v.rightViewProjJittered : v.viewProjJittered, camera);
        view.eye = &in;
        traces.TraceReflections(cmd, scene, view, denoised, options.glossy_gi);
        stats.rt_reflection_lamps = rayTracing.reflectionLamps;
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
        vk::ReflectionDenoiser& eyeDenoiser = in.eye == 1 ? otherEyeDenoiser : denoiser;
        if (camera.cut) eyeDenoiser.Forget();   // a cut leaves nothing to reproject
        const glm::mat4 P = camera.ProjectionMatrix(aspect);
        vk::DenoiseInputs inputs;
        inputs.pipeline = pipelines.reflectionDenoise;
        inputs.setLayout = layouts.denoise;
        inputs.pipelineLayout = layouts.denoisePipeline;
        inputs.pool = frames[ctx_->frameIndex].pool;
        inputs.clamped = samplers.clamped;
        inputs.nearest = samplers.nearest;
        inputs.targets = &frameTargets.Current();
        inputs.view = &in;
        inputs.frame = frameCounter;
        if (eyeDenoiser.Denoise(cmd, half, glm::vec4(P[0][0], P[1][1], P[2][2], P[3][2]), inputs)) {
            reflected = eyeDenoiser.Output();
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

void VkRenderer::DrawVolumetricFog(VkCommandBuffer cmd, const WorldSettings& world, const vk::ViewImages& view) {
    if (!ctx_) return;
    vk::FogInputs in;
    in.picture = scenePicture ? scenePicture : &view.sceneColor;
    in.view = &view;
    in.world = &world;
    // The march reads every lamp the frame lists (at most 64).
    for (size_t i = 0; i < std::min<size_t>(lampRecords.size(), 64); ++i) in.cookies |= lampRecords[i].dir.w > 0.5f;
    in.skySh0 = environment.Sh()[0];
    in.environmentStrength = environmentStrength;
    in.frame = frameCounter;
    effects.Fog(cmd, frameTargets.Current(), frameTargets.Formats().hdr, in);
}

} // namespace kx
