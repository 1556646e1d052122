#pragma once
// Single descriptor writes for the passes that own their sets: one binding pointed at a buffer or
// an image. A missing set, buffer or view leaves the binding as it is.
#include <cstdint>

#include "vk/Context.h"

namespace kx::vk {

// A storage buffer, whole, at `binding`.
void WriteStorageBuffer(VkDevice device, VkDescriptorSet set, uint32_t binding, VkBuffer buffer);
// An image at `binding`: combined with `sampler` or a storage image, as `type` says.
void WriteImage(VkDevice device, VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view,
                VkSampler sampler, VkImageLayout layout);

} // namespace kx::vk
