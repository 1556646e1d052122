// The baked light's halves and the lightmap size check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/packing.hpp>

#include "vk/BakedLighting.h"

namespace kx::vk {
namespace {

TEST(BakedLighting, FloatsBecomeHalvesClampedTo60000) {
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {70000.0f, 0x7B53},                          // 60000
        {-1e9f, 0xFB53},
        {std::numeric_limits<float>::infinity(), 0x7B53},
        {1.0f + 1.0f / 2048.0f, 0x3C00},             // halfway: to the even neighbour
        {1.0f + 3.0f / 2048.0f, 0x3C02},             // halfway: up to the even neighbour
        {1.0f + 1.2f / 1024.0f, 0x3C01},
        {6.0e-8f, 0x0001},                           // the smallest subnormal
        {1e-9f, 0x0000},
        {-1e-9f, 0x8000},
        {65504.0f, 0x7B53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ToHalfFloats(&c.value, 1)[0], c.half);
    }
    const float nan = std::nanf("");
    EXPECT_TRUE(std::isnan(glm::unpackHalf1x16(ToHalfFloats(&nan, 1)[0])));
}

TEST(BakedLighting, ALightmapFitsWhenNeitherSideIsBeyondTheDevicesImages) {
    EXPECT_TRUE(LightmapFits(16384, 16384, 16384));
    EXPECT_FALSE(LightmapFits(16385, 1, 16384));
    EXPECT_FALSE(LightmapFits(1, 16385, 16384));
    EXPECT_FALSE(LightmapFits(0, 4, 16384));
}

// The cells' images are touched only for a new table, changed cells, or an array their lightmaps
// or probes need and don't have; cells without lightmaps never ask for the lightmap array.
TEST(BakedLighting, CellImagesAreWorkedOnOnlyWhenSomethingChangedOrIsMissing) {
    struct Case {
        bool newGeneration, changed;
        int lightmapSize;
        bool lightmapArray;
        int probesX;
        bool probeArray;
        bool due;
    } cases[] = {
        {false, false, 64, true, 4, true, false},   // nothing changed
        {true, false, 64, true, 4, true, true},     // a new table
        {false, true, 64, true, 4, true, true},     // cells changed
        {false, false, 64, false, 4, true, true},   // the lightmap array is missing
        {false, false, 0, false, 4, true, false},   // cells without lightmaps need none
        {false, false, 64, true, 4, false, true},   // the probe array is missing
        {false, false, 64, true, 0, false, false},  // cells without probes need none
    };
    for (const Case& c : cases)
        EXPECT_EQ(CellLightingDue(c.newGeneration, c.changed, c.lightmapSize, c.lightmapArray, c.probesX, c.probeArray),
                  c.due)
            << c.newGeneration << c.changed << " " << c.lightmapSize << c.lightmapArray << " " << c.probesX
            << c.probeArray;
}

} // namespace
} // namespace kx::vk
