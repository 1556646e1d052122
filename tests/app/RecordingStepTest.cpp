// The recording step's rules: the recorded size from what a script asked and the window, the
// frame rate's range, the frames a length asks for, the video frames each game frame adds, and
// the recorder's capture-shot ids.
#include <gtest/gtest.h>

#include "app/Recording.h"

using namespace kx;

namespace {

TEST(RecordingStep, SizeFollowsTheRules) {
    struct Case { int32_t w, h, ww, wh, wantW, wantH; } cases[] = {
        {1280, 0, 1920, 1080, 1280, 720},   // width only: the window's proportions
        {0, 360, 1920, 1080, 640, 360},     // height only
        {0, 0, 1600, 900, 1600, 900},       // the window's own
        {5000, 300, 1920, 1080, 3840, 300},
        {320, 15, 1920, 1080, 320, 16},
        {321, 181, 1920, 1080, 320, 180},   // odd sizes round down to even
        {9000, 9000, 1920, 1080, 3840, 2160},
        {1280, 0, 1920, 0, 1280, 16},       // a window without height
    };
    for (const Case& c : cases) {
        const auto [w, h] = RecordingSize(c.w, c.h, c.ww, c.wh);
        EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
    }
}

TEST(RecordingStep, RatesAndLengths) {
    EXPECT_EQ(RecordingFps(0), 1);
    EXPECT_EQ(RecordingFps(240), 120);
    EXPECT_EQ(RecordingFps(30), 30);
    EXPECT_EQ(RecordingFramesWanted(30, 2.0f), 60);
    EXPECT_EQ(RecordingFramesWanted(30, 0.5f), 15);
    EXPECT_EQ(RecordingFramesWanted(30, 0.01f), 1);
    EXPECT_EQ(RecordingFramesWanted(60, 0.125f), 8);  // 7.5 rounds to the nearest, away from zero
}

TEST(RecordingStep, FixedTimeAddsOneFrameEachGameFrame) {
    double accumulator = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RecordingBatch(false, 0.5, 30, 60, i, accumulator), 1);
    EXPECT_EQ(accumulator, 0.0);
}

TEST(RecordingStep, RealTimeRepeatsSlowGameFrames) {
    // 30 fps recorded from a game at 10 frames a second: the first frame's time counts as 0, then
    // each game frame stands for three video frames, up to the frames wanted.
    double accumulator = 0;
    int64_t queued = 0;
    const int64_t wanted = 10;
    std::vector<int64_t> batches;
    for (int i = 0; i < 5; ++i) {
        const int64_t b = RecordingBatch(true, i == 0 ? 0.0 : 0.1, 30, wanted, queued, accumulator);
        batches.push_back(b);
        if (b > 0) queued += b;
    }
    EXPECT_EQ(batches, (std::vector<int64_t>{1, 3, 3, 3, 0}));
    EXPECT_EQ(queued, wanted);
    // A game faster than the recording skips frames; a negative frame time counts as 0.
    accumulator = 0;
    EXPECT_EQ(RecordingBatch(true, 0.0, 30, 100, 0, accumulator), 1);
    EXPECT_LT(RecordingBatch(true, 0.01, 30, 100, 1, accumulator), 1);
    EXPECT_LT(RecordingBatch(true, -5.0, 30, 100, 1, accumulator), 1);
}

TEST(RecordingStep, ShotIdsCountDownFromBelowTheScriptsOnes) {
    const int64_t first = int64_t(NextRecorderShotId());
    const int64_t second = int64_t(NextRecorderShotId());
    EXPECT_LE(first, -1000001);
    EXPECT_EQ(second, first - 1);
}

} // namespace
