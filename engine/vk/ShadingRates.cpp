// Shading-rate tiles, the materials that take coarse rates and the foveation density map.
#include "vk/ShadingRates.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "render_data/Material.h"

namespace kx::vk {

// Plain arithmetic that keeps no state: sizes round up to whole tiles (1921 pixels give 121), a
// material is judged by its fields, density texels are filled by lens distance, and the record of
// the last build is compared with what the frame wants.
RateTiles ShadingRateTiles(uint32_t width, uint32_t height) { return {(width + 15) >> 4, (height + 15) >> 4}; }

bool AllowsCoarseShading(const Material* m) {
    if (!m) return true;
    return m->metallic <= 0.5f && m->roughness >= 0.3f && m->transmission <= 0.0f && !m->mirror;
}

std::vector<uint8_t> DensityLayer(uint32_t width, uint32_t height, glm::vec2 lensCentre, bool off) {
    std::vector<uint8_t> texels(size_t(width) * height * 2, 255);
    if (off) return texels;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const glm::vec2 uv((float(x) + 0.5f) / float(width), (float(y) + 0.5f) / float(height));
            // Doubling makes d 1.0 at the middle of an edge for a lens centre of (0.5, 0.5). A
            // corner comes near 1.41 and gets 64 on both axes; d = 0.5 gets 128 across but 255
            // down.
            const float d = glm::length(2.0f * (uv - lensCentre));
            uint8_t dx = 255, dy = 255;
            if (d >= 0.9f) dx = dy = 64;
            else if (d >= 0.8f) dx = 64, dy = 128;
            else if (d >= 0.6f) dx = dy = 128;
            else if (d >= 0.45f) dx = 128;
            uint8_t* t = &texels[(size_t(y) * width + x) * 2];
            t[0] = dx;
            t[1] = dy;
        }
    return texels;
}

bool DensityStale(const DensityRecord& built, uint32_t width, uint32_t height, bool off, const glm::vec2 centres[2]) {
    if (!built.built || built.width != width || built.height != height || built.off != off) return true;
    // The floor of 1 keeps an empty size from dividing by zero. At 1024 x 512 the limit is 0.5 /
    // 1024, about 0.0005, tested on each axis.
    const float halfTexel = 0.5f / float(std::max(std::max(width, height), 1u));
    for (int eye = 0; eye < 2; ++eye) {
        const glm::vec2 moved = glm::abs(centres[eye] - built.centres[eye]);
        if (moved.x >= halfTexel || moved.y >= halfTexel) return true;
    }
    return false;
}

const char* FoveationMethod(bool densityMap, bool foveation, bool ratesPrepared, bool windowFrame,
                            const char* before) {
    if (densityMap && foveation) return "density_map";
    if (ratesPrepared && windowFrame) return "vrs";
    return before;
}

} // namespace kx::vk
