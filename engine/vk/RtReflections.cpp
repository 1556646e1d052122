// Ray-traced reflections on Vulkan: one compute dispatch over the half-size reflection image
// after the scene pass, a ray a pixel through the ray scene from the surface the pass drew, lit
// at the hit by the sun, the probes (in frames where they ran) and one lamp or the sky; then
// the denoiser (a temporal pass and three a-trous passes) before the reflections' composite.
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

constexpr uint32_t kSlotReflections = 3;
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr uint32_t kGeneral = VK_IMAGE_LAYOUT_GENERAL;
constexpr uint32_t kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

struct DenoisePush {
    glm::vec4 proj;
    glm::ivec2 size;
    int32_t mode;
    int32_t reset;
};
static_assert(sizeof(DenoisePush) == 32, "the denoiser's push block");

// Compute storage writes before the next pass's (and the composite's) sampled reads.
void AfterDenoisePass(VkCommandBuffer cmd) {
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

bool VkRenderer::ReflectionsTraced(const Camera& camera) const {
    return options.rt_reflections && !camera.orthographic && rayTracing.reflections && rayTracing.layout &&
           targets.halfA.image;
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

    const vk::Image& image = targets.halfA;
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
    b.depth = targets.depth.view;
    b.normals = targets.normalMotion.view;
    b.specular = targets.specular.view;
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

void VkRenderer::ReleaseReflectionDenoiser() {
    ReflectionDenoiser& d = denoiser;
    for (vk::Image* img : {&d.history[0], &d.history[1], &d.moments[0], &d.moments[1], &d.work[0], &d.work[1], &d.guide})
        DeferDestroy(*img);
    d = ReflectionDenoiser{};
}

bool VkRenderer::DenoiseReflections(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& projection) {
    vk::Context& c = *ctx_;
    ReflectionDenoiser& d = denoiser;
    if (!pipelines.reflectionDenoise || !layouts.denoise) return false;
    if (d.width != size.width || d.height != size.height || !d.guide.image) {
        ReleaseReflectionDenoiser();
        const VkImageUsageFlags usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        const auto make = [&](VkFormat format) { return c.CreateImage(size.width, size.height, format, usage); };
        for (vk::Image& h : d.history) h = make(VK_FORMAT_R16G16B16A16_SFLOAT);
        for (vk::Image& m : d.moments) m = make(VK_FORMAT_R16G16_SFLOAT);
        for (vk::Image& w : d.work) w = make(VK_FORMAT_R16G16B16A16_SFLOAT);
        d.guide = make(VK_FORMAT_R16G16B16A16_SFLOAT);
        const vk::Image* all[7] = {&d.history[0], &d.history[1], &d.moments[0], &d.moments[1],
                                   &d.work[0],    &d.work[1],    &d.guide};
        for (const vk::Image* img : all)
            if (!img->image) {
                ReleaseReflectionDenoiser();
                return false;
            }
        d.width = size.width;
        d.height = size.height;
        c.SubmitNow([&](VkCommandBuffer now) {
            for (const vk::Image* img : all)
                vk::ImageBarrier(now, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        });
        d.valid = false;
    }
    const bool reset = !d.valid || d.lastFrame + 1 != frameCounter;
    const int32_t cur = 1 - d.index, prev = d.index;

    // One set a pass: 0 in, 1 history, 2 moments in, 3 depth, 4 normal-and-motion, 5 specular,
    // 6 out, 7 moments out, 8 guide out, 9 guide.
    PerFrame& frame = frames[c.frameIndex];
    struct Pass {
        VkImageView in;
        uint32_t inLayout;
        VkImageView momentsIn, out, momentsOut;
    };
    const Pass passes[4] = {
        {targets.halfA.view, kRead, d.moments[prev].view, d.history[cur].view, d.moments[cur].view},
        {d.history[cur].view, kGeneral, d.moments[cur].view, d.work[0].view, d.moments[prev].view},
        {d.work[0].view, kGeneral, d.moments[cur].view, d.work[1].view, d.moments[prev].view},
        {d.work[1].view, kGeneral, d.moments[cur].view, d.work[0].view, d.moments[prev].view}};
    VkDescriptorSet sets[4] = {};
    for (int i = 0; i < 4; ++i) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = frame.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layouts.denoise;
        if (!frame.pool || vkAllocateDescriptorSets(c.device, &ai, &sets[i]) != VK_SUCCESS) return false;
        const Pass& p = passes[i];
        WriteDescriptor(sets[i], 0, kSampled, VK_NULL_HANDLE, p.in, samplers.clamped, p.inLayout, 0);
        WriteDescriptor(sets[i], 1, kSampled, VK_NULL_HANDLE, d.history[prev].view, samplers.clamped, kGeneral, 0);
        WriteDescriptor(sets[i], 2, kSampled, VK_NULL_HANDLE, p.momentsIn, samplers.nearest, kGeneral, 0);
        WriteDescriptor(sets[i], 3, kSampled, VK_NULL_HANDLE, targets.depth.view, samplers.nearest,
                        VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, 0);
        WriteDescriptor(sets[i], 4, kSampled, VK_NULL_HANDLE, targets.normalMotion.view, samplers.nearest, kRead, 0);
        WriteDescriptor(sets[i], 5, kSampled, VK_NULL_HANDLE, targets.specular.view, samplers.nearest, kRead, 0);
        WriteDescriptor(sets[i], 6, kStorageImage, VK_NULL_HANDLE, p.out, VK_NULL_HANDLE, kGeneral, 0);
        WriteDescriptor(sets[i], 7, kStorageImage, VK_NULL_HANDLE, p.momentsOut, VK_NULL_HANDLE, kGeneral, 0);
        WriteDescriptor(sets[i], 8, kStorageImage, VK_NULL_HANDLE, d.guide.view, VK_NULL_HANDLE, kGeneral, 0);
        WriteDescriptor(sets[i], 9, kSampled, VK_NULL_HANDLE, d.guide.view, samplers.nearest, kGeneral, 0);
    }

    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.reflectionDenoise);
    for (int i = 0; i < 4; ++i) {
        const DenoisePush push{projection, glm::ivec2(int32_t(size.width), int32_t(size.height)), i, reset ? 1 : 0};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.denoisePipeline, 0, 1, &sets[i], 0,
                                nullptr);
        vkCmdPushConstants(cmd, layouts.denoisePipeline, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           sizeof push, &push);
        vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
        AfterDenoisePass(cmd);
    }
    d.index = cur;
    d.valid = true;
    d.lastFrame = frameCounter;
    return true;
}

} // namespace kx
