#include "base/JobPool.h"

#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kx {
namespace {

using Clock = std::chrono::steady_clock;

// Remaining work (as the caller's chunks so far predict it) below which waking a sleeping
// worker costs more than it saves: a wake-up takes tens of microseconds to arrive.
constexpr Clock::duration kWorthWaking = std::chrono::microseconds(30);
// How long a worker stays awake after the end of its last loop, joining new loops without being
// woken. The wait counts from the loop's end, not from the worker's last chunk: a loop held up by
// one slow chunk would otherwise send the others to sleep and make the next loop wake them all
// (tens of microseconds each on a virtual machine). A loop that runs on longer than kWorkerWatch
// after the worker left it sends it to sleep. Both are short: every worker spins them out after
// every loop it joins, so a frame of a few loops costs each core only a few tens of microseconds,
// and a frame with no loop worth sharing (a still level, an idle server) none at all.
constexpr Clock::duration kWorkerSpin = std::chrono::microseconds(10);
constexpr Clock::duration kWorkerWatch = std::chrono::microseconds(40);
// A loop run again stops being shared only when the caller's first chunk shows it costs less
// than this. The mark sits well below kWorthWaking because that first chunk is the one the
// caller's cache kept from the last run, while the rest of the loop's data is in the helpers'
// caches: the chunk reads the loop as several times cheaper than the caller would find it alone.
// With one mark, a loop near it went back and forth between shared and alone, and every run alone
// sent the workers to sleep and had the next one wake them.
constexpr Clock::duration kNoLongerWorthSharing = kWorthWaking / 4;
// How long the caller spins for its helpers' last chunks before it sleeps.
constexpr Clock::duration kCallerSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Spins until `done` holds or `limit` has passed since `busy` last held (for at most `busyLimit`
// from the start); true when `done` held.
template <typename Done, typename Busy>
bool SpinUntil(Done done, Clock::duration limit, Busy busy, Clock::duration busyLimit) {
    const Clock::time_point start = Clock::now();
    Clock::time_point until = start + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            CpuRelax();
        }
        const Clock::time_point now = Clock::now();
        if (now - start < busyLimit && busy()) until = now + limit;
        if (now >= until) return done();
    }
}

template <typename Done>
bool SpinUntil(Done done, Clock::duration limit) {
    return SpinUntil(done, limit, [] { return false; }, Clock::duration::zero());
}

} // namespace

uint64_t JobPool::ChunkSize(uint64_t count, uint64_t grain, uint64_t workers) {
    grain = std::max<uint64_t>(grain, 1);
    return std::max(grain, count / (4 * workers + 4) + 1);
}

uint32_t JobPool::WorkerCountFor(unsigned hardwareThreads) {
    return hardwareThreads > 2 ? hardwareThreads - 1 : 1;
}

void JobPool::RunBeside(const std::function<void()>& there, const std::function<void()>& here) {
    std::exception_ptr thereFailed, hereFailed;
    std::thread side([&] {
        try {
            there();
        } catch (...) {
            thereFailed = std::current_exception();
        }
    });
    try {
        here();
    } catch (...) {
        hereFailed = std::current_exception();
    }
    side.join();
    if (thereFailed) std::rethrow_exception(thereFailed);
    if (hereFailed) std::rethrow_exception(hereFailed);
}

bool JobPool::JobsValueDisablesWorkers(const char* value) {
    return value && std::strcmp(value, "0") == 0;
}

JobPool& JobPool::Instance() {
    static JobPool pool(WorkerCountFor(std::thread::hardware_concurrency()),
                        !JobsValueDisablesWorkers(std::getenv("KX_JOBS")));
    return pool;
}

JobPool::JobPool(uint32_t workerCount, bool useWorkers)
    : use_workers_(useWorkers), blocks_(std::make_unique<Block[]>(size_t(workerCount) + 1)) {
    workers_.reserve(workerCount);
    for (uint32_t i = 0; i < workerCount; ++i) workers_.emplace_back([this, i] { WorkerLoop(i + 1); });
}

