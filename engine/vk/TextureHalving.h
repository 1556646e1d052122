#pragma once
// CPU halving of 8-bit RGBA images (a texture's first resident level) and the order in which
// pending mip upgrades are served.
#include <cstdint>
#include <vector>

namespace kx::vk {

// The image at half size: max(width / 2, 1) x max(height / 2, 1); sRGB colour channels are
// averaged in linear light, alpha always linearly.
std::vector<uint8_t> DownsampleRgba8(const uint8_t* pixels, int width, int height, bool srgb, int& newWidth,
                                     int& newHeight);

// A pending upgrade: the texture's current first resident level, its priority and the wanted level.
struct PendingUpgrade {
    int currentLevel = 0;
    float priority = 0;
    int wantedLevel = 0;
    const void* texture = nullptr;
};

// More levels to gain first; on equal gains the higher priority first (not stable).
void StreamOrder(std::vector<PendingUpgrade>& pending);

} // namespace kx::vk
