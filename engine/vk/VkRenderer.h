#pragma once
// The Vulkan renderer. The renderer itself (its frame, passes and pipelines) is not part of this
// build yet, so a Vulkan start falls back to OpenGL; what is here is the part the device layer's
// texture work needs: one element of the bindless texture array (binding 33 of the scene's
// descriptor sets) set for both frames in flight.
#include <cstdint>
#include <vector>

#include <volk.h>

namespace kx {

namespace vk {
class Context;
}

class VkRenderer {
public:
    static constexpr uint32_t kTextureArrayBinding = 33;

    // One descriptor write waiting for its frame slot: a combined image sampler of the array.
    struct PendingWrite {
        uint32_t binding = kTextureArrayBinding;
        uint32_t element = 0;
        VkSampler sampler = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    };

    explicit VkRenderer(vk::Context& context) : context_(context) {}

    // Puts a texture's view into the array at `element` for both frame slots: written at once
    // for the slot being recorded (its earlier GPU work has finished), kept for the other until
    // it is prepared next. A later call for the same element replaces a write still waiting.
    void SetTextureSlot(uint32_t element, VkImageView view);
    // Applies a slot's waiting writes (the renderer calls it when it prepares that slot).
    void ApplyPendingWrites(int slot);
    // Writes one combined image sampler into a descriptor set (nothing without a device or set).
    void WriteDescriptor(VkDescriptorSet set, const PendingWrite& write) const;

    // The two descriptor sets of each frame slot that hold the array, and the texture sampler.
    VkDescriptorSet texture_sets[2][2] = {};
    VkSampler texture_sampler = VK_NULL_HANDLE;
    std::vector<PendingWrite> pending_writes[2];

private:
    vk::Context& context_;
};

} // namespace kx
