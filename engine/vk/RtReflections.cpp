// Ray-traced reflections on Vulkan: one compute dispatch over the half-size reflection image
// after the scene pass, a ray a pixel through the ray scene from the surface the pass drew, lit
// at the hit by the sun, the probes (in frames where they ran) and one lamp or the sky; the
// denoiser (vk/ReflectionDenoiser.h) takes them before the reflections' composite.
#include "core/Log.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/FrameSetup.h"
#include "vk/RtParams.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr uint32_t kSlotReflections = 3;

} // namespace

bool VkRenderer::ReflectionsTraced(const Camera& camera) const {
    return options.rt_reflections && !camera.orthographic && rayTracing.reflections && rayTracing.layout &&
           frameTargets.Current().halfA.image;
}

bool VkRenderer::ReflectionsDenoised() const {
    // Lean shading writes the same normal, specular and reflection-weight targets the denoiser
    // reads; a single-target device has none of them.
    return options.rt_denoise && pipelines.reflectionDenoise && !ctx_->singleTarget;
}

void VkRenderer::TraceReflections(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, VkExtent2D size,
                                  const glm::mat4& invViewProj, const glm::vec3& cameraPosition, bool denoised) {
    auto& rt = rayTracing;
    UploadRayScene(cmd, scene);
    const int32_t lamps = UploadRayLamps(scene);
    RtParams p;
    p.uLightCount = lamps;
    p.uIBL = in.environmentStrength;
    p.uSkyIntensity = in.skyBrightness;
    p.uReflMaxRough = denoised ? 0.85f : 0.45f;
    rt.reflectionLamps = options.glossy_gi && denoised && lamps > 0;
    p.uReflLamps = rt.reflectionLamps ? 1 : 0;
    stats.rt_reflection_lamps = rt.reflectionLamps;
    // The probes light the hits in frames where they ran.
    const bool probes = gi.Ran() && gi.Volume().layout.probes > 0 && gi.Irradiance().view;
    if (probes) gi.FillParams(p);
    p.uDdgi = probes ? 1 : 0;
    WriteScreenPassParams(kSlotReflections, size, invViewProj, cameraPosition, &in, p);

    const vk::Image& image = frameTargets.Current().halfA;
    vk::MemoryBarrier(cmd,
                      VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    RtBindings b;
    b.slot = kSlotReflections;
    b.first = image.view;
    b.depth = frameTargets.Current().depth.view;
    b.normals = frameTargets.Current().normalMotion.view;
    b.specular = frameTargets.Current().specular.view;
    if (probes) {
        b.irradiance = gi.Irradiance().view;
        b.distance = gi.Distance().view;
        b.probeOffsets = gi.Offsets().view;
    }
    DispatchScreenPass(cmd, RtDescriptorSet(frames[ctx_->frameIndex], b), rt.reflections, rt.reflectionsHardware, size);
    vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace kx
