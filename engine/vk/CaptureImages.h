#pragma once
// The images the renderer draws extra pictures into: a capture's, read back after its frame, and
// the two test eyes' (the layers of one image). Each is kept while its size and format stay, and
// waits in the colour-attachment layout.
#include <vector>

#include "vk/Context.h"
#include "vk/Renderer.h"

namespace kx::vk {

class CaptureImage {
public:
    // Whether the image holds `size` in the sRGB twin of `format`.
    bool Fits(VkExtent2D size, VkFormat format) const;
    // A new image of `size` in the sRGB twin of `format`, drawn through a view in `format`; the old
    // one must be released. False when it couldn't be made.
    bool Make(Context& context, VkExtent2D size, VkFormat format);
    void Release(Context& context);
    const Renderer::Target& Target() const { return target_; }
    VkImage Handle() const { return image_.image; }

private:
    Image image_;
    VkImageView twinView_ = VK_NULL_HANDLE;
    Renderer::Target target_;
};

class TestEyeImages {
public:
    // Both eyes at `size` (layers of one image in the sRGB twin of `format`, with views in both),
    // made again when the size changed; targets of no image when it couldn't be made.
    Renderer::Target* Ensure(Context& context, VkExtent2D size, VkFormat format);
    void Release(Context& context);
    Renderer::Target* Targets() { return eyes_; }

private:
    Image image_;
    std::vector<VkImageView> views_;
    Renderer::Target eyes_[2];
};

} // namespace kx::vk
