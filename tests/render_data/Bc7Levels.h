#pragma once
// Cooked textures whose mip levels each hold one colour of their own, so a test can tell which
// level a sampler read: BC7 blocks of mode 6 with both endpoints equal and every index 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "render_data/Texture.h"

namespace kx::test {

// One 16-byte BC7 block of a single colour; each channel is stored as (c >> 1) << 1 | 1, so
// 255 stays 255 and 0 reads as 1.
inline std::vector<uint8_t> SolidBc7Block(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    std::vector<uint8_t> block(16, 0);
    int bit = 0;
    auto put = [&](uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++bit)
            if (value >> i & 1u) block[size_t(bit / 8)] |= uint8_t(1u << (bit % 8));
    };
    put(1u << 6, 7);  // mode 6
    for (const uint8_t c : {r, g, b, a}) {
        put(c >> 1, 7);
        put(c >> 1, 7);
    }
    put(1, 1);  // the endpoints' low bits
    put(1, 1);
    return block;  // every index 0: the first endpoint
}

// A square cooked texture of `size` (a power of two), level i filled with colours[min(i, n - 1)].
struct Bc7Levels {
    std::vector<std::vector<uint8_t>> bytes;
    std::shared_ptr<Texture> texture;
};
inline Bc7Levels MakeBc7Levels(int size, const std::vector<std::array<uint8_t, 4>>& colours) {
    Bc7Levels out;
    std::vector<TextureLevel> levels;
    for (int i = 0, s = size; s >= 1; ++i, s /= 2) {
        const auto& c = colours[size_t(std::min<int>(i, int(colours.size()) - 1))];
        const std::vector<uint8_t> block = SolidBc7Block(c[0], c[1], c[2], c[3]);
        const size_t blocks = size_t((s + 3) / 4) * size_t((s + 3) / 4);
        std::vector<uint8_t> level;
        level.reserve(blocks * 16);
        for (size_t k = 0; k < blocks; ++k) level.insert(level.end(), block.begin(), block.end());
        out.bytes.push_back(std::move(level));
    }
    for (size_t i = 0; i < out.bytes.size(); ++i) {
        const int s = std::max(1, size >> i);
        levels.push_back({s, s, &out.bytes[i]});
    }
    out.texture = Texture::FromBc7Levels(levels, false);
    return out;
}

} // namespace kx::test
