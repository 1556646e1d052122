// The capture image and the test eyes' image: made for a size and format, released.
#include "vk/CaptureImages.h"

#include <algorithm>

#include "vk/OutputRules.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;

// A new image waits in the colour-attachment layout.
void ToAttachment(Context& context, VkImage image) {
    // The barrier's old layout is UNDEFINED, which lets the driver drop the contents. That suits a
    // new image, but would lose the picture of one already drawn.
    context.SubmitNow([image](VkCommandBuffer cmd) {
        ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, VK_PIPELINE_STAGE_2_NONE, 0, kColourOut,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    });
}

} // namespace

// False while there is no image, so the first capture leads to Make. The image holds the sRGB
// twin, so `format` is turned into its twin before the two are compared.
bool CaptureImage::Fits(VkExtent2D size, VkFormat format) const {
    return image_.image && image_.width == size.width && image_.height == size.height &&
           target_.srgbFormat == uint32_t(SrgbTwin(format));
}

bool CaptureImage::Make(Context& c, VkExtent2D size, VkFormat format) {
    const VkFormat twin = SrgbTwin(format);
    // The mutable flag is what allows a second view in `format` on an image created in its twin.
    // When the two are the same, no flag is needed.
    image_ = c.CreateImage(size.width, size.height, twin,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                           1, 1, VK_IMAGE_VIEW_TYPE_2D, VK_SAMPLE_COUNT_1_BIT,
                           twin != format ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0);
    if (!image_.image) return false;
    twinView_ = c.CreateImageView(image_.image, format, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    target_.image = image_.image;
    target_.view = twinView_;   // the swapchain's format: the tonemap's pipeline
    target_.width = size.width;
    target_.height = size.height;
    // Both sRGB entries borrow the view that belongs to image_, so Release destroys only twinView_
    // by itself and leaves this one to DestroyImage.
    target_.srgbView = target_.srgbArrayView = image_.view;
    target_.srgbFormat = uint32_t(twin);
    ToAttachment(c, image_.image);
    return true;
}

// The extra view goes before the image it looks at. Clearing target_ keeps Target() from handing
// out handles that no longer exist.
void CaptureImage::Release(Context& c) {
    if (twinView_) vkDestroyImageView(c.device, twinView_, nullptr);
    twinView_ = VK_NULL_HANDLE;
    c.DestroyImage(image_);
    target_ = {};
}

Renderer::Target* TestEyeImages::Ensure(Context& c, VkExtent2D size, VkFormat format) {
    if (image_.image && image_.width == size.width && image_.height == size.height) return eyes_;
    // Earlier frames may still be drawing to or sampling the old image, so the device has to be
    // idle before its views and memory go.
    vkDeviceWaitIdle(c.device);
    Release(c);
    VkFormat twin = SrgbTwin(format);
    // A format without an sRGB twin stands in for itself, and both views of an eye then have the
    // same format.
    if (twin == VK_FORMAT_UNDEFINED) twin = format;
    image_ = c.CreateImage(std::max(size.width, 1u), std::max(size.height, 1u), twin,
                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, 2,
                           VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_SAMPLE_COUNT_1_BIT,
                           twin != format ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0);
    if (!image_.image) return eyes_;
    for (uint32_t layer = 0; layer < 2; ++layer) {
        Renderer::Target& t = eyes_[layer];
        t = {};
        t.image = image_.image;
        t.view = c.CreateImageView(image_.image, format, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
        t.srgbView = c.CreateImageView(image_.image, twin, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1);
        // The one view over both layers is shared by the two eyes. It belongs to image_ and is
        // therefore left out of views_, whose entries Release destroys one by one.
        t.srgbArrayView = image_.view;
        t.srgbFormat = uint32_t(twin);
        t.width = image_.width;
        t.height = image_.height;
        t.layer = layer;
        views_.push_back(t.view);
        views_.push_back(t.srgbView);
    }
    ToAttachment(c, image_.image);
    return eyes_;
}

void TestEyeImages::Release(Context& c) {
    for (VkImageView v : views_)
        if (v) vkDestroyImageView(c.device, v, nullptr);
    views_.clear();
    c.DestroyImage(image_);
}

} // namespace kx::vk
