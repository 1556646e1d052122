#include "base/TaskThreads.h"

#include <algorithm>

namespace kx {

TaskThreads::TaskThreads(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

TaskThreads::~TaskThreads() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    waiting_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::size_t TaskThreads::ThreadCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_.size();
}

// A free thread takes the task; when every free one already has a task to take, a new thread
// is made while the limit allows, and past it the task waits its turn.
void TaskThreads::Hand(Task task) {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= threads_.size() - running_) {
        waiting_.notify_one();
    } else if (threads_.size() < limit_) {
        threads_.emplace_back([this] { Serve(); });
    }
}

void TaskThreads::Serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        waiting_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, with nothing left to run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        hold.unlock();
        const Delivery deliver = task();
        hold.lock();
        --running_;
        hold.unlock();
        deliver();
        hold.lock();
    }
}

} // namespace kx
