// The capture image, its read-backs by frame slot, the test eyes and the extra views' gatherings
// (vk/CaptureOutputs.h).
#include "vk/CaptureOutputs.h"

#include <utility>
#include <vector>

#include "vk/OutputRules.h"
#include "vk/SceneGather.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkPipelineStageFlags2 kColourOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;

} // namespace

// The region's bufferRowLength and bufferImageHeight stay zero, which in Vulkan means rows follow
// each other without padding. The barriers around the copy are the caller's job.
void CopyLevelZero(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, VkBuffer buffer) {
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

// Defined here and not in the header because the unique_ptr members need the complete SceneGather
// to destroy it, and the header only declares that class.
CaptureOutputs::CaptureOutputs() = default;
CaptureOutputs::~CaptureOutputs() = default;

bool CaptureOutputs::Prepare(Context& c, VkExtent2D wanted, VkFormat wantedFormat) {
    if (image.Fits(wanted, wantedFormat)) return true;
    // A frame in flight may still be writing the old image or copying into a slot's buffer, so
    // neither can be destroyed before the device is idle.
    vkDeviceWaitIdle(c.device);
    ReleaseReadbacks(c);
    image.Release(c);
    // On failure no image is left, so Fits stays false and the next call tries again from the
    // start.
    if (!image.Make(c, wanted, wantedFormat)) return false;
    size = wanted;
    format = wantedFormat;
    // Four bytes a pixel: 1920 x 1080 takes 8,294,400 bytes a slot. The width is widened first so
    // that the product is computed in 64 bits.
    for (CaptureReadback& slot : slots)
        slot.buffer = c.CreateBuffer(VkDeviceSize(wanted.width) * wanted.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    return true;
}

void CaptureOutputs::RecordReadback(VkCommandBuffer cmd, uint32_t slot, Renderer::PixelsCallback callback) {
    const VkImage handle = image.Handle();
    CaptureReadback& readback = Slot(slot);
    ImageBarrier(cmd, handle, kAttachment, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColourOut,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    CopyLevelZero(cmd, handle, size.width, size.height, readback.buffer.buffer);
    // The image goes back to its resting layout, from which the next capture's drawing and the
    // barrier above both start.
    ImageBarrier(cmd, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAttachment, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT, kColourOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // Makes the copied bytes available to the CPU. The CPU must still wait for the frame to
    // finish, which is why Answer comes only later.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
    // A callback still waiting in this slot gets its empty answer before it is overwritten;
    // otherwise its requester would never hear back.
    Cancel(slot);
    readback.callback = std::move(callback);
    // Size and channel order are kept with the slot, because the pixels are converted in a later
    // call.
    readback.width = size.width;
    readback.height = size.height;
    readback.blueFirst = BlueFirst(format);
}

void CaptureOutputs::Answer(Context& c, uint32_t slot) {
    CaptureReadback& readback = Slot(slot);
    if (!readback.callback) return;
    // The slot is emptied before the callback runs, so a callback that comes back into this object
    // finds nothing waiting and can't be called twice.
    Renderer::PixelsCallback callback = std::move(readback.callback);
    readback.callback = nullptr;
    std::vector<uint8_t> pixels;
    if (readback.buffer.mapped) {
        c.InvalidateBuffer(readback.buffer);
        pixels = RgbFromFourBytes(static_cast<const uint8_t*>(readback.buffer.mapped), readback.width,
                                  readback.height, readback.blueFirst);
    }
    // Without mapped memory the pixels stay empty, and the callback gets 0 x 0 instead of a size
    // that has no data behind it.
    callback(pixels, pixels.empty() ? 0 : readback.width, pixels.empty() ? 0 : readback.height);
}

void CaptureOutputs::Cancel(uint32_t slot) {
    CaptureReadback& readback = Slot(slot);
    if (!readback.callback) return;
    Renderer::PixelsCallback callback = std::move(readback.callback);
    readback.callback = nullptr;
    std::vector<uint8_t> none;
    callback(none, 0, 0);
}

void CaptureOutputs::CancelAll() {
    for (uint32_t slot = 0; slot < kSlots; ++slot) Cancel(slot);
}

Renderer::Target* CaptureOutputs::TestEyes(Context* c, VkExtent2D eyeSize) {
    if (!c) return testEyes.Targets();
    return testEyes.Ensure(*c, eyeSize, c->swapchainFormat);
}

// The owning pointer is returned by reference so that the renderer can swap it with its own
// gathering and swap it back afterwards.
std::unique_ptr<SceneGather>& CaptureOutputs::ExtraGather() {
    if (!extraGather) extraGather = std::make_unique<SceneGather>();
    return extraGather;
}

std::unique_ptr<SceneGather>& CaptureOutputs::OtherEyeGather() {
    if (!otherEyeGather) otherEyeGather = std::make_unique<SceneGather>();
    return otherEyeGather;
}

void CaptureOutputs::ForgetGathers() {
    extraGather.reset();
    otherEyeGather.reset();
}

void CaptureOutputs::ReleaseReadbacks(Context& c) {
    // Waiting callbacks are answered while their slots are still whole; after this the buffers
    // hold nothing that anyone expects.
    CancelAll();
    for (CaptureReadback& slot : slots)
        if (slot.buffer.buffer) c.DestroyBuffer(slot.buffer);
}

void CaptureOutputs::Release(Context& c) {
    ReleaseReadbacks(c);
    image.Release(c);
    testEyes.Release(c);
    size = {0, 0};
    format = VK_FORMAT_UNDEFINED;
}

} // namespace kx::vk
