#pragma once
// Letting go of background work at shutdown.
#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

namespace kx {

// Gives a background task a short grace time; one still running after it is left to the end of
// the process (its result is never read and its future never destroyed, since that destructor
// would wait for the task), so neither a slow download nor a stuck load holds the engine open.
// The future is empty afterwards either way. True when the task had finished.
template <typename Future>
bool LetGoIfPending(Future& future, std::chrono::milliseconds grace) {
    if (!future.valid()) return true;
    if (future.wait_for(grace) == std::future_status::ready) {
        future = Future();
        return true;
    }
    // Kept in a list that is never destroyed: reachable to the end of the process, so it isn't
    // a leak, and no destructor ever waits for the task.
    static std::mutex lock;
    static auto* abandoned = new std::vector<Future>();
    std::lock_guard<std::mutex> hold(lock);
    abandoned->push_back(std::move(future));
    future = Future();
    return false;
}

} // namespace kx
