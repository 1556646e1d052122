/*
 * Splits an index range into chunks that the calling thread and sleeping workers take from one
 * shared counter. RunRange publishes a loop under the mutex and raises the generation, which wakes
 * the workers; it then takes chunks itself and waits until every index is done and no worker is
 * busy. Small, nested or concurrent loops run directly on the caller.
 */
#include "core/JobPool.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kx {

// Aims at about four chunks per thread, caller included: 1000 indices, grain 10 and 7 workers give
// 1000 / 32 + 1 = 32.
uint64_t JobPool::ChunkSize(uint64_t count, uint64_t grain, uint64_t workers) {
    grain = std::max<uint64_t>(grain, 1);
    return std::max(grain, count / (4 * workers + 4) + 1);
}

uint32_t JobPool::WorkerCountFor(unsigned hardwareThreads) {
    return hardwareThreads > 2 ? hardwareThreads - 1 : 1;
}

bool JobPool::JobsValueDisablesWorkers(const char* value) {
    return value && std::strcmp(value, "0") == 0;
}

JobPool& JobPool::Instance() {
    static JobPool pool(WorkerCountFor(std::thread::hardware_concurrency()),
                        !JobsValueDisablesWorkers(std::getenv("KX_JOBS")));
    return pool;
}

JobPool::JobPool(uint32_t workerCount, bool useWorkers) : use_workers_(useWorkers) {
    workers_.reserve(workerCount);
    // Threads start in the body, when the mutex and conditions they use are already constructed.
    for (uint32_t i = 0; i < workerCount; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

JobPool::~JobPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void JobPool::RunRange(uint64_t count, uint64_t grain, RangeFn body) {
    if (count == 0) return;
    grain = std::max<uint64_t>(grain, 1);
    if (!use_workers_ || workers_.empty() || grain >= count) {
        body(0, count);
        return;
    }
    // Only one loop runs on the workers at a time; a nested or concurrent call runs inline
    // instead of waiting for a loop that may be waiting for it.
    if (in_use_.exchange(true, std::memory_order_acquire)) {
        body(0, count);
        return;
    }

    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that woke late for the previous loop may still be reading the counters, so they
        // must not change until it leaves.
        work_done_.wait(lock, [this] { return busy_ == 0; });
        job_ = &body;
        count_ = count;
        chunk_ = ChunkSize(count, grain, workers_.size());
        next_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        failure_ = nullptr;
        ++generation_;
    }
    work_ready_.notify_all();

    GrabChunks();

    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The index count alone is not enough: a worker may still be inside GrabChunks after the
        // last index is done.
        work_done_.wait(lock, [this] {
            return done_.load(std::memory_order_acquire) == count_ && busy_ == 0;
        });
        job_ = nullptr;
        failure = std::exchange(failure_, nullptr);
    }
    // Released before rethrowing; otherwise a throwing body would leave later loops running inline
    // for good.
    in_use_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
}

void JobPool::RunChunk(uint64_t begin, uint64_t end) {
    try {
        (*job_)(begin, end);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void JobPool::GrabChunks() {
    // Read without the lock: these change only while no worker is busy.
    const uint64_t count = count_;
    const uint64_t chunk = chunk_;
    for (;;) {
        // With count 100 and chunk 32 the grabs start at 0, 32, 64 and 96, the last covering 4
        // indices; 128 ends the loop.
        const uint64_t begin = next_.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= count) return;
        const uint64_t end = std::min(count, begin + chunk);
        RunChunk(begin, end);
        // Whoever finishes the last index notifies, under the mutex so the caller can't miss it
        // between its check and its sleep.
        if (done_.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == count) {
            std::lock_guard<std::mutex> lock(mutex_);
            work_done_.notify_all();
        }
    }
}

void JobPool::WorkerLoop() {
    platform::PrepareThreadForCrashes();  // a stack overflow here still reaches the crash line
    uint64_t served = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stop_ || generation_ != served; });
        if (stop_) return;
        served = generation_;
        ++busy_;
        lock.unlock();
        GrabChunks();
        lock.lock();
        --busy_;
        work_done_.notify_all();
    }
}

} // namespace kx