JobPool::~JobPool() {
    stop_.store(true);
    wake_signal_.fetch_add(1);
    wake_signal_.notify_all();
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

    // No worker is inside the gate here (the previous loop waited for all to leave), so the
    // loop's fields are the caller's to write.
    const uint64_t chunk = ChunkSize(count, grain, workers_.size());
    const uint64_t chunks = (count + chunk - 1) / chunk;
    const auto helpers = static_cast<uint32_t>(
        std::min<uint64_t>({chunks - 1, workers_.size(), (kGateOpen >> kGateLimitShift) - 1}));
    job_ = &body;
    count_ = count;
    chunk_ = chunk;
    chunk_count_ = chunks;
    failure_ = nullptr;
    failed_.store(false, std::memory_order_relaxed);
    DealBlocks(chunks, helpers + 1);
    loop_serial_.fetch_add(1, std::memory_order_relaxed);  // published by the gate's opening
    if (wakes_wanted_.load(std::memory_order_relaxed) != 0) wakes_wanted_.store(0, std::memory_order_relaxed);
    // Shut until the caller finds the loop worth sharing. The count inside is kept: a worker that
    // found the last loop's gate open may still be on its way in, and backs out when it sees it shut.
    gate_.fetch_and(kGateInsideMask, std::memory_order_relaxed);

    const bool again = body.Kind() == shared_kind_ && count == shared_count_;
    CallerGrabsChunks(chunks, helpers, again);
    CloseAndWaitForHelpers();

    job_ = nullptr;
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    in_use_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
}

// Block b holds chunks [b * chunks / blocks, (b + 1) * chunks / blocks): every block at least one.
void JobPool::DealBlocks(uint64_t chunks, uint32_t blocks) {
    block_count_ = blocks;
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint64_t first = b * chunks / blocks, end = (b + 1) * chunks / blocks;
        blocks_[b].chunks.store(first | end << 32, std::memory_order_relaxed);
    }
}

void JobPool::CallerGrabsChunks(uint64_t chunks, uint32_t helpers, bool shareAtOnce) {
    bool shared = shareAtOnce;
    if (shared) OpenGate(helpers);
    const Clock::time_point start = Clock::now();
    uint64_t mine = 0;
    uint32_t cursor = 0;
    while (shared ? GrabChunk(0) : GrabInOrder(cursor)) {
        ++mine;
        if (shareAtOnce) {
            // Shared at once because it was worth it the last time: forgotten when the caller's
            // first chunk shows the whole loop is clearly short now.
            if (mine == 1 && (Clock::now() - start) * chunks < kNoLongerWorthSharing) shared_kind_ = nullptr;
            continue;
        }
        // Look at the clock after the 1st, 2nd, 4th, 8th... chunk: the caller's own chunks so
        // far predict what the rest would cost it alone. Below the mark the loop stays the
        // caller's: no worker joins it, not even one still awake.
        if (shared || (mine & (mine - 1)) != 0) continue;
        const uint64_t left = chunks > mine ? chunks - mine : 0;
        if (left == 0 || (Clock::now() - start) * left / mine < kWorthWaking) continue;
        shared = true;
        shared_kind_ = job_->Kind();
        shared_count_ = count_;
        OpenGate(helpers);
    }
    if (shared && mine != 0) TakeHeldUpChunks((Clock::now() - start) / mine);
}

void JobPool::OpenGate(uint32_t helpers) {
    gate_.fetch_or(kGateOpen | (helpers << kGateLimitShift));  // workers awake join from here on
    const uint32_t awake = WorkerCount() - std::min(WorkerCount(), sleepers_.load());
    if (awake >= helpers) return;
    wakes_wanted_.store(helpers - awake);
    WakeHelpers(2);
}

void JobPool::CloseAndWaitForHelpers() {
    if (wakes_wanted_.load(std::memory_order_relaxed) != 0) wakes_wanted_.store(0, std::memory_order_relaxed);
    uint32_t gate = gate_.fetch_and(~kGateOpen, std::memory_order_acq_rel) & ~kGateOpen;
    auto empty = [&] {
        gate = gate_.load(std::memory_order_acquire);
        return (gate & kGateInsideMask) == 0;
    };
    if (SpinUntil(empty, kCallerSpin)) return;
    while ((gate & kGateInsideMask) != 0) {
        caller_waiting_.store(true);
        gate = gate_.load();
        if ((gate & kGateInsideMask) != 0) gate_.wait(gate);
        caller_waiting_.store(false, std::memory_order_relaxed);
        gate = gate_.load(std::memory_order_acquire);
    }
}

