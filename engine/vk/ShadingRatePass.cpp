// Variable-rate shading and foveation on the GPU: the shading-rate image computed each frame from
// last frame's picture (devices with attachment shading rates), and the headset's two-layer
// density map built on the CPU when its size or lens centres change (devices with fragment
// density maps). On a device with neither, nothing here is made and the scene passes chain
// nothing.
#include <algorithm>
#include <cstring>

#include "core/Log.h"
#include "scene/WorldSettings.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kRateLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;


} // namespace

bool VkRenderer::PrepareVrs(VkCommandBuffer cmd, VkExtent2D extent, const WorldSettings& world) {
    vk::Context& c = *ctx_;
    PerFrame& frame = frames[c.frameIndex];
    ShadingRateGpu& s = shadingRates;
    const uint32_t slot = uint32_t(c.frameIndex) % kFramesInFlight;
    // This slot's last count, now that the device layer waited for it.
    if (s.slotTiles[slot] > 0 && frame.shadingRateParams.mapped) {
        c.InvalidateBuffer(frame.shadingRateParams);
        uint32_t counter = 0;
        std::memcpy(&counter, frame.shadingRateParams.mapped, sizeof counter);
        s.saved = float(counter) * (1.0f / 256.0f) / float(s.slotTiles[slot]);
        s.slotTiles[slot] = 0;
    }
    const vk::RateTiles tiles = vk::ShadingRateTiles(extent.width, extent.height);
    if (!s.image.image || s.image.width != tiles.x || s.image.height != tiles.y) {
        DeferDestroy(s.image);
        s.image = c.CreateImage(tiles.x, tiles.y, VK_FORMAT_R8_UINT,
                                VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR);
        if (!s.image.image) return false;
    }
    const vk::Image& history = targets.history[taaHistory];
    const vk::Image& adapted = exposure[exposureCurrent].image ? exposure[exposureCurrent] : textures[0];
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.shadingRate;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || !history.view || !frame.shadingRateParams.buffer ||
        vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS)
        return false;
    const uint32_t sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    WriteDescriptor(set, 0, sampled, VK_NULL_HANDLE, history.view, samplers.clamped, kRead, 0);
    WriteDescriptor(set, 1, sampled, VK_NULL_HANDLE, targets.normalMotion.view, samplers.nearest, kRead, 0);
    WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, s.image.view, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_GENERAL, 0);
    WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, frame.shadingRateParams.buffer, VK_NULL_HANDLE,
                    VK_NULL_HANDLE, 0, 0);
    WriteDescriptor(set, 4, sampled, VK_NULL_HANDLE, adapted.view, samplers.nearest, kRead, 0);
    vkCmdFillBuffer(cmd, frame.shadingRateParams.buffer, 0, 4, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vk::ImageBarrier(cmd, s.image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR, 0,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vk::RatePush push;
    push.size = glm::vec2(float(extent.width), float(extent.height));
    push.exposure = world.exposure;
    push.threshold = options.vrs_threshold;
    push.autoExposure = world.auto_exposure ? 1 : 0;
    if (output.image && options.foveation)
        push.fovea = glm::vec4(eyeCentres[eyeIndex & 1], 0.6f, 0.85f);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.shadingRate);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.shadingRatePipeline, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, layouts.shadingRatePipeline, 0x3F, 0, sizeof push, &push);
    vkCmdDispatch(cmd, tiles.x, tiles.y, 1);
    vk::ImageBarrier(cmd, s.image.image, VK_IMAGE_LAYOUT_GENERAL, kRateLayout, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
                     VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    s.slotTiles[slot] = tiles.x * tiles.y;
    stats.vrs_saved = s.saved;
    return true;
}

