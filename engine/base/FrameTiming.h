#pragma once
// The run clock and the three timing mechanisms of the frame loop: smoothing of the frame
// step, the frame-rate limiter and the pacing of headless runs. Main thread only, except
// SecondsNow, which any thread may read.
#include <cstdint>

namespace kx {

// Seconds on the steady clock since its first use in the process.
double SecondsNow();

// Smooths the frame step over the last eight frames and feeds a quarter of the difference
// between real and smoothed time back into each step (that difference held within 0.05 s).
struct FrameSmoother {
    float ring[8] = {};
    int32_t count = 0;
    float carry = 0.0f;

    float Step(float raw);
};

// What the frame-rate limiter does at a moment: wait until `wait_until` (nothing to wait when
// it is not above `now`), then take `next_deadline` as its deadline.
struct LimiterPlan {
    double period = 0.0;
    double wait_until = 0.0;
    double next_deadline = 0.0;
};
// The limiter's decision for a deadline (0 before the first call), the time now and the limit:
// a first call, or one more than a whole period late, restarts from now and does not wait;
// otherwise it waits for the deadline and the next one lies exactly one period later.
LimiterPlan PlanFrameLimit(double deadline, double now, float fps);

// Holds the frame rate to `fps` (never below 10 a second); returns the new deadline.
double WaitForFrameDeadline(double deadline, float fps);

// The rest of a headless tick still to sleep after `work` seconds of frame work (0 when none);
// the tick rate is raised to at least 1 a second.
double HeadlessSleepSeconds(double work, float tickRate);
// Sleeps that many seconds in whole milliseconds until the steady clock has passed the end.
void SleepSeconds(double seconds);

} // namespace kx
