#pragma once
// Letting go of background work at shutdown.
#include <chrono>
#include <future>
#include <utility>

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
    new Future(std::move(future));  // deliberately never freed
    future = Future();
    return false;
}

} // namespace kx
