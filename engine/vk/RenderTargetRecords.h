#pragma once
// The script render targets' records, by texture: the views a target is drawn into (unorm and
// sRGB, level 0), their formats, and the set of frame targets it is drawn with (none before its
// first render). A record lets go of its views and its set with its texture and at a level change.
#include <functional>
#include <memory>
#include <unordered_map>

#include "vk/Context.h"
#include "vk/FrameResources.h"

namespace kx {

class Texture;

namespace vk {

struct RenderTargetImage {
    VkImageView unormView = VK_NULL_HANDLE, srgbView = VK_NULL_HANDLE;
    VkFormat unormFormat = VK_FORMAT_UNDEFINED, srgbFormat = VK_FORMAT_UNDEFINED;
    std::unique_ptr<FrameTargets> set;
};

class RenderTargetRecords {
public:
    // Frees a set of frame targets (waiting for the device) and leaves it empty.
    using ReleaseSet = std::function<void(FrameTargets&)>;

    // The texture's record for its new image of sRGB format `srgb`: what it held goes at once (its
    // set released, its views destroyed) and its two views are made on the image, the unorm one
    // in the swapchain's format when that is an sRGB one.
    RenderTargetImage& Make(Context& device, const Texture& texture, VkImage image, VkFormat srgb,
                            const ReleaseSet& release);
    RenderTargetImage* Find(const Texture* texture);
    // A texture that went: its set released now, its views once the frame being recorded retires.
    void Drop(Context& device, const Texture* texture, const ReleaseSet& release);
    // Every record at once, the device idle (a level change).
    void DropAll(Context& device, const ReleaseSet& release);

private:
    std::unordered_map<const Texture*, RenderTargetImage> records;
};

} // namespace vk
} // namespace kx
