// The colour grading tables (vk/GradingTables.h).
#include "vk/GradingTables.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <stb_image.h>

#include "base/Files.h"
#include "base/Log.h"
#include "render_data/Texture.h"

namespace kx::vk {

// Keeps two slots, so switching between two levels costs a swap, not a load. With A in use and B
// before it, Use(B) swaps and returns; Use(C) swaps too, then overwrites B's slot and leaves A as
// the previous table.
void GradingTables::Use(Context& c, const std::string& path) {
    if (path == current.path) return;
    std::swap(current, previous);
    if (path == current.path) return;   // the previous table, asked for again
    // The path is stored before loading, so a refused file is not read again on every call.
    current.path = path;
    if (current.image.image) {
        // Frames still on the GPU may sample the table being replaced.
        vkDeviceWaitIdle(c.device);
        c.DestroyImage(current.image);
    }
    if (path.empty()) return;
    // The size in the file's header is checked before anything is decoded.
    constexpr int kWidth = 256, kHeight = 16;
    std::vector<uint8_t> bytes;
    int w = 0, h = 0, channels = 0;
    std::vector<uint8_t> pixels;
    const bool sized = ReadWholeFile(path, bytes, 64ull << 20) &&
                       stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels) && w == kWidth &&
                       h == kHeight;
    // Decoding writes w and h again, so the size is checked a second time.
    if (!sized || !DecodeImage(bytes.data(), bytes.size(), pixels, w, h) || w != kWidth || h != kHeight) {
        Log(LogLevel::Warn, "Colour grading LUT %s must be a 256x16 strip", path.c_str());
        return;
    }
    current.image = c.CreateImage(kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM,
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    if (current.image.image) c.UploadImage(current.image, {pixels.data()}, {pixels.size()}, false);
}

void GradingTables::Release(Context& c) {
    // Emptying the path too keeps the next Use from returning early without an image.
    for (Slot* slot : {&current, &previous}) {
        c.DestroyImage(slot->image);
        *slot = {};
    }
}

} // namespace kx::vk
