/*
 * Answers questions about formats and sizes from the arguments alone, without a device or shared
 * state. CapturableFormat rests on SrgbTwin, so a layout added there becomes capturable too.
 */
#include "vk/OutputRules.h"

namespace kx::vk {

VkFormat SrgbTwin(VkFormat format) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_SRGB;
    default: return VK_FORMAT_UNDEFINED;
    }
}

// Unlike SrgbTwin, an unknown format comes back unchanged instead of undefined.
VkFormat UnormTwin(VkFormat format) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    default: return format;
    }
}

bool CapturableFormat(VkFormat format) { return SrgbTwin(format) != VK_FORMAT_UNDEFINED; }

bool BlueFirst(VkFormat format) { return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB; }

// A 1920x1080 window on a square eye compares 1.778 with 1: scale (1, 0.5625), offset (0,
// 0.21875). Any zero size gives the whole eye.
EyeCrop CropEyeToWindow(uint32_t windowWidth, uint32_t windowHeight, uint32_t eyeWidth, uint32_t eyeHeight) {
    EyeCrop crop;
    if (!windowWidth || !windowHeight || !eyeWidth || !eyeHeight) return crop;
    const float window = float(windowWidth) / float(windowHeight), eye = float(eyeWidth) / float(eyeHeight);
    if (window > eye)
        crop.scale = {1.0f, eye / window};
    else
        crop.scale = {window / eye, 1.0f};
    crop.offset = (glm::vec2(1.0f) - crop.scale) * 0.5f;
    return crop;
}

} // namespace kx::vk
