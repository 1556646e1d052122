// The script render targets' rate: when a target draws, and what its accumulator carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/RenderTargets.h"

namespace kx {
namespace {

// Draws over a run of frames of dt seconds, as '1' (drawn) and '.' (skipped).
std::string Pattern(float rate, double dt, int frames, bool enabled = true, bool captures = false) {
    double accumulator = 1e9;
    std::string drawn;
    for (int i = 0; i < frames; ++i) drawn += RenderTargetDue(accumulator, rate, dt, enabled, captures) ? '1' : '.';
    return drawn;
}

TEST(RenderTargetRate, TargetsDrawAtTheirOwnRate) {
    EXPECT_EQ(Pattern(0.0f, 1.0 / 60.0, 6), "111111");          // every frame
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 6), "1.1.1.");         // every other frame at 60 a second
    EXPECT_EQ(Pattern(20.0f, 1.0 / 60.0, 7), "1..1..1");
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 4, false), "....");    // disabled
    EXPECT_EQ(Pattern(30.0f, 1.0 / 60.0, 4, false, true), "1111");   // but captures wait
    // Two intervals behind: the backlog goes instead of drawing every frame to catch up.
    double accumulator = 0.0;
    EXPECT_TRUE(RenderTargetDue(accumulator, 10.0f, 0.35, true, false));
    EXPECT_EQ(accumulator, 0.0);
    EXPECT_FALSE(RenderTargetDue(accumulator, 10.0f, 0.05, true, false));
    // Between one and two intervals: the remainder carries.
    accumulator = 0.0;
    EXPECT_TRUE(RenderTargetDue(accumulator, 10.0f, 0.15, true, false));
    EXPECT_NEAR(accumulator, 0.05, 1e-9);
}

} // namespace
} // namespace kx