// Wakes up to `count` sleeping workers while the running loop still asks for them.
void JobPool::WakeHelpers(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (sleepers_.load() == 0) return;
        uint32_t wanted = wakes_wanted_.load();
        do {
            if (wanted == 0) return;
        } while (!wakes_wanted_.compare_exchange_weak(wanted, wanted - 1));
        wake_signal_.fetch_add(1);
        wake_signal_.notify_one();
    }
}

// A look first, so that workers waiting for a loop to open only read the gate; then one
// increment, not a compare-and-swap that every other worker coming in at the same moment would
// make fail and go round again. One that finds it has come too late (the gate shut or full in
// the meantime) backs out.
bool JobPool::JoinLoop() {
    const uint32_t gate = gate_.load(std::memory_order_relaxed);
    if (!(gate & kGateOpen) || (gate & kGateInsideMask) >= ((gate & ~kGateOpen) >> kGateLimitShift)) return false;
    const uint32_t before = gate_.fetch_add(1, std::memory_order_acquire);
    if ((before & kGateOpen) && (before & kGateInsideMask) < ((before & ~kGateOpen) >> kGateLimitShift)) return true;
    LeaveLoop();
    return false;
}

void JobPool::LeaveLoop() {
    const uint32_t before = gate_.fetch_sub(1);
    // The last worker out of a closed gate wakes the caller if it went to sleep.
    if (!(before & kGateOpen) && (before & kGateInsideMask) == 1 && caller_waiting_.load()) gate_.notify_one();
}

bool JobPool::GrabChunk(uint32_t home) {
    uint64_t taken = 0;
    if (home < block_count_ && TakeChunk(home, true, taken)) {
        RunChunk(taken * chunk_, std::min(count_, (taken + 1) * chunk_));
        return true;
    }
    // Help where the most is left: that is mostly the block of someone who hasn't come (its data
    // has to move anyway). An owner that has begun its block keeps its last chunk: that chunk is
    // in the owner's cache, a helper would run it no sooner than the owner gets to it, and taking
    // it would only move its data to the helper's cache and back again the next time the loop
    // runs. (The caller takes such a chunk when its owner is held up: TakeHeldUpChunks.)
    for (;;) {
        uint32_t richest = block_count_;
        uint64_t most = 0;
        for (uint32_t k = 1; k <= block_count_; ++k) {
            const uint32_t b = (home + k) % block_count_;
            const uint64_t range = blocks_[b].chunks.load(std::memory_order_relaxed);
            const uint64_t first = range & 0xFFFFFFFFu, end = range >> 32;
            const uint64_t kept = first != BlockStart(b) ? 1 : 0;
            if (end > first + kept && end - first > most) {
                most = end - first;
                richest = b;
            }
        }
        if (richest == block_count_) return false;
        if (TakeChunk(richest, false, taken)) {
            RunChunk(taken * chunk_, std::min(count_, (taken + 1) * chunk_));
            return true;
        }
    }
}

// The chunks owners keep for themselves, once no other chunk is left: each is waited for about as
// long as one of the caller's own chunks took, then run here, since an owner that hasn't come back
// for it in that time is held up (its core taken by other work, or by a virtual machine's host).
void JobPool::TakeHeldUpChunks(Clock::duration chunkTime) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (!ChunksLeft()) return;
            CpuRelax();
        }
        if (Clock::now() - start < chunkTime) continue;
        for (uint32_t b = 0; b < block_count_; ++b) {
            uint64_t taken = 0;
            if (TakeChunk(b, false, taken)) RunChunk(taken * chunk_, std::min(count_, (taken + 1) * chunk_));
        }
    }
}

uint64_t JobPool::BlockStart(uint32_t block) const { return block * chunk_count_ / block_count_; }

