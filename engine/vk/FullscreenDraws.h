#pragma once
// The renderer's full-screen drawing, lent to the passes that draw a picture from others (TAA,
// the post chain): a post image set from the frame's pool and a full-screen triangle into one
// colour attachment.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vk/Context.h"

namespace kx::vk {

struct FullscreenDraws {
    // A post image set from the frame's pool: binding i takes entry min(i, n - 1).
    std::function<VkDescriptorSet(const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest)>
        postSet;
    // A full-screen triangle into one colour attachment with the image set and the push block.
    std::function<void(VkCommandBuffer, VkPipeline, VkImageView target, VkExtent2D, VkDescriptorSet, const void* push,
                       uint32_t pushSize)>
        fullscreen;
};

} // namespace kx::vk
