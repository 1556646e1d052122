// The texture encoders: the mip filter, the BC7 block encoder read back through the tests' own
// decoder, and ASTC through astc-encoder's decompressor.
#include <gtest/gtest.h>

#include <astcenc.h>

#include <cmath>
#include <random>

#include "Bc7Decoder.h"
#include "CookFixture.h"
#include "devtools/cook/Bc7Encoder.h"
#include "devtools/cook/Encoders.h"

using namespace kx;
using namespace kx::cook;

namespace {

std::vector<uint8_t> Noise(int w, int h, uint32_t seed, bool alpha) {
    // The standard fixes mt19937's output for a given seed, so a failing seed gives the same
    // picture on each run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    // Without `alpha` each fourth byte is 255 and draws no random number, so the colours for one
    // seed differ between the two settings.
    for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3 && !alpha) ? 255 : uint8_t(rng() & 0xFF);
    return px;
}

// A smooth picture with some texture: gradients and a few hard edges.
std::vector<uint8_t> Photo(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // The divisor is kept at 1 or more, so a side of one texel doesn't divide by zero.
            p[0] = uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = uint8_t(((x / 7 + y / 5) % 2) ? 200 : 40);
            p[3] = 255;
        }
    return px;
}

// Smooth red and green under blue noise of 16 steps on two flat levels, as in a photograph's
// grain: a block's blue spreads further than mode 6's steps follow, and the two-subset shape
// that splits the spread is the one worth picking.
std::vector<uint8_t> GrainyGradients(int w, int h) {
    std::mt19937 rng(5);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // The sine keeps red between 7 and 247, so the conversion to a byte never wraps.
            p[0] = uint8_t(127 + 120 * std::sin(float(x) * 0.06f + float(y) * 0.02f));
            p[1] = uint8_t(y * 255 / std::max(1, h - 1));
            // The grain adds 0 to 15, which gives 60 to 75 on one level and 190 to 205 on the
            // other.
            p[2] = uint8_t(((x / 9 + y / 13) % 2 ? 190 : 60) + rng() % 16);
            p[3] = 255;
        }
    return px;
}

// The error is averaged over all four channels, so an alpha that comes back exact raises the
// result. If each byte is off by 1, the mean square is 1 and the result about 48.1 dB. Equal
// pictures get 99, as the formula would divide by zero. `b` must be at least as long as `a`.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Level 0 of a BC7 chain decoded back to RGBA8; fails the test on a block the decoder refuses.
std::vector<uint8_t> DecodeBc7Level(const Level& level) {
    // Rounds up, so a side that is no multiple of 4 still has its partly filled last block
    // decoded: 5 x 3 is 2 x 1 blocks.
    const int bx = (level.width + 3) / 4, by = (level.height + 3) / 4;
    std::vector<uint8_t> out(size_t(level.width) * size_t(level.height) * 4);
    for (int b = 0; b < bx * by; ++b) {
        uint8_t texels[64];
        EXPECT_TRUE(test::DecodeBc7Block(&level.bytes[size_t(b) * 16], texels)) << "block " << b;
        for (int t = 0; t < 16; ++t) {
            // Blocks run row by row, and so do the 16 texels in each. In a 5 x 3 level, texel 6 of
            // block 1 lands at x = 6, y = 1, which is padding beyond the width and is skipped.
            const int x = (b % bx) * 4 + t % 4, y = (b / bx) * 4 + t / 4;
            if (x < level.width && y < level.height)
                std::copy_n(&texels[t * 4], 4, &out[(size_t(y) * size_t(level.width) + size_t(x)) * 4]);
        }
    }
    return out;
}

TEST(CookDownsample, HalvesWithTheClampedBox) {
    // 3 x 3: the odd last row and column are dropped; each texel is (a + b + c + d + 2) / 4.
    std::vector<uint8_t> px(3 * 3 * 4, 0);
    // The 100s fill the last row and column, so taking in even one of them would show. The other
    // four sum to 11, and the added 2 makes the result 3 where plain division would give 2.
    const uint8_t red[9] = {1, 2, 100, 4, 4, 100, 100, 100, 100};
    for (int i = 0; i < 9; ++i) px[size_t(i) * 4] = red[i];
    int w = 0, h = 0;
    std::vector<uint8_t> out = Downsample(px, 3, 3, w, h);
    ASSERT_EQ(w, 1);
    ASSERT_EQ(h, 1);
    EXPECT_EQ(out[0], (1 + 2 + 4 + 4 + 2) / 4);
    // A side of 1 repeats its texel: 1 x 2 -> 1 x 1 of the two rows.
    std::vector<uint8_t> column = {10, 0, 0, 0, 13, 0, 0, 0};
    out = Downsample(column, 1, 2, w, h);
    // 46 + 2 over 4 is 12; without the rounding term it would be 11.
    EXPECT_EQ(out[0], (10 + 10 + 13 + 13 + 2) / 4);
}

