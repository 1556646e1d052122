// The frame step's smoothing, the frame-rate limiter's deadlines, headless pacing, and
// background work let go at shutdown.
#include "base/FrameTiming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>

#include "base/Background.h"

using namespace kx;

TEST(FrameTiming, SmoothingAveragesAndFeedsBackAQuarterOfTheDifference) {
    FrameSmoother s;
    EXPECT_FLOAT_EQ(s.Step(0.016f), 0.016f);
    EXPECT_FLOAT_EQ(s.carry, 0.0f);
    for (int i = 0; i < 6; ++i) s.Step(0.016f);
    EXPECT_NEAR(s.carry, 0.0f, 1e-7);
    EXPECT_NEAR(s.Step(0.1f), (7 * 0.016f + 0.1f) / 8, 1e-6);
    EXPECT_FLOAT_EQ(s.carry, 0.05f);   // 0.0735 held at 0.05
    // The carry is fed back: the next steady step is above the plain mean.
    EXPECT_NEAR(s.Step(0.016f), (6 * 0.016f + 0.1f + 0.016f) / 8 + 0.25f * 0.05f, 1e-6);
}

TEST(FrameTiming, SmoothingCarryStaysBoundedAndStepsNeverGoNegative) {
    FrameSmoother s;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> step(0.0f, 0.1f);
    for (int i = 0; i < 2000; ++i) {
        const float raw = i % 97 == 0 ? 0.0f : step(random);
        EXPECT_GE(s.Step(raw), 0.0f);
        ASSERT_LE(std::fabs(s.carry), 0.05f + 1e-7f);
    }
}

TEST(FrameTiming, LimiterDeadlines) {
    struct Case {
        const char* name;
        double deadline, now;
        float fps;
        double period, wait_until, next;
    };
    const Case cases[] = {
        {"first call starts from now", 0.0, 5.0, 60.0f, 1.0 / 60, 5.0, 5.0 + 1.0 / 60},
        {"limit below 10 is 10", 0.0, 1.0, 5.0f, 0.1, 1.0, 1.1},
        {"early: waits and advances from the deadline", 10.0, 9.99, 60.0f, 1.0 / 60, 10.0, 10.0 + 1.0 / 60},
        {"slightly late: no catching up beyond one period", 10.0, 10.01, 60.0f, 1.0 / 60, 10.0, 10.0 + 1.0 / 60},
        {"after a 0.5 s hitch: restart from now", 10.0, 10.5, 60.0f, 1.0 / 60, 10.5, 10.5 + 1.0 / 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LimiterPlan p = PlanFrameLimit(c.deadline, c.now, c.fps);
        EXPECT_NEAR(p.period, c.period, 1e-12);
        EXPECT_NEAR(p.wait_until, c.wait_until, 1e-12);
        EXPECT_NEAR(p.next_deadline, c.next, 1e-12);
    }
}

TEST(FrameTiming, HeadlessPacingAndTheRunClock) {
    EXPECT_DOUBLE_EQ(HeadlessSleepSeconds(0.0, 0.5f), 1.0);   // the rate is at least 1 a second
    EXPECT_NEAR(HeadlessSleepSeconds(0.01, 30.0f), 1.0 / 30 - 0.01, 1e-12);
    EXPECT_DOUBLE_EQ(HeadlessSleepSeconds(0.05, 30.0f), 0.0);
    const double a = SecondsNow();
    const double b = SecondsNow();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
}

TEST(Shutdown, BackgroundWorkThatDoesNotFinishIsLetGo) {
    // A task that never ends (its gate is never opened) must not hold the caller.
    // The gate stays shut for the whole process (it opens, broken, only as the process ends).
    static auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    std::shared_future<bool> stuck = std::async(std::launch::async, [opened] {
        opened.wait();
        return true;
    }).share();
    EXPECT_FALSE(LetGoIfPending(stuck, std::chrono::milliseconds(20)));
    EXPECT_FALSE(stuck.valid());

    std::future<int> done = std::async(std::launch::async, [] { return 7; });
    EXPECT_TRUE(LetGoIfPending(done, std::chrono::milliseconds(5000)));
    EXPECT_FALSE(done.valid());
    std::future<void> none;
    EXPECT_TRUE(LetGoIfPending(none, std::chrono::milliseconds(0)));
}
