// Variable-rate shading's tiles and materials, and the foveation density map's rings and rebuilds.
#include <gtest/gtest.h>

#include <algorithm>

#include "render_data/Material.h"
#include "vk/ShadingRates.h"

namespace kx::vk {
namespace {

// Partly covered tiles count: 1080 / 16 = 67.5 gives 68 rows, and 17 pixels need 2.
TEST(ShadingRates, OneRatePerSixteenPixelTile) {
    EXPECT_EQ(ShadingRateTiles(1920, 1080), (RateTiles{120, 68}));
    EXPECT_EQ(ShadingRateTiles(16, 17), (RateTiles{1, 2}));
}

// No material at all allows coarse shading. Each refused row differs from the first row in one
// value, so that value alone decides. The second row stays allowed with metallic at 0.5 and
// roughness at 0.3, while 0.6 and 0.2 are refused.
TEST(ShadingRates, OnlyRoughPlainOpaqueMaterialsTakeCoarseRates) {
    EXPECT_TRUE(AllowsCoarseShading(nullptr));
    struct Case {
        float metallic, roughness, transmission;
        bool mirror, coarse;
    } cases[] = {{0.0f, 0.5f, 0.0f, false, true},  {0.5f, 0.3f, 0.0f, false, true}, {0.6f, 0.5f, 0.0f, false, false},
                 {0.0f, 0.2f, 0.0f, false, false}, {0.0f, 0.5f, 0.5f, false, false}, {0.0f, 0.5f, 0.0f, true, false}};
    for (const Case& c : cases) {
        Material m;
        m.metallic = c.metallic;
        m.roughness = c.roughness;
        m.transmission = c.transmission;
        m.mirror = c.mirror;
        EXPECT_EQ(AllowsCoarseShading(&m), c.coarse) << c.metallic << " " << c.roughness << " " << c.transmission;
    }
}

TEST(Foveation, TheMethodTheStatisticsName) {
    // The result needs two flags together: map with foveation, or else prepared rates with a
    // window frame. When neither pair holds, the name passed in comes back.
    struct Case {
        bool densityMap, foveation, ratesPrepared, windowFrame;
        const char* named;
    } cases[] = {
        {true, true, true, true, "density_map"},   // the density map comes first
        {true, false, true, true, "vrs"},          // a map with foveation off isn't named
        {false, false, true, true, "vrs"},
        {false, false, true, false, "before"},     // an eye image's rate image isn't named
        {false, true, false, true, "before"},      // neither: the last one named stays
    };
    for (const Case& c : cases)
        EXPECT_STREQ(FoveationMethod(c.densityMap, c.foveation, c.ratesPrepared, c.windowFrame, "before"), c.named)
            << c.densityMap << c.foveation << c.ratesPrepared << c.windowFrame;
}

TEST(Foveation, TheDensityMapsRingsAndWhenItIsBuiltAgain) {
    // With the off flag set, the centre has no influence: both bytes of each texel are full
    // density.
    const std::vector<uint8_t> off = DensityLayer(40, 30, glm::vec2(0.3f, 0.6f), true);
    EXPECT_TRUE(std::all_of(off.begin(), off.end(), [](uint8_t v) { return v == 255; })) << "off: all full";
    const uint32_t w = 40, h = 40;
    const std::vector<uint8_t> on = DensityLayer(w, h, glm::vec2(0.5f), false);
    // A texel is two bytes, the density across and the density down. They are widened to int so
    // that a failure prints numbers instead of characters.
    const auto at = [&](uint32_t x, uint32_t y) { return std::pair<int, int>(on[(y * w + x) * 2], on[(y * w + x) * 2 + 1]); };
    EXPECT_EQ(at(20, 20), (std::pair<int, int>(255, 255))) << "the lens centre";
    // Distances run from the lens centre to the texel's middle, with half the image as 1: x 30
    // gives (30.5 / 40 - 0.5) * 2 = 0.525. Going outwards the density across drops first and the
    // density down follows a ring later, from 255 to 128 to 64.
    EXPECT_EQ(at(30, 20), (std::pair<int, int>(128, 255))) << "d 0.525";
    EXPECT_EQ(at(34, 20), (std::pair<int, int>(128, 128))) << "d 0.725";
    EXPECT_EQ(at(36, 20), (std::pair<int, int>(64, 128))) << "d 0.825";
    EXPECT_EQ(at(0, 0), (std::pair<int, int>(64, 64))) << "a corner";

    const glm::vec2 centres[2] = {glm::vec2(0.45f, 0.5f), glm::vec2(0.55f, 0.5f)};
    // A default record counts as not built, whatever size and centres it is asked about.
    DensityRecord built;
    EXPECT_TRUE(DensityStale(built, 40, 30, false, centres)) << "not built yet";
    built = {true, 40, 30, false, {centres[0], centres[1]}};
    EXPECT_FALSE(DensityStale(built, 40, 30, false, centres));
    // The first centre moves by 0.4 / 40 = 0.01, under the half texel of 0.5 / 40 = 0.0125, so
    // small shifts don't cause a rebuild.
    const glm::vec2 nudged[2] = {centres[0] + glm::vec2(0.4f / 40.0f, 0.0f), centres[1]};
    EXPECT_FALSE(DensityStale(built, 40, 30, false, nudged)) << "less than half a texel";
    // Here the second centre moves, and along y, so both centres and both axes are watched. The
    // move of 0.015 is past 0.0125, though with 30 rows it is 0.45 of a row.
    const glm::vec2 moved[2] = {centres[0], centres[1] + glm::vec2(0.0f, 0.6f / 40.0f)};
    EXPECT_TRUE(DensityStale(built, 40, 30, false, moved));
    EXPECT_TRUE(DensityStale(built, 40, 30, true, centres)) << "foveation switched off";
    EXPECT_TRUE(DensityStale(built, 41, 30, false, centres)) << "another size";
}

} // namespace
} // namespace kx::vk
