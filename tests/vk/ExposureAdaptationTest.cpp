// The automatic exposure's state without a device: the first frames after a start-over jump to
// the scene's level, a read-back that isn't finite leaves the value, turning it off fixes the
// value at 1 and starts over, and an extra view's snapshot puts everything back.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vk/ExposureAdaptation.h"

namespace kx::vk {
namespace {

TEST(ExposureAdaptation, JumpsAfterAStartOverThenEasesAndIgnoresNonFiniteReadBacks) {
    ExposureAdaptation exposure;
    EXPECT_FALSE(exposure.Ready());
    for (int frame = 0; frame < ExposureAdaptation::kJumpFrames; ++frame) {
        EXPECT_TRUE(exposure.Jumps()) << frame;
        exposure.Advance();
    }
    EXPECT_FALSE(exposure.Jumps());
    exposure.StartOver();
    EXPECT_TRUE(exposure.Jumps());

    exposure.TakeReadBack(2.5f);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        exposure.TakeReadBack(bad);
    EXPECT_FLOAT_EQ(exposure.Value(), 2.5f);
    exposure.TurnOff();
    EXPECT_FLOAT_EQ(exposure.Value(), 1.0f);
    EXPECT_TRUE(exposure.Jumps());
}

TEST(ExposureAdaptation, AnExtraViewLeavesTheMainViewsExposureAsItFoundIt) {
    ExposureAdaptation exposure;
    for (int frame = 0; frame < 9; ++frame) exposure.Advance();
    exposure.TakeReadBack(0.75f);
    const ExposureSnapshot saved = exposure.Save();
    // The extra view's own frame: it starts over, reads its own level and swaps the pair.
    exposure.StartOver();
    exposure.Advance();
    exposure.TakeReadBack(4.0f);
    exposure.Restore(saved);
    EXPECT_FLOAT_EQ(exposure.Value(), 0.75f);
    EXPECT_FALSE(exposure.Jumps());
    EXPECT_EQ(exposure.Save().current, saved.current);
    EXPECT_EQ(exposure.Save().current, 1);   // nine swaps from the first image
}

} // namespace
} // namespace kx::vk