TEST(CookBc7, ChainsEndAtOneByOne) {
    // Levels take 16 bytes per started 4 x 4 block. 20 x 12 has 5 x 3 blocks, then 10 x 6 has 3 x
    // 2, 5 x 3 has 2 x 1, and the last two levels have one each.
    struct Case { int w, h; std::vector<size_t> bytes; } cases[] = {
        {1, 1, {16}},
        {5, 3, {32, 16, 16}},
        {16, 16, {256, 64, 16, 16, 16}},
        {20, 12, {240, 96, 32, 16, 16}},
    };
    for (const Case& c : cases) {
        const std::vector<Level> levels = EncodeBC7(Photo(c.w, c.h), c.w, c.h);
        // Stops the test on a wrong level count, since the loop indexes `c.bytes` by level.
        ASSERT_EQ(levels.size(), c.bytes.size()) << c.w << "x" << c.h;
        for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i].bytes.size(), c.bytes[i]);
        EXPECT_EQ(levels.back().width, 1);
        EXPECT_EQ(levels.back().height, 1);
    }
}

TEST(CookBc7, EdgeBlocksRepeatTheEdgeTexels) {
    // 5 x 3 with a bright last column: the second block (texels 4 ... 7) is all that column.
    std::vector<uint8_t> px = test::SolidPictureForTests(5, 3);
    const std::vector<Level> levels = EncodeBC7(px, 5, 3);
    uint8_t texels[64];
    // Byte 16 starts the second block. Only its first column and first three rows lie in the
    // picture, so the other texels match only if the edge was repeated; zero padding would pull
    // red and green towards 0.
    ASSERT_TRUE(test::DecodeBc7Block(&levels[0].bytes[16], texels));
    for (int t = 0; t < 16; ++t) {
        EXPECT_NEAR(texels[t * 4 + 0], 250, 3) << t;
        EXPECT_NEAR(texels[t * 4 + 1], 10, 3) << t;
    }
}

TEST(CookBc7, OpaqueBlocksUseModesSixAndOneOnly) {
    const BC7Settings settings;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        // Odd seeds give fresh noise. Even seeds start from the same small picture, and those with
        // a remainder of 2 by 4 then get red split into 10 and 240.
        std::vector<uint8_t> px = seed % 2 ? Noise(4, 4, seed, false) : Photo(4, 4);
        if (seed % 4 == 2)  // two flat halves: a two-subset block
            for (int t = 0; t < 16; ++t) px[size_t(t) * 4] = (t % 4) < 2 ? 10 : 240;
        uint8_t block[16];
        // The return value tells whether the block took the alpha path, so an opaque block must
        // give false.
        EXPECT_FALSE(CompressBlockBC7(block, px.data(), settings));
        const int mode = test::Bc7Mode(block);
        EXPECT_TRUE(mode == 6 || mode == 1) << "seed " << seed << " mode " << mode;
        uint8_t back[64];
        EXPECT_TRUE(test::DecodeBc7Block(block, back));
        // Mode 1 stores no alpha and decodes as 255. Mode 6 does store it, so its endpoints must
        // reach exactly 255 or an opaque texture turns slightly transparent.
        for (int t = 0; t < 16; ++t) EXPECT_EQ(back[t * 4 + 3], 255);
    }
}

TEST(CookBc7, OneTexelOfAlphaTakesTheAlphaPath) {
    const BC7Settings settings;
    std::vector<uint8_t> px = Photo(4, 4);
    // Texel 5 gets the smallest possible step below opaque, so a check that allows any tolerance
    // would miss it.
    px[4 * 5 + 3] = 254;
    uint8_t block[16];
    EXPECT_TRUE(CompressBlockBC7(block, px.data(), settings));
    const int mode = test::Bc7Mode(block);
    // Modes 5, 6 and 7 can each hold alpha; mode 1 would lose it.
    EXPECT_TRUE(mode == 6 || mode == 5 || mode == 7) << mode;
    for (uint32_t seed = 0; seed < 100; ++seed) {
        std::vector<uint8_t> noisy = Noise(4, 4, seed, true);
        EXPECT_TRUE(CompressBlockBC7(block, noisy.data(), settings));
        const int m = test::Bc7Mode(block);
        EXPECT_TRUE(m == 6 || m == 5 || m == 7) << m;
        uint8_t back[64];
        EXPECT_TRUE(test::DecodeBc7Block(block, back));
    }
}

