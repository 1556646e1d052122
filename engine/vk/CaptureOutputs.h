#pragma once
// The renderer's extra pictures as an object of their own: the capture image and each frame
// slot's read-back of it with the callback waiting for its pixels, the two test eyes, and the
// gatherings extra views (captures, script render targets) and the other eye in per-eye mode draw
// with, so their matrices never become the main view's previous ones. What an extra view must
// leave as it found is kept in an ExtraViewState.
#include <cstdint>
#include <memory>

#include "vk/CaptureImages.h"
#include "vk/Context.h"
#include "vk/ExposureAdaptation.h"
#include "vk/FrameRules.h"
#include "vk/Renderer.h"
#include "vk/TemporalPass.h"

namespace kx::vk {

class SceneGather;

// A capture waiting for its frame slot to come round.
struct CaptureReadback {
    Buffer buffer;
    uint32_t width = 0, height = 0;
    bool blueFirst = false;
    Renderer::PixelsCallback callback;
};

// The main view's temporal state and options while an extra view is drawn.
struct ExtraViewState {
    ViewHistory view;
    bool focusValid = false;
    ExposureSnapshot exposure;
    FrameOptions options;
    bool rightEye = false;
};

// Level 0 of an image in transfer-source layout into a host-visible buffer, tightly packed, top
// row first.
void CopyLevelZero(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, VkBuffer buffer);

class CaptureOutputs {
public:
    static constexpr uint32_t kSlots = 2;   // a read-back a frame in flight

    CaptureOutputs();
    ~CaptureOutputs();
    CaptureOutputs(const CaptureOutputs&) = delete;
    CaptureOutputs& operator=(const CaptureOutputs&) = delete;

    // The capture image and every slot's read-back for `size` in `format`, made again (the
    // device waited for, waiting captures answered with nothing) when they don't fit; false
    // when they couldn't be made.
    bool Prepare(Context& device, VkExtent2D size, VkFormat format);
    // The image a capture draws into (colour-attachment layout between frames).
    const Renderer::Target& Target() const { return image.Target(); }
    // The capture image's copy into the slot's read-back, recorded after its view, and the
    // callback kept until the slot's frame has retired; one waiting there from two frames ago
    // is answered now, with nothing.
    void RecordReadback(VkCommandBuffer cmd, uint32_t slot, Renderer::PixelsCallback callback);
    // The slot's capture answered with its RGB rows, top first (none: nothing waits).
    void Answer(Context& device, uint32_t slot);
    // The slot's waiting capture answered with no pixels and 0 x 0.
    void Cancel(uint32_t slot);
    void CancelAll();
    CaptureReadback& Slot(uint32_t slot) { return slots[slot % kSlots]; }

    // Both test eyes at `size` in the sRGB twin of `format` (none without a device).
    Renderer::Target* TestEyes(Context* device, VkExtent2D size);

    // The gatherings of extra views and of the other eye, made on first use; a level change
    // forgets both.
    std::unique_ptr<SceneGather>& ExtraGather();
    std::unique_ptr<SceneGather>& OtherEyeGather();
    void ForgetGathers();

    // Every image and buffer, waiting captures answered with nothing.
    void Release(Context& device);

private:
    void ReleaseReadbacks(Context& device);

    CaptureImage image;
    VkExtent2D size{0, 0};
    VkFormat format = VK_FORMAT_UNDEFINED;
    CaptureReadback slots[kSlots];
    TestEyeImages testEyes;
    std::unique_ptr<SceneGather> extraGather, otherEyeGather;
};

} // namespace kx::vk
