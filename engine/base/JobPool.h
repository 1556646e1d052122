#pragma once
// The engine's pool of worker threads for data-parallel loops. The caller takes part in its
// own loop and returns only when every index is done, so a loop body may use the caller's
// stack. The environment variable KX_JOBS set to "0" runs every loop on the calling thread.
//
// A loop costs what it runs: the caller starts on its own, and only when its first chunks show
// that the rest is worth sharing does it let workers in and wake sleeping ones (each woken
// worker wakes more, up to one fewer than the loop's chunks), so a short loop never leaves the
// caller. Workers that have just finished a loop stay awake a little while and join the next
// one worth sharing without being woken. Idle workers sleep on an address of their own kind
// (no lock is shared between them and the caller).
//
// The chunks are dealt in blocks, one per taking part: the caller starts on the first block and
// worker i on block i + 1, and whoever finishes its own block takes chunks from the far end of the
// block with the most left, except the last chunk of a block its owner has begun: that one waits
// for its owner, unless the owner is held up for longer than one of the caller's chunks takes. A
// loop run again over the same data so finds its chunks where they were the last time, and
// little of the data has to move from one core's cache to another's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
        // The same for every body of one type: tells a loop run again from a new one.
        using Caller = void (*)(void*, uint64_t, uint64_t);
        Caller Kind() const { return call_; }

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
    // Runs `there` on a thread of its own, whose loops take the pool as any caller's do, while
    // this thread runs `here` (work that must stay on it, or that doesn't use the pool), and
    // returns once both have ended. An exception from either is thrown here after both ended,
    // `there`'s first.
    static void RunBeside(const std::function<void()>& there, const std::function<void()>& here);

    // Workers for a machine with `hardwareThreads` threads (0 when unknown).
    static uint32_t WorkerCountFor(unsigned hardwareThreads);
    // Whether a KX_JOBS value (null when unset) keeps every loop on the calling thread.
    static bool JobsValueDisablesWorkers(const char* value);

private:
    // The gate of the running loop: whether workers may still join, how many may be inside at
    // once (one fewer than the loop's chunks, at most the worker count) and how many are inside.
    static constexpr uint32_t kGateOpen = 1u << 31;
    static constexpr uint32_t kGateLimitShift = 16;
    static constexpr uint32_t kGateInsideMask = 0xFFFFu;

    void RunRange(uint64_t count, uint64_t grain, RangeFn body);
    // The chunks of a block not yet taken: the first in the low half, one past the last in the
    // high half. Its owner takes from the front, the others from the back.
    struct alignas(64) Block {
        std::atomic<uint64_t> chunks{0};
    };

    void DealBlocks(uint64_t chunks, uint32_t blocks);
    void CallerGrabsChunks(uint64_t chunks, uint32_t helpers, bool shareAtOnce);
    void OpenGate(uint32_t helpers);
    void CloseAndWaitForHelpers();
    void WakeHelpers(uint32_t count);
    void WorkerLoop(uint32_t home);
    void SleepUntilWoken(uint32_t left);
    uint32_t SpinForWork(uint32_t home);
    bool JoinLoop();
    void LeaveLoop();
    // Runs one chunk: the front one of block `home` or, when that is empty, the back one of the
    // block with the most left.
    bool GrabChunk(uint32_t home);
    // Runs the next chunk in index order from block `cursor` on: the caller while it is alone.
    bool GrabInOrder(uint32_t& cursor);
    bool TakeChunk(uint32_t block, bool front, uint64_t& taken);
    bool ChunksLeft() const;
    void TakeHeldUpChunks(std::chrono::steady_clock::duration chunkTime);
    // The first chunk of a block, as dealt.
    uint64_t BlockStart(uint32_t block) const;
    void RunChunk(uint64_t begin, uint64_t end);

    // The fields are laid out by who writes them and who reads them while a loop runs: the
    // workers that wait for a loop spin on the loop's serial alone, and every word the caller
    // writes at a loop's start or end sits on lines they don't poll, so a new loop costs the
    // spinners one line each rather than one for every field the caller sets.

    // The running loop, written by its caller while no worker is inside the gate and read only
    // by workers that passed it.
    bool use_workers_ = true;
    std::vector<std::thread> workers_;
    std::atomic<bool> in_use_{false};  // a loop is running on the workers
    const RangeFn* job_ = nullptr;
    uint64_t count_ = 0;
    uint64_t chunk_ = 1;
    uint64_t chunk_count_ = 0;
    uint32_t block_count_ = 0;
    std::unique_ptr<Block[]> blocks_;  // one for the caller and one for each worker
    std::exception_ptr failure_;       // first exception of the running loop
    std::atomic<bool> failed_{false};  // failure_ is taken
    // The last loop found worth sharing (its body's kind and count): the same loop run again is
    // shared from its start, without the caller's first chunks to show it.
    RangeFn::Caller shared_kind_ = nullptr;
    uint64_t shared_count_ = 0;

    // What waiting workers poll: written once a loop (and once at the end).
    alignas(64) std::atomic<uint32_t> loop_serial_{0};  // counts the loops run on the workers
    std::atomic<bool> stop_{false};

    alignas(64) std::atomic<uint32_t> gate_{0};
    std::atomic<bool> caller_waiting_{false};    // the caller sleeps until the gate empties

    alignas(64) std::atomic<uint32_t> wake_signal_{0};  // sleeping workers wait for it to change
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint32_t> wakes_wanted_{0};      // workers the running loop still asks for
};

} // namespace kx
