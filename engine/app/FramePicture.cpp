// The frame picture kept for scripts and the scripts' capture requests.
#include "app/FramePicture.h"

#include <algorithm>

#include "script/GameContext.h"

namespace kx {

namespace {

// `to` gets `from`'s rows in the other order (rows of 3 w bytes).
void FlipRows(const std::vector<uint8_t>& from, uint32_t width, uint32_t height, std::vector<uint8_t>& to) {
    // Widened to size_t before multiplying, so a large picture can't wrap the count in 32 bits.
    const size_t row = size_t(width) * 3;
    to.resize(row * height);
    // With a height of 3, rows 0, 1 and 2 of the result come from rows 2, 1 and 0.
    for (uint32_t y = 0; y < height; ++y)
        std::copy_n(from.begin() + ptrdiff_t(size_t(height - 1 - y) * row), row, to.begin() + ptrdiff_t(size_t(y) * row));
}

void CountFramePicture(GameContext& context, uint32_t width, uint32_t height) {
    context.frame_picture_width = int32_t(width);
    context.frame_picture_height = int32_t(height);
    context.screen_width = int32_t(width);
    context.screen_height = int32_t(height);
    ++context.frame_picture_count;
}

} // namespace

void StoreFramePicture(GameContext& context, const std::vector<uint8_t>& topFirst, uint32_t width, uint32_t height) {
    const size_t bytes = size_t(width) * 3 * height;
    // A picture without pixels, or with fewer bytes than its size needs, is refused before
    // anything changes: the previous pictures, sizes and count stay. A longer buffer is accepted
    // and its surplus left out.
    if (bytes == 0 || topFirst.size() < bytes) return;
    FlipRows(topFirst, width, height, context.frame_picture);
    context.screen_pixels.assign(topFirst.begin(), topFirst.begin() + ptrdiff_t(bytes));
    CountFramePicture(context, width, height);
}

void StoreFramePictureBottomFirst(GameContext& context, std::vector<uint8_t> bottomFirst, uint32_t width,
                                  uint32_t height) {
    const size_t bytes = size_t(width) * 3 * height;
    if (bytes == 0 || bottomFirst.size() < bytes) return;
    // The whole vector becomes frame_picture below, so surplus bytes are cut off first.
    bottomFirst.resize(bytes);
    FlipRows(bottomFirst, width, height, context.screen_pixels);
    // The move comes after FlipRows, which still reads these rows.
    context.frame_picture = std::move(bottomFirst);
    CountFramePicture(context, width, height);
}

void TakeScriptCaptureRequests(GameContext& context, bool& sceneReadbackRequest) {
    // Asked any number of times in a frame, it is one picture of this frame.
    if (context.capture_screen_request) context.frame_picture_request = true;
    // Only ever raised here, so a request the caller already had is kept.
    if (context.capture_scene_request) sceneReadbackRequest = true;
    context.capture_screen_request = context.capture_scene_request = false;
}

void DropScriptCaptures(GameContext& context, bool& sceneReadbackRequest) {
    context.capture_screen_request = context.capture_scene_request = false;
    context.frame_picture_request = false;
    sceneReadbackRequest = false;
    // frame_picture and its count stay as they are; only the picture screen_color reads is
    // emptied.
    context.screen_pixels.clear();
    context.screen_width = context.screen_height = 0;
}

void TakeScreenshotSlot(GameContext& context, std::string& frameScreenshot) {
    // The slot waits while the frame has a screenshot of its own, and the taken flag keeps one
    // request from being handed out twice.
    if (context.screenshot_slot.empty() || context.screenshot_slot_taken || !frameScreenshot.empty()) return;
    frameScreenshot = context.screenshot_slot;
    context.screenshot_slot_taken = true;
}

void ReleaseScreenshotSlot(GameContext& context, const std::string& frameScreenshot) {
    // A name still in frameScreenshot means the picture is pending, so the slot stays occupied.
    if (!context.screenshot_slot_taken || !frameScreenshot.empty()) return;
    context.screenshot_slot.clear();
    context.screenshot_slot_taken = false;
}

} // namespace kx
