// Single descriptor writes (vk/DescriptorWrites.h).
#include "vk/DescriptorWrites.h"

namespace kx::vk {

void WriteStorageBuffer(VkDevice device, VkDescriptorSet set, uint32_t binding, VkBuffer buffer) {
    if (!set || !buffer) return;
    // The range runs from offset 0 to the buffer's end and names this very handle, so a recreated
    // buffer needs another write.
    const VkDescriptorBufferInfo range{buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &range;
    // Vulkan reads `w` and `range` during the call, so both may live on the stack.
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

void WriteImage(VkDevice device, VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view,
                VkSampler sampler, VkImageLayout layout) {
    if (!set || !view) return;
    // The layout must be the one the image is in when a shader accesses it; a storage image
    // ignores the sampler.
    const VkDescriptorImageInfo image{sampler, view, layout};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

} // namespace kx::vk
