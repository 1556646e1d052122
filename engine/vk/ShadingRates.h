#pragma once
// Variable-rate shading and foveation before any command is recorded: the shading-rate image's
// tile counts, which materials may take a coarser rate, and the headset's two-layer density map
// (rings of lower density round each eye's lens centre) with the rule for rebuilding it. No
// Vulkan here.
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace kx {
struct Material;
}

namespace kx::vk {

// The shading-rate computation's push block (vk_vrs.comp): the render size, the exposure, the
// tolerated mean difference, the auto-exposure switch and a headset eye's fovea (lens centre in
// UV, where 2 x 1 starts, where 2 x 2 starts; all 0 without one).
struct RatePush {
    glm::vec2 size{0.0f};
    float exposure = 1.0f, threshold = 0.01f;
    int32_t autoExposure = 0, unused[3] = {};
    glm::vec4 fovea{0.0f};
};
static_assert(sizeof(RatePush) == 48, "the shading-rate push block is 48 bytes");

// One shading rate per 16 x 16 pixel tile of the render extent.
struct RateTiles {
    uint32_t x = 0, y = 0;
    bool operator==(const RateTiles&) const = default;
};
RateTiles ShadingRateTiles(uint32_t width, uint32_t height);

// Whether a draw of this material may take the rate image's coarser rates: no material, or a
// rough (0.3 or more), barely metallic (0.5 or less), non-transmitting one that isn't a mirror.
bool AllowsCoarseShading(const Material* material);

// The density map a layer at a time: (x density, y density) per texel, 255 full, 128 half, 64 a
// quarter, by the distance from the lens centre (UV); all full when foveation is off.
std::vector<uint8_t> DensityLayer(uint32_t width, uint32_t height, glm::vec2 lensCentre, bool off);

// What the density map was built with.
struct DensityRecord {
    bool built = false;
    uint32_t width = 0, height = 0;
    bool off = false;
    glm::vec2 centres[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};
};
// Whether the map must be built again: it doesn't exist, its size or off flag changed, or a lens
// centre moved by half a texel or more (0.5 / max(width, height) in UV).
bool DensityStale(const DensityRecord& built, uint32_t width, uint32_t height, bool off, const glm::vec2 centres[2]);

// The foveation method a frame's statistics name: "density_map" when a density map exists and
// foveation is on, else "vrs" when the rate image was prepared for a window frame, else the
// method named before.
const char* FoveationMethod(bool densityMap, bool foveation, bool ratesPrepared, bool windowFrame,
                            const char* before);

} // namespace kx::vk
