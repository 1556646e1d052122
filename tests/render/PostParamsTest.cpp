// The screen glitch's uniforms from the level's settings.
#include <gtest/gtest.h>

#include <cmath>

#include "render/GlFogTonemap.h"
#include "scene/WorldSettings.h"

namespace kx {
namespace {

// Split and scan go in outside 0 to 1 and come out clamped, as 0 in g.y and 1 in seed.y.
TEST(GlitchParams, ReducedFlashingAndZeroAmount) {
    WorldSettings w;
    w.glitch_amount = 0.8f;
    w.glitch_rate = 30.0f;
    w.glitch_bands = 0.6f;
    w.glitch_tear = 0.5f;
    w.glitch_split = -1.0f;
    w.glitch_scan = 2.0f;
    glm::vec4 g;
    glm::vec2 seed;
    GlitchParams(w, false, 10.0, g, seed);
    EXPECT_EQ(g, glm::vec4(0.8f, 0.0f, 0.6f, 0.5f));
    // The step is 10 s x 30 a second = 300, wrapped at 997 before scaling, so the seed is 300 x
    // 0.618 + 1 = 186.4.
    EXPECT_FLOAT_EQ(seed.x, std::fmod(300.0f, 997.0f) * 0.618f + 1.0f);
    EXPECT_FLOAT_EQ(seed.y, 1.0f);
    GlitchParams(w, true, 10.0, g, seed);
    // With reduced flashing the amount is halved, the bands fall from 0.6 to 0.21 and the tear is
    // dropped.
    EXPECT_FLOAT_EQ(g.x, 0.4f);
    EXPECT_FLOAT_EQ(g.z, 0.6f * 0.35f);
    EXPECT_FLOAT_EQ(g.w, 0.0f);
    EXPECT_FLOAT_EQ(seed.x, 20.0f * 0.618f + 1.0f);   // rate 2 a second
    // g and seed still hold the last call's values here, so a zero or negative amount has to
    // overwrite both, including the seed's + 1.
    for (float amount : {0.0f, -1.0f}) {
        w.glitch_amount = amount;
        GlitchParams(w, false, 10.0, g, seed);
        EXPECT_EQ(g, glm::vec4(0.0f));
        EXPECT_EQ(seed, glm::vec2(0.0f));
    }
}

TEST(PlainLook, AnyGlitchGradeFilterOrNoSharpeningTakesTheFullProgram) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        float saturation, contrast;
        const float* filter;
        bool graded;
        float glitch, sharpen;
        bool plain;
    };
    // From the third row on, a row changes one value of the default look. An identity matrix
    // counts as no filter. A NaN saturation doesn't equal 1, so it takes the full program.
    const Case cases[] = {
        {"the default look, sharpened", 1.0f, 1.0f, nullptr, false, 0.0f, 0.3f, true},
        {"an identity filter", 1.0f, 1.0f, identity, false, 0.0f, 0.3f, true},
        {"no sharpening", 1.0f, 1.0f, nullptr, false, 0.0f, 0.0f, false},
        {"saturation", 0.5f, 1.0f, nullptr, false, 0.0f, 0.3f, false},
        {"contrast", 1.0f, 1.2f, nullptr, false, 0.0f, 0.3f, false},
        {"a colour filter", 1.0f, 1.0f, swap, false, 0.0f, 0.3f, false},
        {"a grading table", 1.0f, 1.0f, nullptr, true, 0.0f, 0.3f, false},
        {"a glitch", 1.0f, 1.0f, nullptr, false, 0.4f, 0.3f, false},
        {"a saturation that is no number", std::nanf(""), 1.0f, nullptr, false, 0.0f, 0.3f, false},
    };
    for (const Case& c : cases) {
        WorldSettings w;
        w.saturation = c.saturation;
        w.contrast = c.contrast;
        EXPECT_EQ(PlainLook(w, c.filter, c.graded, glm::vec4(c.glitch, 0, 0, 0), c.sharpen), c.plain) << c.what;
    }
}

// All three conditions hold first, then each fails alone. The density is put back before the flag
// is cleared, so the last result comes from the flag.
TEST(VolumetricFog, OnlyWithTheSettingTheLevelFlagAndADensity) {
    WorldSettings w;
    w.fog_volumetric = true;
    w.fog = 0.01f;
    EXPECT_TRUE(VolumetricFogOn(true, w));
    EXPECT_FALSE(VolumetricFogOn(false, w));
    w.fog = 0.0f;
    EXPECT_FALSE(VolumetricFogOn(true, w));
    w.fog = 0.01f;
    w.fog_volumetric = false;
    EXPECT_FALSE(VolumetricFogOn(true, w));
}

} // namespace
} // namespace kx
