// The virtual texture's page geometry and header.
#include "vk/VirtualTexture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx::vk::vt {

float PageSize(float setting) { return std::isfinite(setting) ? std::max(setting, 0.05f) : 1.0f; }

Pool PoolSize(int32_t setting, uint32_t max_image_dimension) {
    Pool p;
    p.pages = uint32_t(std::clamp(setting, 16, 4096));
    const auto root = uint32_t(std::ceil(std::sqrt(double(p.pages))));
    p.across = std::max(1u, std::min(root, max_image_dimension / uint32_t(kPageTexels)));
    p.pages = std::min(p.across * p.across, p.pages);
    return p;
}

int64_t Parent(int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }

uint64_t PageKey(int level, int64_t x, int64_t z) {
    constexpr uint64_t mask = (uint64_t(1) << 30) - 1;
    return (uint64_t(level & 15) << 60) | ((uint64_t(x) & mask) << 30) | (uint64_t(z) & mask);
}

int64_t WindowOrigin(double camera, float page_size) {
    return int64_t(std::floor(camera / double(page_size))) - kWindow / 2;
}

bool DecalLiesFlat(const glm::mat4& world) {
    const glm::vec3 axis(world[1]);
    const float len = glm::length(axis);
    return len > 0.0f && axis.y / len >= 0.7f;
}

std::array<uint32_t, kHeaderWords> MakeHeader(const HeaderInputs& in) {
    std::array<uint32_t, kHeaderWords> h{};
    if (!in.on) return h;
    h[0] = 1;
    h[1] = kLevels;
    h[2] = kPayload;
    h[3] = kBorder;
    h[4] = std::bit_cast<uint32_t>(in.page_size);
    h[5] = kWindow;
    h[6] = in.atlas_across;
    h[7] = std::bit_cast<uint32_t>(in.atlas_across ? 1.0f / float(in.atlas_across * kPageTexels) : 0.0f);
    h[8] = in.debug;
    h[9] = in.frame;
    h[10] = std::bit_cast<uint32_t>(in.bias);
    h[13] = std::bit_cast<uint32_t>(in.pixel_at_1m);
    h[14] = in.orthographic ? 1u : 0u;
    for (int l = 0; l < kLevels; ++l) {
        h[size_t(16 + 2 * l)] = std::bit_cast<uint32_t>(in.origins[size_t(2 * l)]);
        h[size_t(17 + 2 * l)] = std::bit_cast<uint32_t>(in.origins[size_t(2 * l + 1)]);
    }
    return h;
}

} // namespace kx::vk::vt
