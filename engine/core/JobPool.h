#pragma once
// The engine's pool of worker threads for data-parallel loops. The caller takes part in its
// own loop and returns only when every index is done, so a loop body may use the caller's
// stack. The environment variable KX_JOBS set to "0" runs every loop on the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx {

class JobPool {
public:
    // A non-owning reference to a loop body called with (begin, end), end exclusive.
    class RangeFn {
    public:
        template <typename F, typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, RangeFn>>>
        RangeFn(F& body)
            : object_(const_cast<void*>(static_cast<const void*>(&body))), call_(&Call<F>) {}
        void operator()(uint64_t begin, uint64_t end) const { call_(object_, begin, end); }

    private:
        template <typename F>
        static void Call(void* object, uint64_t begin, uint64_t end) {
            (*static_cast<F*>(object))(begin, end);
        }
        void* object_;
        void (*call_)(void*, uint64_t, uint64_t);
    };

    // The process-wide pool: one worker fewer than the hardware threads (at least one).
    static JobPool& Instance();

    // Calls body over [0, count) in ranges of at least `grain` indices (except the last) on the
    // workers and the calling thread and returns when all have finished. An exception thrown by
    // the body is caught wherever it runs; the loop still completes and the first exception is
    // rethrown here, on the caller. A call made while the pool is already running a loop (from
    // inside a body, or from a second thread) runs on its own thread.
    template <typename F>
    static void ParallelFor(uint64_t count, uint64_t grain, F&& body) {
        Instance().Run(count, grain, body);
    }

    // A pool of its own (the process-wide one is made by Instance).
    JobPool(uint32_t workerCount, bool useWorkers);
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // ParallelFor on this pool.
    template <typename F>
    void Run(uint64_t count, uint64_t grain, F&& body) {
        std::remove_reference_t<F>& ref = body;
        RunRange(count, grain, RangeFn(ref));
    }

    uint32_t WorkerCount() const { return static_cast<uint32_t>(workers_.size()); }
    bool UsesWorkers() const { return use_workers_; }

    // Indices taken per grab for a loop of `count` with `workers` workers.
    static uint64_t ChunkSize(uint64_t count, uint64_t grain, uint64_t workers);
    // Workers for a machine with `hardwareThreads` threads (0 when unknown).
    static uint32_t WorkerCountFor(unsigned hardwareThreads);
    // Whether a KX_JOBS value (null when unset) keeps every loop on the calling thread.
    static bool JobsValueDisablesWorkers(const char* value);

private:
    void RunRange(uint64_t count, uint64_t grain, RangeFn body);
    void WorkerLoop();
    void GrabChunks();
    void RunChunk(uint64_t begin, uint64_t end);

    bool use_workers_ = true;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    bool stop_ = false;
    uint64_t generation_ = 0;
    const RangeFn* job_ = nullptr;
    uint64_t count_ = 0;
    uint64_t chunk_ = 1;
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> done_{0};
    int32_t busy_ = 0;
    std::atomic<bool> in_use_{false};      // a loop is running on the workers
    std::exception_ptr failure_;           // first exception of the current loop (under mutex_)
};

} // namespace kx
