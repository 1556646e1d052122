#pragma once
// The time-out of a run before its first frame. The frame loop's own check can't end a start
// that never gets to a frame (a level whose load or start scripts don't end), so a thread of its
// own watches the start. A start slower than the time-out still comes to its frames and ends as
// the frame loop's check says; a level's load and start that run on past the time-out and a
// grace, and have run for the grace at least, are taken as hung: the watch logs the step they
// are in and ends the process at once with kRunFailedExitCode. The engine's own start (the
// window, the renderer) is never cut short. The first frame ends the watch.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kx {

class StartWatch {
public:
    // How long past the time-out a level's load may go on, and how long it must have run.
    static constexpr double kGraceSeconds = 3.0;

    StartWatch() = default;
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

    // Watches for a time-out of `seconds` (from now) when above 0.
    void Arm(double seconds);
    // What the engine's own start does now ("opening the window and the renderer"): not timed.
    void Note(const std::string& step);
    // What the level's load and start do now ("reading the level"): timed from the first such step.
    void NoteLevelStep(const std::string& step);
    // The first frame is done (or the run makes frames of its own): the watch ends.
    void Disarm();

private:
    using Clock = std::chrono::steady_clock;
    void Watch(double seconds);
    bool Hung(Clock::time_point deadline) const;
    [[noreturn]] void TimeOut(double seconds);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::string step_ = "starting";
    bool level_step_ = false;
    Clock::time_point level_since_{};
    bool done_ = false;
};

} // namespace kx
