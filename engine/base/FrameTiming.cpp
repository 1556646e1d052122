/*
 * Measures time on a steady clock, evens out frame lengths and works out how long to wait between
 * frames. WaitForFrameDeadline plans with PlanFrameLimit and returns the next deadline, which the
 * caller passes to its next call.
 */
#include "base/FrameTiming.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kx {

double SecondsNow() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<double>(ns) / 1e9;
}

// The carry holds real time not yet handed out, and a quarter of it is added each step. After
// steady 0.016 s frames, one of 0.116 gives 0.0285; the 0.0875 left over is clamped to 0.05.
float FrameSmoother::Step(float raw) {
    ring[count % 8] = raw;
    ++count;
    const int32_t n = std::min(count, 8);
    float mean = 0.0f;
    for (int32_t i = 0; i < n; ++i) mean += ring[i] / static_cast<float>(n);
    const float result = std::max(0.0f, mean + 0.25f * carry);
    carry = std::clamp(carry + raw - result, -0.05f, 0.05f);
    return result;
}

LimiterPlan PlanFrameLimit(double deadline, double now, float fps) {
    LimiterPlan plan;
    plan.period = 1.0 / std::max(10.0, static_cast<double>(fps));
    // At 50 fps and deadline 1.00, now 1.01 keeps the schedule (next 1.02), but 1.03 restarts it
    // (next 1.05), so lost frames aren't rushed through.
    if (deadline <= 0.0 || now - deadline > plan.period) {
        plan.wait_until = now;
        plan.next_deadline = now + plan.period;
        return plan;
    }
    plan.wait_until = deadline;
    plan.next_deadline = deadline + plan.period;
    return plan;
}

double WaitForFrameDeadline(double deadline, float fps) {
    const LimiterPlan plan = PlanFrameLimit(deadline, SecondsNow(), fps);
    for (double now = SecondsNow(); plan.wait_until > now; now = SecondsNow()) {
        const double left = plan.wait_until - now;
        // Sleeps can overrun, so the last stretch only yields: with 10 ms left it sleeps 8.5.
        if (left > 0.002) {
            const auto us = static_cast<int64_t>((left - 0.0015) * 1e6);
            if (us >= 1) std::this_thread::sleep_for(std::chrono::microseconds(us));
        } else {
            std::this_thread::yield();
        }
    }
    return plan.next_deadline;
}

double HeadlessSleepSeconds(double work, float tickRate) {
    const double period = 1.0 / std::max(1.0, static_cast<double>(tickRate));
    return work < period ? period - work : 0.0;
}

void SleepSeconds(double seconds) {
    // Written this way round to turn away NaN too.
    if (!(seconds > 0.0)) return;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        std::this_thread::sleep_for(std::max(left, std::chrono::milliseconds(1)));
    }
}

} // namespace kx
