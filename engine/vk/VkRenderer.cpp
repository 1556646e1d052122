/*
 * Keeps the texture descriptors of two frame slots in step. A change goes straight into the sets
 * of the slot context_.frameIndex names and is queued for the other slot, whose sets stay
 * untouched until ApplyPendingWrites drains its queue. Both routes end in WriteDescriptor, which
 * updates one array element of one set.
 */
#include "vk/VkRenderer.h"

#include <algorithm>

#include "vk/Context.h"

namespace kx {

void VkRenderer::SetTextureSlot(uint32_t element, VkImageView view) {
    PendingWrite write;
    write.element = element;
    write.sampler = texture_sampler;
    write.view = view;
    for (int slot = 0; slot < 2; ++slot) {
        std::vector<PendingWrite>& pending = pending_writes[slot];
        // Drops the element's waiting write in both slots, so an older view can't later be applied
        // over this one.
        std::erase_if(pending, [&](const PendingWrite& w) { return w.binding == write.binding && w.element == element; });
        if (slot == context_.frameIndex) {
            for (VkDescriptorSet set : texture_sets[slot]) WriteDescriptor(set, write);
        } else {
            pending.push_back(write);
        }
    }
}

void VkRenderer::ApplyPendingWrites(int slot) {
    if (slot < 0 || slot > 1) return;
    for (const PendingWrite& w : pending_writes[slot])
        for (VkDescriptorSet set : texture_sets[slot]) WriteDescriptor(set, w);
    pending_writes[slot].clear();
}

void VkRenderer::WriteDescriptor(VkDescriptorSet set, const PendingWrite& write) const {
    // A null set is skipped, so slots with unallocated sets can be passed through.
    if (!context_.device || !set) return;
    VkDescriptorImageInfo image{write.sampler, write.view, write.layout};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = write.binding;
    w.dstArrayElement = write.element;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(context_.device, 1, &w, 0, nullptr);
}

} // namespace kx