TEST(CookBc7, ColoursComeBackWithinTheFormatsError) {
    // The last number is the lowest PSNR in dB accepted for level 0. Flat colours have to come
    // back nearly exact, while the gradients with hard blue edges are allowed more error.
    struct Case { const char* what; std::vector<uint8_t> px; int w, h; double minPsnr; } cases[] = {
        {"solid red", test::SolidPicture(8, 8, 230, 20, 20), 8, 8, 45.0},
        {"solid with alpha", test::SolidPicture(8, 8, 30, 120, 200, 128), 8, 8, 45.0},
        {"gradients", Photo(64, 64), 64, 64, 33.0},
        {"gradients under grain", GrainyGradients(64, 64), 64, 64, 41.0},
    };
    for (const Case& c : cases) {
        const std::vector<Level> levels = EncodeBC7(c.px, c.w, c.h);
        const std::vector<uint8_t> back = DecodeBc7Level(levels[0]);
        EXPECT_GE(Psnr(c.px, back), c.minPsnr) << c.what;
    }
    // The encoded chain is a temporary that lives until the end of this statement, long enough for
    // the decoder to copy its texels out.
    const std::vector<uint8_t> red = DecodeBc7Level(EncodeBC7(test::SolidPicture(4, 4, 230, 20, 20), 4, 4)[0]);
    EXPECT_NEAR(red[0], 230, 2);
    EXPECT_NEAR(red[1], 20, 2);
    EXPECT_NEAR(red[2], 20, 2);
}

std::vector<uint8_t> DecodeAstcLevel(const Level& level, int block, bool srgb) {
    astcenc_config config{};
    // The profile must be the one the level was encoded with, because ASTC expands colours
    // differently for sRGB and linear data. The flag makes a context that can decompress only.
    EXPECT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, unsigned(block), unsigned(block), 1,
                                  60.0f, ASTCENC_FLG_DECOMPRESS_ONLY, &config),
              ASTCENC_SUCCESS);
    astcenc_context* context = nullptr;
    EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
    std::vector<uint8_t> out(size_t(level.width) * size_t(level.height) * 4);
    // The library takes one pointer per depth slice and writes straight into `out`, which must
    // already have its full size.
    void* slices[1] = {out.data()};
    astcenc_image image{unsigned(level.width), unsigned(level.height), 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    // The context was allocated for one thread, so the thread index is 0.
    EXPECT_EQ(astcenc_decompress_image(context, level.bytes.data(), level.bytes.size(), &image, &swizzle, 0),
              ASTCENC_SUCCESS);
    astcenc_context_free(context);
    return out;
}

TEST(CookAstc, SixBySixOnTenByTen) {
    const std::vector<uint8_t> px = Photo(10, 10);
    const std::vector<Level> levels = EncodeAstc(px, 10, 10, true, 6, 6);
    ASSERT_EQ(levels.size(), 4u);  // 10, 5, 2, 1
    // Partly filled blocks count in full: 10 texels need two blocks of 6 on each side, so 4 blocks
    // of 16 bytes.
    EXPECT_EQ(levels[0].bytes.size(), 64u);
    EXPECT_EQ(levels[1].width, 5);
    EXPECT_EQ(levels[1].bytes.size(), 16u);
}

TEST(CookAstc, DecodesBackToTheSource) {
    struct Case { int block; bool srgb; } cases[] = {{6, true}, {4, false}};
    for (const Case& c : cases) {
        // 48 x 40 divides evenly into 4 x 4 blocks, but with 6 x 6 the last of its 7 block rows is
        // only partly filled, so the padding is covered too.
        const std::vector<uint8_t> px = Photo(48, 40);
        const std::vector<Level> levels = EncodeAstc(px, 48, 40, c.srgb, c.block, c.block);
        ASSERT_FALSE(levels.empty());
        EXPECT_GE(Psnr(px, DecodeAstcLevel(levels[0], c.block, c.srgb)), 35.0) << c.block;
    }
}

TEST(CookAstc, ABlockSizeTheLibraryRefusesGivesNothing) {
    // ASTC has no 7 x 3 block. The failure shows as an empty chain, so a caller has to check for
    // that before it takes level 0.
    EXPECT_TRUE(EncodeAstc(Photo(8, 8), 8, 8, false, 7, 3).empty());
}

} // namespace
