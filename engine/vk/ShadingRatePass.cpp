// Variable-rate shading and foveation on the GPU: the shading-rate image computed each frame from
// last frame's picture, and the headset's two-layer density map built on the CPU when its size or
// lens centres change.
#include "vk/ShadingRatePass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <glm/vec4.hpp>

#include "base/Log.h"
#include "vk/DescriptorWrites.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kRateLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;

} // namespace

// Makes one small counter buffer per frame slot, so the CPU can read an older frame's count while
// the GPU writes another. The pipeline's handles are copied but stay the caller's: Release doesn't
// destroy them.
void ShadingRatePass::Init(Context& device, const ShadingRatePipeline& pipeline) {
    device_ = &device;
    pipe = pipeline;
    for (Buffer& b : params)
        b = device.CreateBuffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
}

// Destroys everything at once, without Defer, so the GPU must be done with these objects. A second
// call returns at the null device.
void ShadingRatePass::Release() {
    if (!device_) return;
    ReleaseDensity();
    device_->DestroyImage(image);
    for (Buffer& b : params) device_->DestroyBuffer(b);
    for (uint32_t& t : slotTiles) t = 0;
    prepared = false;
    device_ = nullptr;
}

ShadingRateFrame ShadingRatePass::Update(VkCommandBuffer cmd, const ShadingRateInputs& in) {
    // Stays set until the next Update, and AttachmentRecord chooses by it, so Update must run
    // before the frame's passes ask for their records. Any failure in Prepare just means a frame
    // without the rate image.
    prepared = in.wanted && pipe.pipeline && device_ && Prepare(cmd, in);
    ShadingRateFrame f;
    f.prepared = prepared;
    f.supported = device_ && device_->shadingRate;
    f.saved = saved;
    // Comes after Prepare because the choice depends on whether the rate image is ready; the
    // previous method is passed in too.
    foveation = FoveationMethod(density.view != VK_NULL_HANDLE, in.foveation, prepared, !in.eyeTarget, foveation);
    f.foveation = foveation;
    return f;
}

bool ShadingRatePass::Prepare(VkCommandBuffer cmd, const ShadingRateInputs& in) {
    // Must precede Dispatch, which records the clearing of this slot's counter, and the new tile
    // count stored below. It relies on the GPU having finished the slot's earlier frame.
    ReadSaved(in.slot);
    const RateTiles tiles = ShadingRateTiles(in.extent.width, in.extent.height);
    if (!EnsureImage(tiles)) return false;
    const VkDescriptorSet set = RateSet(in);
    if (!set) return false;
    Dispatch(cmd, set, in, tiles);
    // Stored only once the dispatch is recorded. After a failed frame it stays 0, and the next
    // ReadSaved skips the counter.
    slotTiles[in.slot] = tiles.x * tiles.y;
    return true;
}

void ShadingRatePass::ReadSaved(uint32_t slot) {
    const Buffer& counter = params[slot];
    if (slotTiles[slot] == 0 || !counter.mapped) return;
    device_->InvalidateBuffer(counter);
    uint32_t count = 0;
    std::memcpy(&count, counter.mapped, sizeof count);
    // The counter is in 256ths of a tile, and the result is the mean per tile. With 120 x 68 =
    // 8160 tiles, a count of 1,044,480 is 4080 tiles, so 0.5.
    saved = float(count) * (1.0f / 256.0f) / float(slotTiles[slot]);
    // Marks the count as taken, so it isn't read twice. A zero is also turned away above, before
    // it could become the divisor.
    slotTiles[slot] = 0;
}

bool ShadingRatePass::EnsureImage(RateTiles tiles) {
    if (image.image && image.width == tiles.x && image.height == tiles.y) return true;
    if (image.image || image.view) {
        Context* c = device_;
        // Frames in flight may still use the old image, so its destruction waits. The lambda holds
        // its own copy because `image` is overwritten right after.
        c->Defer([c, copy = image]() mutable { c->DestroyImage(copy); });
    }
    image = device_->CreateImage(tiles.x, tiles.y, VK_FORMAT_R8_UINT,
                                 VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR);
    return image.image != VK_NULL_HANDLE;
}

// Allocates a new set for each prepared frame and never frees it; that is left to the pool's
// owner. With no pool, history or counter buffer it returns null before trying to allocate.
VkDescriptorSet ShadingRatePass::RateSet(const ShadingRateInputs& in) {
    const VkDevice d = device_->device;
    const Buffer& counter = params[in.slot];
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = in.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &pipe.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!in.pool || !in.history || !counter.buffer || vkAllocateDescriptorSets(d, &ai, &set) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    const VkDescriptorType sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    WriteImage(d, set, 0, sampled, in.history, in.clamped, kRead);
    WriteImage(d, set, 1, sampled, in.normalMotion, in.nearest, kRead);
    // Needs the current rate image, which is why EnsureImage runs before this.
    WriteImage(d, set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, image.view, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL);
    WriteStorageBuffer(d, set, 3, counter.buffer);
    WriteImage(d, set, 4, sampled, in.adapted, in.nearest, kRead);
    return set;
}

