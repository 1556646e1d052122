#pragma once
// Background tasks on threads kept from one task to the next. A task handed over while a kept
// thread waits runs on it; otherwise a new thread is made, up to the limit, and beyond it the task
// waits for the first thread to come free. Unlike a thread started for each task, a kept thread
// is already running where the system placed it, with the memory its last task let go at hand: a
// task that writes a large file takes its file's pages from what the last one freed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx {

class TaskThreads {
public:
    // At most `limit` tasks (at least one) run at once, each on a thread of its own.
    explicit TaskThreads(std::size_t limit);
    // Runs the tasks still waiting, waits for all of them, then ends the threads.
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs `task` on a kept thread; its result, or the exception it threw, comes through the
    // future. The thread counts as free again before the future is ready, so a task started once
    // the last one's result is in runs on that thread.
    template <typename F> std::future<std::invoke_result_t<std::decay_t<F>&>> Start(F&& task) {
        using Result = std::invoke_result_t<std::decay_t<F>&>;
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        Hand([promise, work = std::decay_t<F>(std::forward<F>(task))]() mutable -> Delivery {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    return [promise] { promise->set_value(); };
                } else {
                    auto result = std::make_shared<Result>(work());
                    return [promise, result] { promise->set_value(std::move(*result)); };
                }
            } catch (...) {
                return [promise, error = std::current_exception()] { promise->set_exception(error); };
            }
        });
        return future;
    }

    // The threads made so far (they are kept until the end).
    std::size_t ThreadCount() const;

private:
    // What a task's work gives back: the hand-over of its result to its future.
    using Delivery = std::function<void()>;
    using Task = std::function<Delivery()>;

    void Hand(Task task);
    void Serve();

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::condition_variable waiting_;
    std::deque<Task> tasks_;
    std::vector<std::thread> threads_;
    std::size_t running_ = 0;  // threads inside a task's work
    bool stopping_ = false;
};

} // namespace kx
