#pragma once
// The rules of the frame's other outputs that need no device: the formats a capture or a script
// render target takes from the swapchain's, and the part of an eye the window shows.
#include <cstdint>

#include <glm/vec2.hpp>

#include <volk.h>

namespace kx::vk {

// The sRGB format of the same layout (an sRGB format is its own); VK_FORMAT_UNDEFINED when the
// format has none.
VkFormat SrgbTwin(VkFormat format);
// The unorm format of the same layout (a unorm format is its own).
VkFormat UnormTwin(VkFormat format);
// A capture reads back 4-byte pixels: B8G8R8A8 or R8G8B8A8, unorm or sRGB.
bool CapturableFormat(VkFormat format);
bool BlueFirst(VkFormat format);

// The eye's rectangle (corner and size in its UV) that fills a window without letterboxing:
// the full width and part of the height when the window is wider than the eye, else the reverse,
// centred.
struct EyeCrop {
    glm::vec2 offset{0.0f}, scale{1.0f};
};
EyeCrop CropEyeToWindow(uint32_t windowWidth, uint32_t windowHeight, uint32_t eyeWidth, uint32_t eyeHeight);

} // namespace kx::vk