bool JobPool::GrabInOrder(uint32_t& cursor) {
    uint64_t taken = 0;
    for (; cursor < block_count_; ++cursor) {
        if (TakeChunk(cursor, true, taken)) {
            RunChunk(taken * chunk_, std::min(count_, (taken + 1) * chunk_));
            return true;
        }
    }
    return false;
}

bool JobPool::TakeChunk(uint32_t block, bool front, uint64_t& taken) {
    std::atomic<uint64_t>& left = blocks_[block].chunks;
    uint64_t range = left.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t first = range & 0xFFFFFFFFu, end = range >> 32;
        if (first >= end) return false;
        taken = front ? first : end - 1;
        if (left.compare_exchange_weak(range, front ? range + 1 : range - (uint64_t(1) << 32),
                                       std::memory_order_relaxed))
            return true;
    }
}

bool JobPool::ChunksLeft() const {
    for (uint32_t b = 0; b < block_count_; ++b) {
        const uint64_t range = blocks_[b].chunks.load(std::memory_order_relaxed);
        if ((range & 0xFFFFFFFFu) < (range >> 32)) return true;
    }
    return false;
}

void JobPool::RunChunk(uint64_t begin, uint64_t end) {
    try {
        (*job_)(begin, end);
    } catch (...) {
        if (!failed_.exchange(true)) failure_ = std::current_exception();
    }
}

void JobPool::WorkerLoop(uint32_t home) {
    platform::PrepareThreadForCrashes();  // a stack overflow here still reaches the crash line
    // The loop this worker last left, having found nothing more to take (none yet).
    uint32_t left = loop_serial_.load(std::memory_order_relaxed) - 1;
    while (!stop_.load(std::memory_order_relaxed)) {
        SleepUntilWoken(left);
        left = SpinForWork(home);
    }
}

void JobPool::SleepUntilWoken(uint32_t left) {
    const uint32_t signal = wake_signal_.load();
    sleepers_.fetch_add(1);
    // Look once more before sleeping. A loop that asked for helpers before this worker was
    // counted as sleeping finds no one to wake. And a loop whose caller counted this worker as
    // awake (it was still starting, or on its way here from its spin) asks for no wake at all:
    // an open gate with room, of a loop this worker hasn't already found empty, is joined.
    const uint32_t gate = gate_.load();
    const bool open = (gate & kGateOpen) != 0;
    const bool room = (gate & kGateInsideMask) < ((gate & ~kGateOpen) >> kGateLimitShift);
    const bool wanted = open && (wakes_wanted_.load() > 0 || (room && loop_serial_.load() != left));
    if (!wanted && !stop_.load()) wake_signal_.wait(signal);
    sleepers_.fetch_sub(1);
}

// Joins every loop that opens until none has for a while; the serial of the last loop it left.
uint32_t JobPool::SpinForWork(uint32_t home) {
    bool joined = false;
    // A worker leaves a loop only when no chunk is left to take, so it never joins that loop
    // again: it watches the loop's serial alone for the next one (reading, not writing, and not
    // the gate's line). Workers that kept looking at the gate of a loop they had left would hold
    // its line between them, and the caller opening the next loop and every worker coming in
    // would each wait for it in turn: over ten microseconds before the last worker was in.
    uint32_t left = loop_serial_.load(std::memory_order_relaxed) - 1;
    auto ready = [&] {
        if (stop_.load(std::memory_order_relaxed)) return true;
        if (loop_serial_.load(std::memory_order_relaxed) == left) return false;
        joined = JoinLoop();
        return joined;
    };
    auto leftRunning = [&] {
        return in_use_.load(std::memory_order_relaxed) && loop_serial_.load(std::memory_order_relaxed) == left;
    };
    while (SpinUntil(ready, kWorkerSpin, leftRunning, kWorkerWatch) && joined) {
        left = loop_serial_.load(std::memory_order_relaxed);
        if (sleepers_.load(std::memory_order_relaxed) != 0 && ChunksLeft()) WakeHelpers(2);
        const uint32_t own = home < block_count_ ? home : home % block_count_;
        while (GrabChunk(own)) {
        }
        LeaveLoop();
        joined = false;
    }
    return left;
}

} // namespace kx
