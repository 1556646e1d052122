/*
 * Decides for a frame which of the sun shadows, lamp shadows and reflections are ray traced, and
 * records the compute work for them. The Trace methods share one path: upload the scene, fill an
 * RtParams and copy it to the pass's slot, open the output image for storage writes, dispatch with
 * a set from the renderer, and close the image for sampling again. The ray scene, its pipelines
 * and its per-frame buffers are borrowed through `lent`, so Init must come before everything but
 * the static ReflectionsDenoised.
 */
#include "vk/ScreenTraces.h"

#include <algorithm>
#include <cstring>

#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/ProbePass.h"
#include "vk/RtParams.h"

namespace kx::vk {

namespace {

// Slots in the frame's one parameter buffer. The CPU fills them while the commands are recorded,
// before the GPU runs any of them, so two passes of a frame sharing a slot would both see the
// values written last.
constexpr uint32_t kSlotSunShadows = 2, kSlotReflections = 3, kSlotLampShadows = 4, kSlotRightEyeReflections = 7;

// The depth pre-pass's depth writes before the pass reads it; the mask from the scene passes'
// reads to the pass's writes.
void OpenShadowPass(VkCommandBuffer cmd, VkImage mask) {
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The old layout is stated as SHADER_READ_ONLY, not UNDEFINED, so the mask must already be in
    // that layout the first time it is traced, and its contents survive the change.
    ImageBarrier(cmd, mask, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// The mask back for the scene passes (lamps lit per vertex reach the bindless images from the
// vertex stage too); the depth's reads before its tests use it again.
void CloseShadowPass(VkCommandBuffer cmd, VkImage mask) {
    ImageBarrier(cmd, mask, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kSampledStages,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The compute pass only read the depth, so this mainly orders execution: later depth writes
    // must not overtake the shadow rays' reads.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages,
                  kDepthAccess);
}

// The scene pass's depth and colour writes before the reflections read them; the reflection
// image from its readers to the pass's writes.
void OpenReflectionPass(VkCommandBuffer cmd, VkImage image) {
    // Colour output is waited for as well as depth, because the reflections also sample normals
    // and specular, which the scene pass wrote as colour.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

void CloseReflectionPass(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

void ScreenTraces::Init(Context& device, ScreenTraceLending lending) {
    // Only keeps what it is given and makes no GPU objects. The device and the pointers inside the
    // lending must outlive this object.
    ctx = &device;
    lent = std::move(lending);
}

bool ScreenTraces::SunShadowsTraced(const ScreenTraceNeeds& needs, bool sunCastsShadows, const Camera& camera) const {
    const FrameOptions& o = *needs.options;
    // The test is on the compute pipeline, not the ray-query one, since Dispatch falls back on it:
    // a pass with only its hardware variant doesn't count as traceable. The mask image is checked
    // last and must exist, because TraceSunShadows uses it without asking again.
    return o.rt_shadows && sunCastsShadows && o.sun_shadows && o.ssao && !camera.orthographic &&
           lent.rayTracing->sunShadows && needs.depthDrawn && needs.targets->rtSunShadow.image;
}

bool ScreenTraces::LampShadowsTraced(const ScreenTraceNeeds& needs, const Camera& camera) const {
    const FrameOptions& o = *needs.options;
    return o.rt_lamp_shadows && o.shadows && o.ssao && !camera.orthographic && lent.rayTracing->lampShadows &&
           !needs.vertexLamps && needs.depthDrawn && needs.targets->rtLampShadow.image;
}

bool ScreenTraces::ReflectionsTraced(const ScreenTraceNeeds& needs, const Camera& camera) const {
    const RayTracingGpu& rt = *lent.rayTracing;
    return needs.options->rt_reflections && !camera.orthographic && rt.reflections && rt.layout &&
           needs.targets->halfA.image;
}

bool ScreenTraces::ReflectionsDenoised(const ScreenTraceNeeds& needs) {
    // Lean shading writes the same normal, specular and reflection-weight targets the denoiser
    // reads; a single-target device has none of them.
    return needs.options->rt_denoise && ReadPipeline(needs.denoiser);
}

int32_t ScreenTraces::UploadLamps(Scene& scene) {
    RayTracingGpu::Frame& f = lent.rayTracing->frames[ctx->frameIndex];
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    // Never zero bytes: with no lamps the buffer still holds one zeroed GpuLight, while the
    // returned count stays 0. Three lamps give 3 * sizeof(GpuLight).
    const size_t bytes = std::max<size_t>(1, lamps.size()) * sizeof(GpuLight);
    lent.ensureStorage(f.lamps, bytes);
    const GpuLight zero{};
    // The mapped pointer is read only after ensureStorage, which may have grown the buffer.
    std::memcpy(f.lamps.mapped, lamps.empty() ? &zero : lamps.data(), bytes);
    ctx->FlushBuffer(f.lamps);
    return int32_t(lamps.size());
}

// Copies the whole of `p` to the slot, so callers must set their own fields (lamp count,
// reflection settings, probes) before the call; a later change to `p` never reaches the GPU.
void ScreenTraces::WriteParams(uint32_t slot, const ScreenTraceView& view, bool sun, RtParams& p) {
    RayTracingGpu& rt = *lent.rayTracing;
    p.uInvViewProj = view.invViewProj;
    p.uCamPos = view.cameraPosition;
    p.uFrame = uint32_t(view.frame);
    p.uSize = glm::vec2(float(view.size.width), float(view.size.height));
    p.uRtInstanceCount = rt.scene.instance_count;
    // Without `sun`, or with no light in the view, the sun's fields keep the defaults of RtParams.
    if (sun && view.light) {
        const RtInputs& light = *view.light;
        const float length = glm::length(light.sunDirection);
        // A zero direction would divide by zero and hand NaNs to the shader, so it becomes
        // straight up. Otherwise it is scaled to length one: (0, 3, 4) has length 5 and gives (0,
        // 0.6, 0.8).
        p.uToSun = length > 0.0f ? light.sunDirection / length : glm::vec3(0.0f, 1.0f, 0.0f);
        p.uSunColor = light.sunColor;
        p.uSunCosAngle = SunCosAngle(light.sunAngle);
    }
    RayTracingGpu::Frame& f = rt.frames[ctx->frameIndex];
    // Slot 3 starts at 3 * kParamSlot. RtParams must fit within kParamSlot, or the copy would run
    // into the next pass's slot.
    std::memcpy(static_cast<char*>(f.params.mapped) + slot * kParamSlot, &p, sizeof p);
    ctx->FlushBuffer(f.params, slot * kParamSlot, kParamSlot);
}

void ScreenTraces::Dispatch(VkCommandBuffer cmd, VkDescriptorSet set, VkPipeline compute, VkPipeline hardware,
                            VkExtent2D size) {
    const RayTracingGpu& rt = *lent.rayTracing;
    // With no set the dispatch is skipped, but the callers' open and close barriers are still
    // recorded, so the image ends in the layout its readers expect and keeps its old contents.
    if (!set) return;
    // Ray queries need three things: device support, this pass's hardware variant and this frame's
    // `top` handle. If one is absent the compute tracer runs, with the same layout and set.
    const bool queries = rt.hardware && hardware && rt.frames[ctx->frameIndex].top.handle;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, queries ? hardware : compute);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.layout, 0, 1, &set, 0, nullptr);
    // Rounded up so that a partial group covers the edge: 1920 x 1080 gives 240 x 135 groups, and
    // a width of 1921 gives 241. Edge groups can therefore reach past the view by up to 7 pixels.
    vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
}

void ScreenTraces::TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view) {
    RayTracingGpu& rt = *lent.rayTracing;
    // Goes first, because WriteParams reads the scene's instance count and Dispatch the frame's
    // `top` handle.
    lent.uploadScene(cmd, scene);
    RtParams p;
    p.uLightCount = UploadLamps(scene);
    WriteParams(kSlotSunShadows, view, true, p);
    const Image& mask = view.targets->rtSunShadow;
    OpenShadowPass(cmd, mask.image);
    RtBindings b;
    b.slot = kSlotSunShadows;
    b.first = mask.view;
    b.depth = view.targets->depth.view;
    Dispatch(cmd, lent.set(b), rt.sunShadows, rt.sunShadowsHardware, view.size);
    CloseShadowPass(cmd, mask.image);
}

void ScreenTraces::TraceLampShadows(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view, VkBuffer lamps,
                                    int32_t lampCount) {
    RayTracingGpu& rt = *lent.rayTracing;
    lent.uploadScene(cmd, scene);
    RtParams p;
    // The caller's list is used here instead of UploadLamps, so `lampCount` has to describe the
    // very buffer bound as `lamps` below.
    p.uLightCount = lampCount;
    WriteParams(kSlotLampShadows, view, false, p);
    const Image& mask = view.targets->rtLampShadow;
    OpenShadowPass(cmd, mask.image);
    RtBindings b;
    b.slot = kSlotLampShadows;
    b.first = mask.view;
    b.depth = view.targets->depth.view;
    b.lamps = lamps;
    Dispatch(cmd, lent.set(b), rt.lampShadows, rt.lampShadowsHardware, view.size);
    CloseShadowPass(cmd, mask.image);
}

void ScreenTraces::TraceReflections(VkCommandBuffer cmd, Scene& scene, const ScreenTraceView& view, bool denoised,
                                    bool glossyGi) {
    RayTracingGpu& rt = *lent.rayTracing;
    const ProbePass& gi = *lent.gi;
    lent.uploadScene(cmd, scene);
    const int32_t lamps = UploadLamps(scene);
    RtParams p;
    p.uLightCount = lamps;
    // view.light is read without a test, so unlike the sun shadow pass this one requires it.
    p.uIBL = view.light->environmentStrength;
    p.uSkyIntensity = view.light->skyBrightness;
    p.uReflMaxRough = denoised ? 0.85f : 0.45f;
    // Kept on the shared ray scene, so it outlives this call and the last call wins. One picked
    // lamp per hit is noisy, hence the need for the denoiser: with `glossyGi` and `denoised` set
    // but no lamps it is false, and uReflLamps is 0.
    rt.reflectionLamps = glossyGi && denoised && lamps > 0;
    p.uReflLamps = rt.reflectionLamps ? 1 : 0;
    // The probes light the hits in frames where they ran.
    const bool probes = gi.Ran() && gi.Volume().layout.probes > 0 && gi.Irradiance().view;
    // Has to precede WriteParams, which copies `p`. The same flag guards the three probe views
    // below, so uDdgi is 1 only when they are bound.
    if (probes) gi.FillParams(p);
    p.uDdgi = probes ? 1 : 0;
    // The right eye of a two-view frame has its own slot: both eyes' passes are in the frame.
    const uint32_t slot = view.eye && view.eye->eye == 1 ? kSlotRightEyeReflections : kSlotReflections;
    WriteParams(slot, view, true, p);

    const FrameTargets& t = *view.targets;
    OpenReflectionPass(cmd, t.halfA.image);
    RtBindings b;
    b.slot = slot;
    b.first = t.halfA.view;
    // In a two-view frame the inputs come from the one eye's images, while the output is still
    // halfA of the view's targets.
    b.depth = view.eye ? view.eye->depth.view : t.depth.view;
    b.normals = view.eye ? view.eye->normalMotion.view : t.normalMotion.view;
    b.specular = view.eye ? view.eye->specular.view : t.specular.view;
    if (probes) {
        b.irradiance = gi.Irradiance().view;
        b.distance = gi.Distance().view;
        b.probeOffsets = gi.Offsets().view;
    }
    Dispatch(cmd, lent.set(b), rt.reflections, rt.reflectionsHardware, view.size);
    CloseReflectionPass(cmd, t.halfA.image);
}

} // namespace kx::vk
