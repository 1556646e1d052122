/*
 * Runs a second thread that polls the progress notes left by the starting thread and ends the
 * process when a level's start hangs. The notes and the done flag are shared under one mutex. Arm
 * starts the thread, and Disarm, which the destructor also calls, stops and joins it.
 */
#include "app/StartWatch.h"

#include <cstdlib>

#include "base/Log.h"
#include "app/RunState.h"

namespace kx {

namespace {
constexpr std::chrono::milliseconds kLookEvery{100};
} // namespace

StartWatch::~StartWatch() { Disarm(); }

void StartWatch::Arm(double seconds) {
    // A second call while a watch is running is ignored; after Disarm has joined the thread, a new
    // watch can start.
    if (seconds <= 0.0 || thread_.joinable()) return;
    done_ = false;
    thread_ = std::thread([this, seconds] { Watch(seconds); });
}

void StartWatch::Note(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    level_step_ = false;
}

void StartWatch::NoteLevelStep(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    // Consecutive level steps count as one stretch, so a new step doesn't restart the grace; a
    // Note in between does.
    if (!level_step_) level_since_ = Clock::now();
    level_step_ = true;
}

void StartWatch::Disarm() {
    {
        // The lock is released before the join, because the watch needs the mutex to see the flag
        // and leave its loop.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// With the mutex held.
bool StartWatch::Hung(Clock::time_point deadline) const {
    const Clock::time_point now = Clock::now();
    const auto grace = std::chrono::duration<double>(kGraceSeconds);
    // With a time-out of 10 s the deadline is 13 s after arming: a level stretch begun at 2 s
    // counts as hung at 13 s, one begun at 12 s only at 15 s.
    return level_step_ && now >= deadline && now - level_since_ >= grace;
}

void StartWatch::Watch(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds + kGraceSeconds));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        if (Hung(deadline)) {
            // TimeOut locks this same non-recursive mutex, so holding it here would deadlock.
            lock.unlock();
            TimeOut(seconds);
        }
        wake_.wait_for(lock, kLookEvery);
    }
}

// The main thread is somewhere in the level's start and may never come back: the process ends
// here, after the lines the frame loop's time-out would write.
void StartWatch::TimeOut(double seconds) {
    std::string step;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step = step_;
    }
    Log(LogLevel::Warn, "Timed out after %.0f s before the first frame, while %s", seconds, step.c_str());
    Log(LogLevel::Error, "The run did not finish as asked: it timed out before its first frame");
    std::_Exit(kRunFailedExitCode);
}

} // namespace kx
