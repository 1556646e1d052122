// When the screen-space effects after anti-aliasing run, and the push blocks their passes take:
// a shutter of 0 skips motion blur, an orthographic camera gets no depth of field, and a level's
// focus, f-stop, shutter or fog density that isn't a finite number at or above 0 turns the pass off.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "vk/EffectRules.h"

namespace kx::vk {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(EffectRules, EachEffectRunsOnlyWithItsSwitchesAndFiniteInputs) {
    struct MotionCase {
        bool setting, taa;
        float shutter;
        bool runs;
    } motion[] = {{true, true, 0.5f, true},  {true, true, 0.0f, false}, {true, true, -0.5f, false},
                  {true, true, kNaN, false}, {true, true, kInf, false}, {true, false, 0.5f, false},
                  {false, true, 0.5f, false}};
    for (const MotionCase& c : motion)
        EXPECT_EQ(MotionBlurRuns(c.setting, c.taa, c.shutter), c.runs) << c.setting << c.taa << " " << c.shutter;

    struct DofCase {
        bool setting, world, ortho;
        float focus, fstop;
        bool runs;
    } dof[] = {{true, true, false, 0.0f, 2.8f, true},   {true, true, false, 4.0f, 0.0f, true},
               {true, true, true, 4.0f, 2.8f, false},   {true, false, false, 4.0f, 2.8f, false},
               {false, true, false, 4.0f, 2.8f, false}, {true, true, false, -1.0f, 2.8f, false},
               {true, true, false, kNaN, 2.8f, false},  {true, true, false, 4.0f, -2.0f, false},
               {true, true, false, 4.0f, kInf, false}};
    for (const DofCase& c : dof)
        EXPECT_EQ(DepthOfFieldRuns(c.setting, c.world, c.ortho, c.focus, c.fstop), c.runs)
            << c.setting << c.world << c.ortho << " " << c.focus << " " << c.fstop;

    EXPECT_TRUE(VolumetricFogRuns(true, true, 0.02f));
    for (float density : {0.0f, -0.1f, kNaN, kInf}) EXPECT_FALSE(VolumetricFogRuns(true, true, density)) << density;
    EXPECT_FALSE(VolumetricFogRuns(false, true, 0.02f));
    EXPECT_FALSE(VolumetricFogRuns(true, false, 0.02f));
}

TEST(EffectRules, PushBlocksCarryTheLensTheFocusHistoryAndTheBlurCap) {
    const MotionBlurPush blur = MotionBlurPushFor(1280, 720, 0.5f, 1030);
    EXPECT_FLOAT_EQ(blur.texel[0], 1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(blur.texel[1], 1.0f / 720.0f);
    EXPECT_FLOAT_EQ(blur.maxPixels, 720.0f * 0.04f);
    EXPECT_EQ(blur.frame, 6);

    // Auto-focus eases from its history; a fixed focus or a first frame takes the target at once.
    const FocusPush easing = FocusPushFor(0.1f, 500.0f, 0.0f, 1.0f / 60.0f, true);
    EXPECT_EQ(easing.reset, 0);
    EXPECT_FLOAT_EQ(easing.fixedDistance, 0.0f);
    EXPECT_NEAR(easing.dt, 1.0f / 60.0f, 1e-7f);
    // At a rate of 6 a second the focus covers 1 - 1/e of the way in a sixth of a second.
    float focus = 10.0f;
    for (int i = 0; i < 10; ++i) focus += (2.0f - focus) * (1.0f - std::exp(-easing.dt * 6.0f));
    EXPECT_NEAR(focus, 2.0f + 8.0f * std::exp(-1.0f), 0.01f);
    EXPECT_EQ(FocusPushFor(0.1f, 500.0f, 0.0f, 0.016f, false).reset, 1);
    EXPECT_FLOAT_EQ(FocusPushFor(0.1f, 500.0f, 3.0f, 0.016f, true).fixedDistance, 3.0f);
    EXPECT_FLOAT_EQ(FocusPushFor(0.1f, 500.0f, 0.0f, 2.0f, true).dt, 0.1f) << "a long frame doesn't jump";
    EXPECT_FLOAT_EQ(FocusPushFor(0.1f, 500.0f, 0.0f, -1.0f, true).dt, 0.0f);

    // A 90-degree lens on a 24 mm sensor: f = 12 mm; f-stop 2 gives an aperture of 6 mm.
    const DofPush lens = DofPushFor(0.1f, 500.0f, 90.0f, 2.0f, 1280, 720);
    EXPECT_NEAR(lens.focal, 0.012f, 1e-6f);
    EXPECT_NEAR(lens.lens, 0.012f * 0.006f / 0.024f * 720.0f, 1e-5f);
    EXPECT_FLOAT_EQ(lens.maxCoc, 720.0f * 0.02f);
    EXPECT_FLOAT_EQ(lens.texel[0], 1.0f / 1280.0f);
    // An f-stop below 0.1 counts as 0.1: the lens stays finite.
    EXPECT_TRUE(std::isfinite(DofPushFor(0.1f, 500.0f, 60.0f, 0.0f, 640, 360).lens));

    // The fog: the sky's average radiance from its first coefficient and the IBL strength, the
    // anisotropy held inside -0.95..0.95, the frame number mod 1024; the eye marched (the left, or
    // a two-view frame's right).
    const float sh0[3] = {1.0f, 2.0f, 0.5f};
    for (const auto& [anisotropy, held] : {std::pair{0.6f, 0.6f}, std::pair{1.5f, 0.95f}, std::pair{-3.0f, -0.95f}}) {
        const VolumetricPush fog = VolumetricPushFor(sh0, 2.0f, 0.05f, 1.0f, 8.0f, anisotropy, 150.0f, 0.5f, 2050);
        EXPECT_FLOAT_EQ(fog.ambient[0], 0.282095f * 2.0f);
        EXPECT_FLOAT_EQ(fog.ambient[1], 0.282095f * 4.0f);
        EXPECT_FLOAT_EQ(fog.ambient[3], 0.05f);
        EXPECT_FLOAT_EQ(fog.shape[0], 1.0f);
        EXPECT_FLOAT_EQ(fog.shape[1], 8.0f);
        EXPECT_FLOAT_EQ(fog.shape[2], held) << anisotropy;
        EXPECT_FLOAT_EQ(fog.shape[3], 150.0f);
        EXPECT_FLOAT_EQ(fog.extra[0], 0.5f);
        EXPECT_FLOAT_EQ(fog.extra[1], 2.0f);
        EXPECT_FLOAT_EQ(fog.extra[2], 0.0f);
    }
    EXPECT_FLOAT_EQ(VolumetricPushFor(sh0, 1.0f, 0.05f, 1.0f, 8.0f, 0.0f, 150.0f, 0.5f, 3, 1).extra[2], 1.0f);
}

} // namespace
} // namespace kx::vk
