// The BC7 blocks the cooking writes, read back by the OpenGL driver's own BPTC decoder: the same
// pixels as the tests' decoder, for every mode the encoder uses.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../Bc7Decoder.h"
#include "../../render_data/gl/GlWindowFixture.h"
#include "devtools/cook/Bc7Encoder.h"
#include "devtools/cook/Encoders.h"
#include "render_data/Texture.h"

using namespace kx;

namespace {

// Cooks one synthetic picture to BC7, hands the levels to OpenGL as a texture and compares the
// driver's read-back with the tests' software decoder, texel by texel on every level. Before
// comparing, the test checks that the first level's blocks use enough different modes, since
// agreement on a narrow mix would prove little. The fixture base supplies the GL side that the
// texture calls depend on.
class CookBptcGl : public gltest::GlWindowSuite {};

// 32 x 32 of blocks of many kinds: gradients, noise, two colours, alpha noise and alpha edges.
std::vector<uint8_t> MixedPicture() {
    std::mt19937 rng(7);
    std::vector<uint8_t> px(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &px[(size_t(y) * 32 + size_t(x)) * 4];
            // The block row picks the kind, so a 4 x 4 block never mixes two: rows y 0 to 3 are
            // gradients, 4 to 7 noise, and y 16 starts over with gradients.
            const int kind = (y / 4) % 4;
            if (kind == 0) p[0] = uint8_t(x * 8), p[1] = uint8_t(y * 8), p[2] = 90, p[3] = 255;
            if (kind == 1) p[0] = uint8_t(rng()), p[1] = uint8_t(rng()), p[2] = uint8_t(rng()), p[3] = 255;
            if (kind == 2) {
                const bool left = (x % 4) < 2;
                p[0] = left ? 220 : 20, p[1] = left ? 40 : uint8_t(60 + y), p[2] = left ? uint8_t(10 * (x % 4)) : 200, p[3] = 255;
            }
            // Odd block columns get random alpha, even ones a ramp: x 8 to 11 gives alpha 64 to
            // 88.
            if (kind == 3) p[0] = uint8_t(rng()), p[1] = uint8_t(x * 8), p[2] = 30, p[3] = (x / 4) % 2 ? uint8_t(rng()) : uint8_t(x * 8);
        }
    return px;
}

TEST_F(CookBptcGl, DriverDecodesTheSamePixels) {
    const std::vector<cook::Level> levels = cook::EncodeBC7(MixedPicture(), 32, 32);
    ASSERT_FALSE(levels.empty());
    std::set<int> modes;
    for (size_t b = 0; b < levels[0].bytes.size(); b += 16) modes.insert(test::Bc7Mode(&levels[0].bytes[b]));
    EXPECT_TRUE(modes.count(6));
    EXPECT_TRUE(modes.count(1)) << "no two-subset opaque block";
    EXPECT_TRUE(modes.count(7) || modes.count(5)) << "no alpha mode beside 6";
    std::vector<TextureLevel> gpuLevels;
    // The loop variable is a reference, so the stored pointer leads to the bytes inside `levels`
    // and not to a copy that ends with the iteration.
    for (const cook::Level& l : levels) gpuLevels.push_back(TextureLevel{l.width, l.height, &l.bytes});
    auto texture = Texture::FromBc7Levels(gpuLevels, false);
    ASSERT_TRUE(texture);
    glBindTexture(GL_TEXTURE_2D, texture->gl_name);
    for (size_t level = 0; level < levels.size(); ++level) {
        const cook::Level& l = levels[level];
        std::vector<uint8_t> driver(size_t(l.width) * size_t(l.height) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, GLint(level), GL_RGBA, GL_UNSIGNED_BYTE, driver.data());
        // Rounded up, because a level narrower than 4 still holds a whole block.
        const int bx = (l.width + 3) / 4;
        for (size_t b = 0; b < l.bytes.size() / 16; ++b) {
            uint8_t ours[64];
            ASSERT_TRUE(test::DecodeBc7Block(&l.bytes[b * 16], ours));
            for (int t = 0; t < 16; ++t) {
                // With 8 blocks across, block 9 and texel 6 land on x = 1 * 4 + 2 = 6, y = 1 * 4 +
                // 1 = 5.
                const int x = int(b % size_t(bx)) * 4 + t % 4, y = int(b / size_t(bx)) * 4 + t / 4;
                // Texels of a block past the level's edge have no driver pixel to compare with.
                if (x >= l.width || y >= l.height) continue;
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(driver[(size_t(y) * size_t(l.width) + size_t(x)) * 4 + size_t(c)], ours[t * 4 + c])
                        << "level " << level << " block " << b << " mode " << test::Bc7Mode(&l.bytes[b * 16])
                        << " texel " << t << " channel " << c;
            }
        }
    }
}

} // namespace
