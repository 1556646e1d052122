// Ray-traced sun and lamp shadows on Vulkan: one compute dispatch over the screen after the depth
// pre-pass, a ray a pixel through the ray scene, into the masks the lit shader reads (the sun's
// at texture slot 5, the lamps' at slot 6). TAA averages the noise of the sampled disc.
#include <algorithm>
#include <cstring>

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

constexpr uint32_t kSlotSunShadows = 2, kSlotLampShadows = 4;

// The depth pre-pass's depth writes before the pass reads it; the mask from the scene passes'
// reads to the pass's writes.
void OpenScreenPass(VkCommandBuffer cmd, VkImage mask) {
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk::ImageBarrier(cmd, mask, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// The mask back for the scene passes (lamps lit per vertex reach the bindless images from the
// vertex stage too); the depth's reads before its tests use it again.
void CloseScreenPass(VkCommandBuffer cmd, VkImage mask) {
    vk::ImageBarrier(cmd, mask, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     vk::kSampledStages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                      vk::kDepthStages, vk::kDepthAccess);
}

} // namespace

bool VkRenderer::SunShadowsTraced(const ViewSetup& v, const Camera& camera) const {
    return options.rt_shadows && v.hasSun && v.sunCastsShadows && options.sun_shadows && options.ssao &&
           !camera.orthographic && rayTracing.sunShadows && TracedShadowsDepthDrawn() && frameTargets.Current().rtSunShadow.image;
}

bool VkRenderer::LampShadowsTraced(const Camera& camera) const {
    // Lamps lit at the vertices (lean shading on one target) read no mask.
    return options.rt_lamp_shadows && options.shadows && options.ssao && !camera.orthographic &&
           rayTracing.lampShadows && !start.vertex_lamps && TracedShadowsDepthDrawn() && frameTargets.Current().rtLampShadow.image;
}

bool VkRenderer::TracedShadowsDepthDrawn() const {
    // The masks are traced from one depth a pixel: the pre-pass's, or with MSAA the one-sample
    // pre-pass the ambient occlusion draws.
    return PrepassRuns() || AoPrepassRuns();
}

int32_t VkRenderer::UploadRayLamps(Scene& scene) {
    vk::Context& c = *ctx_;
    RayTracingGpu::Frame& f = rayTracing.frames[c.frameIndex];
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    EnsureBuffer(f.lamps, std::max<size_t>(1, lamps.size()) * sizeof(GpuLight), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                 true);
    const GpuLight zero{};
    std::memcpy(f.lamps.mapped, lamps.empty() ? &zero : lamps.data(), std::max<size_t>(1, lamps.size()) * sizeof(GpuLight));
    c.FlushBuffer(f.lamps);
    return int32_t(lamps.size());
}

void VkRenderer::WriteScreenPassParams(uint32_t slot, VkExtent2D size, const glm::mat4& invViewProj,
                                       const glm::vec3& cameraPosition, const RtInputs* sun, RtParams& p) {
    vk::Context& c = *ctx_;
    p.uInvViewProj = invViewProj;
    p.uCamPos = cameraPosition;
    p.uFrame = uint32_t(frameCounter);
    p.uSize = glm::vec2(float(size.width), float(size.height));
    p.uRtInstanceCount = rayTracing.scene.instanceCount;
    if (sun) {
        const float length = glm::length(sun->sunDirection);
        p.uToSun = length > 0.0f ? sun->sunDirection / length : glm::vec3(0.0f, 1.0f, 0.0f);
        p.uSunColor = sun->sunColor;
        p.uSunCosAngle = SunCosAngle(sun->sunAngle);
    }
    RayTracingGpu::Frame& f = rayTracing.frames[c.frameIndex];
    std::memcpy(static_cast<char*>(f.params.mapped) + slot * kParamSlot, &p, sizeof p);
    c.FlushBuffer(f.params, slot * kParamSlot, kParamSlot);
}

void VkRenderer::DispatchScreenPass(VkCommandBuffer cmd, VkDescriptorSet set, VkPipeline compute, VkPipeline hardware,
                                    VkExtent2D size) {
    auto& rt = rayTracing;
    if (!set) return;
    const bool queries = rt.hardware && hardware && rt.frames[ctx_->frameIndex].top.handle;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, queries ? hardware : compute);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rt.layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
}

void VkRenderer::TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, VkExtent2D size,
                                 const glm::mat4& invViewProj, const glm::vec3& cameraPosition) {
    auto& rt = rayTracing;
    UploadRayScene(cmd, scene);
    const int32_t lamps = UploadRayLamps(scene);
    RtParams p;
    p.uLightCount = lamps;
    WriteScreenPassParams(kSlotSunShadows, size, invViewProj, cameraPosition, &in, p);
    const vk::Image& mask = frameTargets.Current().rtSunShadow;
    OpenScreenPass(cmd, mask.image);
    RtBindings b;
    b.slot = kSlotSunShadows;
    b.first = mask.view;
    b.depth = frameTargets.Current().depth.view;
    DispatchScreenPass(cmd, RtDescriptorSet(frames[ctx_->frameIndex], b), rt.sunShadows, rt.sunShadowsHardware, size);
    CloseScreenPass(cmd, mask.image);
}

void VkRenderer::TraceLampShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D size, const glm::mat4& invViewProj,
                                  const glm::vec3& cameraPosition, int32_t lampCount) {
    auto& rt = rayTracing;
    UploadRayScene(cmd, scene);
    RtParams p;
    p.uLightCount = lampCount;
    WriteScreenPassParams(kSlotLampShadows, size, invViewProj, cameraPosition, nullptr, p);
    const vk::Image& mask = frameTargets.Current().rtLampShadow;
    OpenScreenPass(cmd, mask.image);
    RtBindings b;
    b.slot = kSlotLampShadows;
    b.first = mask.view;
    b.depth = frameTargets.Current().depth.view;
    b.lamps = frames[ctx_->frameIndex].lights.buffer;
    DispatchScreenPass(cmd, RtDescriptorSet(frames[ctx_->frameIndex], b), rt.lampShadows, rt.lampShadowsHardware, size);
    CloseScreenPass(cmd, mask.image);
}

} // namespace kx
