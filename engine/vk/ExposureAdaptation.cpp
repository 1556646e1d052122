// The automatic exposure's pair of images and adaptation state (vk/ExposureAdaptation.h).
#include "vk/ExposureAdaptation.h"

#include <cmath>

#include "vk/FrameTargetImages.h"

namespace kx::vk {

void ExposureAdaptation::Ensure(Context& c) {
    // Safe to call every frame: once the first image exists, nothing is made again.
    if (Ready()) return;
    for (Image& image : pair)
        image = c.CreateImage(1, 1, VK_FORMAT_R32G32_SFLOAT,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    RestNewImages(c, {&pair[0], &pair[1]}, nullptr);
}

void ExposureAdaptation::Release(Context& c) {
    for (Image& image : pair) c.DestroyImage(image);
}

void ExposureAdaptation::Advance() {
    // Swaps the roles of the two images: 0 becomes 1 and 1 becomes 0. Counts 0 to 7 make Jumps
    // true, so the eighth call ends the jumping.
    current = 1 - current;
    ++adaptedFrames;
}

void ExposureAdaptation::TurnOff() {
    adaptedFrames = 0;
    value = 1.0f;
}

void ExposureAdaptation::TakeReadBack(float read) {
    // A NaN or infinity leaves the last good value standing.
    if (std::isfinite(read)) value = read;
}

void ExposureAdaptation::Restore(const ExposureSnapshot& saved) {
    // The indices come back but not the texels. A view that advanced once from 0 wrote image 1, so
    // image 0 is still intact for the main view.
    current = saved.current;
    adaptedFrames = saved.adaptedFrames;
    value = saved.value;
}

} // namespace kx::vk