void ShadingRatePass::Dispatch(VkCommandBuffer cmd, VkDescriptorSet set, const ShadingRateInputs& in,
                               RateTiles tiles) {
    // Clears the counter on the GPU's timeline, ahead of the shader that adds to it; the barrier
    // below makes the zero visible to its reads and writes.
    vkCmdFillBuffer(cmd, params[in.slot].buffer, 0, 4, 0);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    // UNDEFINED drops the old rates, so the shader has to write every tile. The source stage still
    // waits for earlier passes that read the image as their rate attachment.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR, 0,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    RatePush push;
    push.size = glm::vec2(float(in.extent.width), float(in.extent.height));
    push.exposure = in.exposure;
    push.threshold = in.threshold;
    push.autoExposure = in.autoExposure ? 1 : 0;
    // For other targets, or with foveation off, the default of RatePush stands. The mask keeps the
    // eye index within the two lens centres.
    if (in.eyeTarget && in.foveation) push.fovea = glm::vec4(lensCentres[in.eye & 1], 0.6f, 0.85f);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe.layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, pipe.layout, 0x3F, 0, sizeof push, &push);
    // One group per tile, with no division, as `tiles` already counts texels of the rate image.
    vkCmdDispatch(cmd, tiles.x, tiles.y, 1);
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_GENERAL, kRateLayout, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
                 VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR);
    // Makes the counter's final value visible to the mapped read in ReadSaved once this frame has
    // finished.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

void ShadingRatePass::UpdateDensity(VkExtent2D renderExtent, bool foveationOn) {
    Context& c = *device_;
    // A device without density maps may report a texel size of 0, so at least 1 is used to avoid
    // dividing by zero.
    const uint32_t tw = std::max(c.densityTexelSize[0], 1u), th = std::max(c.densityTexelSize[1], 1u);
    // Rounded up so the map covers the whole target: 2000 pixels at 32 per texel need 63 texels,
    // not 62.
    const uint32_t w = (renderExtent.width + tw - 1) / tw, h = (renderExtent.height + th - 1) / th;
    const bool off = !foveationOn;
    // Turning foveation off doesn't remove the map: the change makes it stale, and it is rebuilt
    // with `off` set. If the last build failed there is no image, so the next call tries again.
    if (density.image && !DensityStale(densityRecord, w, h, off, lensCentres)) return;
    // The map is in use by the frames in flight: this rebuild stalls the device once.
    vkDeviceWaitIdle(c.device);
    ReleaseDensity();
    MakeDensity(w, h, off);
}

void ShadingRatePass::MakeDensity(uint32_t w, uint32_t h, bool off) {
    Context& c = *device_;
    // Two layers, one for each eye. The image's own array view serves passes that draw both eyes
    // at once, and the views in densityLayers those that draw one.
    density = c.CreateImage(w, h, VK_FORMAT_R8G8_UNORM,
                            VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                            1, 2, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (!density.image) {
        Log(LogLevel::Error, "Vulkan: foveation's density map %ux%u couldn't be made", w, h);
        return;
    }
    // The layer uploads start from the resting layout (sampled usage makes it a valid one).
    c.SubmitNow([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, density.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    });
    for (uint32_t eye = 0; eye < 2; ++eye) {
        densityLayers[eye] = c.CreateImageView(density.image, VK_FORMAT_R8G8_UNORM, VK_IMAGE_VIEW_TYPE_2D, eye, 1, 1);
        const std::vector<uint8_t> texels = DensityLayer(w, h, lensCentres[eye], off);
        c.UploadLayer(density, eye, texels.data(), texels.size());
    }
    // Written only after both layers are uploaded, so it describes what the map really holds.
    // After a failed creation it keeps the empty value ReleaseDensity gave it.
    densityRecord = {true, w, h, off, {lensCentres[0], lensCentres[1]}};
    c.SubmitNow([&](VkCommandBuffer cmd) {
        // Runs after both uploads, since they work from the sampled layout and must leave the
        // image in it for this change to be valid.
        ImageBarrier(cmd, density.image, kRead, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_FRAGMENT_DENSITY_PROCESS_BIT_EXT,
                     VK_ACCESS_2_FRAGMENT_DENSITY_MAP_READ_BIT_EXT);
    });
    Log(LogLevel::Info, "Vulkan: foveation's density map %ux%u, %s (lens centres %.3f %.3f, %.3f %.3f)", w, h,
        off ? "off (all full)" : "on", lensCentres[0].x, lensCentres[0].y, lensCentres[1].x, lensCentres[1].y);
}

// The layer views were made apart from the image, so they are destroyed one by one before it.
// Needs a device, so Release calls it before clearing the pointer.
void ShadingRatePass::ReleaseDensity() {
    for (VkImageView& v : densityLayers)
        if (v) {
            vkDestroyImageView(device_->device, v, nullptr);
            v = VK_NULL_HANDLE;
        }
    device_->DestroyImage(density);
    densityRecord = {};
}

// Fills `storage` with one of two Vulkan structures and returns it, or null when neither applies.
// The storage must be large enough and aligned for both, and must live until the rendering call
// has used it. The two are never combined: with both images ready, the pre-pass gets the density
// map and the main pass the rate image.
const void* ShadingRatePass::AttachmentRecord(bool prepass, void* storage, bool bothEyes, uint32_t eye) const {
    if (!prepass && prepared && image.view) {
        auto* r = static_cast<VkRenderingFragmentShadingRateAttachmentInfoKHR*>(storage);
        *r = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
        r->imageView = image.view;
        r->imageLayout = kRateLayout;
        // Must equal the pixel size of the tiles that ShadingRateTiles counts, or the rates would
        // land on the wrong parts of the picture.
        r->shadingRateAttachmentTexelSize = {16, 16};
        return r;
    }
    if (density.view && (prepass || !prepared)) {
        auto* r = static_cast<VkRenderingFragmentDensityMapAttachmentInfoEXT*>(storage);
        *r = {VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT};
        // A pass over both eyes needs the two-layer view, so that each eye reads its own map;
        // otherwise the single layer is picked by the eye's low bit.
        r->imageView = bothEyes ? density.view : densityLayers[eye & 1];
        r->imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
        return r;
    }
    return nullptr;
}

} // namespace kx::vk