void VkRenderer::UpdateDensity(VkExtent2D renderExtent) {
    vk::Context& c = *ctx_;
    DensityGpu& d = density;
    const uint32_t tw = std::max(c.densityTexelSize[0], 1u), th = std::max(c.densityTexelSize[1], 1u);
    const uint32_t w = (renderExtent.width + tw - 1) / tw, h = (renderExtent.height + th - 1) / th;
    const bool off = !options.foveation;
    if (d.image.image && !vk::DensityStale(d.record, w, h, off, eyeCentres)) return;
    // The map is in use by the frames in flight: this rebuild stalls the device once.
    vkDeviceWaitIdle(c.device);
    ReleaseDensity();
    d.image = c.CreateImage(w, h, VK_FORMAT_R8G8_UNORM,
                            VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                            1, 2, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (!d.image.image) {
        Log("error", "Vulkan: foveation's density map %ux%u couldn't be made", w, h);
        return;
    }
    // The layer uploads start from the resting layout (sampled usage makes it a valid one).
    c.SubmitNow([&](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, d.image.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    });
    for (uint32_t eye = 0; eye < 2; ++eye) {
        d.layers[eye] = c.CreateImageView(d.image.image, VK_FORMAT_R8G8_UNORM, VK_IMAGE_VIEW_TYPE_2D, eye, 1, 1);
        const std::vector<uint8_t> texels = vk::DensityLayer(w, h, eyeCentres[eye], off);
        c.UploadLayer(d.image, eye, texels.data(), texels.size());
    }
    d.record = {true, w, h, off, {eyeCentres[0], eyeCentres[1]}};
    c.SubmitNow([&](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, d.image.image, kRead, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_DENSITY_PROCESS_BIT_EXT,
                         VK_ACCESS_2_FRAGMENT_DENSITY_MAP_READ_BIT_EXT);
    });
    Log("info ", "Vulkan: foveation's density map %ux%u, %s (lens centres %.3f %.3f, %.3f %.3f)", w, h,
        off ? "off (all full)" : "on", eyeCentres[0].x, eyeCentres[0].y, eyeCentres[1].x, eyeCentres[1].y);
}

void VkRenderer::ReleaseDensity() {
    DensityGpu& d = density;
    for (VkImageView& v : d.layers)
        if (v) {
            vkDestroyImageView(ctx_->device, v, nullptr);
            v = VK_NULL_HANDLE;
        }
    ctx_->DestroyImage(d.image);
    d.record = {};
}

const void* VkRenderer::SceneRateRecord(bool prepass, void* storage) const {
    if (!prepass && shadingRatePrepared && shadingRates.image.view) {
        auto* r = static_cast<VkRenderingFragmentShadingRateAttachmentInfoKHR*>(storage);
        *r = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
        r->imageView = shadingRates.image.view;
        r->imageLayout = kRateLayout;
        r->shadingRateAttachmentTexelSize = {16, 16};
        return r;
    }
    if (density.image.view && (prepass || !shadingRatePrepared)) {
        auto* r = static_cast<VkRenderingFragmentDensityMapAttachmentInfoEXT*>(storage);
        *r = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT};
        r->imageView = sceneViewMask ? density.image.view : density.layers[eyeIndex & 1];
        r->imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
        return r;
    }
    return nullptr;
}

void VkRenderer::DrawShadingRate(VkCommandBuffer cmd, uint32_t material, int& current) {
    if (!ctx_->shadingRate || !shadingRateActive) return;
    const Material* m = material < materials.size() ? materials[material].get() : nullptr;
    const int coarse = vk::AllowsCoarseShading(m) ? 1 : 0;
    if (coarse != current) SetShadingRate(cmd, coarse == 1);
    current = coarse;
}

void VkRenderer::SetShadingRate(VkCommandBuffer cmd, bool useImage) {
    if (!ctx_->shadingRate) return;
    const VkExtent2D one{1, 1};
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {
        VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
        useImage ? VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR : VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
    vkCmdSetFragmentShadingRateKHR(cmd, &one, ops);
}

} // namespace kx
