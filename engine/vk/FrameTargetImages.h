#pragma once
// The frame's targets as an object of their own: the formats the scene's images take on this
// device, and the set of images at the render and output sizes, made again when a size or the
// view count changes; the upscalers' and the fluid surfaces' images are made when first needed.
// What the renderer must redo after a new set (its sets pointed at the images, its histories
// invalid) comes back in a TargetsMade. A script render target swaps its own set in and out.
#include <cstdint>
#include <functional>
#include <vector>

#include "vk/Context.h"
#include "vk/FrameResources.h"

namespace kx::vk {

// The formats of the scene's images.
struct TargetFormats {
    VkFormat hdr = VK_FORMAT_R16G16B16A16_SFLOAT;
    bool hdrBlits = true;                   // the HDR format's mips can be made by blits
    VkFormat depth = VK_FORMAT_D32_SFLOAT;
    std::vector<VkFormat> sceneColor;       // the scene pass's colour attachments
};

// What a frame asks of its targets.
struct TargetRequest {
    VkExtent2D output{1, 1}, render{1, 1};
    unsigned views = 1;
    bool otherHistories = false;   // per-eye mode or two views: the other eye's history pair too
    int32_t bloomLevels = 0;       // at most this many bloom levels (none under 8 texels)
};

// What Ensure did.
struct TargetsMade {
    bool remade = false;          // a new set: the frame's sets point at old images, histories are stale
    bool lampMaskFits = true;     // the traced lamps' mask fits the device's largest image
};

// The upscalers' images Ensure made.
struct UpscalerTargetsMade {
    bool upscaled = false;   // a new upscaled image: the upscaler's history is stale
};

class FrameTargetImages {
public:
    // Destroys an image once the frame being recorded has retired.
    using DeferDestroy = std::function<void(const Image&)>;

    // Chooses the formats for the device (KX_DEPTH_FORMAT and the single-target rule included).
    void Init(Context& device, DeferDestroy defer);
    // Every image of the current set.
    void Release() { Destroy(current); }
    // Every image of `set`, which is left empty (the caller waits for the device).
    void Destroy(FrameTargets& set);

    const TargetFormats& Formats() const { return formats; }
    FrameTargets& Current() { return current; }
    const FrameTargets& Current() const { return current; }

    // The set for the request, made anew (waiting for the device) when a size, the view count or
    // the other histories changed; new images rest readable, the scene colour black.
    TargetsMade Ensure(const TargetRequest& request);
    // The motion vectors at the render size, and the upscaled and hudless images at the output
    // size when the upscaler and frame generation run.
    UpscalerTargetsMade EnsureUpscaler(VkExtent2D output, VkExtent2D render, bool upscale, bool frameGeneration);
    // The fluid surfaces' images at the render size; false when one couldn't be made.
    bool EnsureFluid(VkExtent2D render);

private:
    bool NeedsRemake(const TargetRequest& request) const;
    void MakeSceneImages(const TargetRequest& request);
    void MakeHalfAndPostImages(const TargetRequest& request, TargetsMade& made);
    void MakeHistoriesAndBloom(const TargetRequest& request);
    void MakeLayerViews();
    std::vector<const Image*> ImagesToRest() const;
    Image Make(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mips = 1,
               uint32_t layers = 1, VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D,
               VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT);

    Context* device = nullptr;
    DeferDestroy defer;
    TargetFormats formats;
    FrameTargets current;
};

// Moves new images from undefined to their resting layouts in one submission: colour images the
// shaders read to shader-read, depth images to depth-read-only; `clearBlack` starts black.
void RestNewImages(Context& device, const std::vector<const Image*>& images, const Image* clearBlack);

} // namespace kx::vk
