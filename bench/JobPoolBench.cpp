// Overhead of a parallel loop on the process-wide pool, against the same loop on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "SameWork.h"
#include "base/JobPool.h"

namespace {

void Touch(std::vector<float>& data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) data[i] = data[i] * 0.5f + 1.0f;
}

// An empty body: what one ParallelFor costs by itself (hand-out, wake-up, wait).
void BM_ParallelForEmpty(benchmark::State& state) {
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        kx::JobPool::ParallelFor(count, 1, [](uint64_t begin, uint64_t end) {
            benchmark::DoNotOptimize(begin + end);
        });
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ParallelForEmpty)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_ParallelForTouch(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    const uint64_t grain = static_cast<uint64_t>(state.range(1));
    for (auto _ : state) {
        kx::JobPool::ParallelFor(data.size(), grain,
                                 [&](uint64_t begin, uint64_t end) { Touch(data, begin, end); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelForTouch)->Args({4096, 512})->Args({1 << 16, 512})->Args({1 << 20, 512})
    ->Args({1 << 20, 1024});

// The same loop on pools of 2, 4, 8 and 15 threads (the caller and one fewer workers), to see how
// it scales where the machine has the cores free.
void BM_PoolThreadsTouch(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    kx::JobPool pool(static_cast<uint32_t>(state.range(1) - 1), true);
    for (auto _ : state) {
        pool.Run(data.size(), 512, [&](uint64_t begin, uint64_t end) { Touch(data, begin, end); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PoolThreadsTouch)->Args({1 << 20, 2})->Args({1 << 20, 4})->Args({1 << 20, 8})->Args({1 << 20, 15});

// The same pools on a body that works on each float a while (16 multiply-adds) and so is bound by
// the cores rather than by moving the data between their caches: set beside the touch above, it
// shows how much of the touch's shortfall is memory.
void Work(std::vector<float>& data, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        float x = data[i];
        for (int k = 0; k < 16; ++k) x = x * 0.999f + 0.5f;
        data[i] = x;
    }
}

void BM_PoolThreadsWork(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    kx::JobPool pool(static_cast<uint32_t>(state.range(1) - 1), true);
    for (auto _ : state) {
        pool.Run(data.size(), 512, [&](uint64_t begin, uint64_t end) { Work(data, begin, end); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PoolThreadsWork)->Args({1 << 18, 1})->Args({1 << 18, 15});

// The floors for the pool's touch: bare threads that do nothing but spin on a loop counter, with
// the caller working beside them and waiting on a count. Spinners that see no loop for about a
// millisecond sleep until the next one, so that they can stand beside the pool's workers.
//  - Slices: each thread touches a fixed slice of the floats (the same one every loop, so it stays
//    in that core's cache). While every core is free it tells how much of the pool's ratio is the
//    pool and how much the machine's memory. It has no answer for a core taken away (by other work
//    or by a virtual machine's host): every loop then waits for that thread's slice.
//  - Chunks: the chunks (of the pool's size for the same loop and threads) are dealt in one block
//    a thread, the same every loop so that they stay in that core's cache; each thread takes the
//    chunks of its own block, then of the others' until none are left, so a thread that lost its
//    core leaves its chunks to the others. The floor of a loop among other work.
class SpinningSlices {
public:
    enum class Share { Slices, Chunks };
    SpinningSlices(std::vector<float>& data, uint64_t threads, Share share = Share::Slices, uint64_t grain = 512)
        : data_(data), threads_(threads), share_(share),
          grain_(kx::JobPool::ChunkSize(data.size(), grain, threads - 1)),
          chunks_((data.size() + grain_ - 1) / grain_), blocks_(threads) {
        for (uint64_t b = 0; b < threads_; ++b) blocks_[b].end = (b + 1) * chunks_ / threads_;
        for (uint64_t t = 1; t < threads_; ++t) spinners_.emplace_back([this, t] { Spin(t); });
    }
    ~SpinningSlices() {
        stop_.store(true);
        serial_.fetch_add(1);
        serial_.notify_all();
        for (std::thread& t : spinners_) t.join();
    }
    // Sends the spinners to sleep now rather than after their millisecond.
    void Park() { parked_.store(true); }
    void Loop() {
        if (parked_.load(std::memory_order_relaxed)) parked_.store(false);
        finished_.store(0, std::memory_order_relaxed);
        for (uint64_t b = 0; b < threads_; ++b) blocks_[b].next.store(b * chunks_ / threads_, std::memory_order_relaxed);
        serial_.fetch_add(1);
        if (sleepers_.load() != 0) serial_.notify_all();
        Work(0);
        const uint64_t all = share_ == Share::Slices ? threads_ - 1 : chunks_;
        while (finished_.load(std::memory_order_acquire) != all) {
        }
    }

private:
    // One thread's part of a loop: its slice (counted when done by the spinners), or chunks taken
    // until none are left (each counted when done).
    void Work(uint64_t t) {
        if (share_ == Share::Slices) {
            const uint64_t count = data_.size();
            Touch(data_, count * t / threads_, count * (t + 1) / threads_);
            if (t != 0) finished_.fetch_add(1, std::memory_order_release);
            return;
        }
        for (uint64_t i = 0; i < threads_; ++i) {
            Block& block = blocks_[(t + i) % threads_];
            for (uint64_t c; (c = block.next.fetch_add(1, std::memory_order_relaxed)) < block.end;) {
                Touch(data_, c * grain_, std::min<uint64_t>(data_.size(), (c + 1) * grain_));
                finished_.fetch_add(1, std::memory_order_release);
            }
        }
    }
    void Spin(uint64_t t) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t now;
            auto idleSince = std::chrono::steady_clock::now();
            for (uint32_t spins = 1; (now = serial_.load(std::memory_order_acquire)) == seen; ++spins) {
#if defined(__x86_64__)
                __builtin_ia32_pause();
#endif
                if (!parked_.load(std::memory_order_relaxed) &&
                    (spins % 256 != 0 || std::chrono::steady_clock::now() - idleSince < std::chrono::milliseconds(1)))
                    continue;
                sleepers_.fetch_add(1);
                serial_.wait(seen);
                sleepers_.fetch_sub(1);
                idleSince = std::chrono::steady_clock::now();
            }
            if (stop_.load()) return;
            seen = now;
            Work(t);
        }
    }

    std::vector<float>& data_;
    const uint64_t threads_;
    const Share share_;
    const uint64_t grain_, chunks_;
    alignas(64) std::atomic<uint64_t> serial_{0};
    alignas(64) std::atomic<uint64_t> finished_{0};
    struct Block {
        alignas(64) std::atomic<uint64_t> next{0};
        uint64_t end = 0;
    };
    std::vector<Block> blocks_;
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> parked_{false};
    std::vector<std::thread> spinners_;
};

void BM_SpinningSlicesTouch(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    SpinningSlices floor(data, static_cast<uint64_t>(state.range(1)));
    for (auto _ : state) {
        floor.Loop();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpinningSlicesTouch)->Args({1 << 20, 15})->UseRealTime();

// The 15-thread pool's touch, the single thread's and their floor side by side: a burst of each
// (its first loops left out), round after round, each on floats of its own. A virtual machine's
// host changes what memory costs from one minute to the next (the single thread's 4 MB go through
// a level-3 cache it shares with other machines), so ratios of benchmarks run seconds apart mix
// two machines. The pool's workers sleep through the other bursts, and woken, the kernel puts some
// of them on a core another one already has: the loops only come back to speed as the scheduler
// spreads them again, over some hundreds of loops, so the pool's burst is the longest and most of
// it is left out. The counters are medians over the rounds: each side's median loop in
// microseconds, and the per-round ratios.
double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_TouchSideBySide(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<float> single(count, 1.0f), shared(count, 1.0f), sliced(count, 1.0f);
    kx::JobPool pool(14, true);
    SpinningSlices floor(sliced, 15);
    auto burst = [](int loops, int warm, auto&& loop) {
        std::vector<double> us;
        for (int i = 0; i < loops; ++i) {
            const auto start = std::chrono::steady_clock::now();
            loop();
            benchmark::ClobberMemory();
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            if (i >= warm) us.push_back(took.count());
        }
        return MedianOf(std::move(us));
    };
    std::vector<double> poolUs, singleUs, floorUs, singlePerPool, poolPerFloor;
    for (auto _ : state) {
        const double p = burst(1000, 600, [&] {
            pool.Run(count, 512, [&](uint64_t begin, uint64_t end) { Touch(shared, begin, end); });
        });
        const double s = burst(100, 20, [&] { Touch(single, 0, count); });
        const double f = burst(400, 200, [&] { floor.Loop(); });
        floor.Park();
        poolUs.push_back(p);
        singleUs.push_back(s);
        floorUs.push_back(f);
        singlePerPool.push_back(s / p);
        poolPerFloor.push_back(p / f);
    }
    size_t atLeast6 = 0;
    for (double r : singlePerPool) atLeast6 += r >= 6.0;
    state.counters["pool_us"] = MedianOf(poolUs);
    state.counters["single_us"] = MedianOf(singleUs);
    state.counters["floor_us"] = MedianOf(floorUs);
    state.counters["single_per_pool"] = MedianOf(singlePerPool);
    state.counters["pool_per_floor"] = MedianOf(poolPerFloor);
    state.counters["rounds_6x"] = double(atLeast6) / double(singlePerPool.size());
}
BENCHMARK(BM_TouchSideBySide)->Arg(1 << 20)->Iterations(40)->Unit(benchmark::kMillisecond);

// The pool among other threaded work. Round after round, a burst of 1M-float loops alternates
// with work the pool doesn't own: a second pool's burst of loops of its own (its 14 workers spin
// and sleep on the same cores) and a renderer's burst (eight threads that wake together, work
// about two milliseconds and sleep again, as a software rasterizer's do every frame). The loops'
// median after each such interruption is set against the same for the floor (the bare threads
// above taking chunks of the pool's grain, which sleep through the other work as well and hand a
// chunk to whichever thread is running, so a core the machine takes away slows them as it slows
// the pool). Each repetition is a few rounds, timed as the median loop of its bursts:
//
//   bench/ratios.py build/bench/bench_JobPoolBench pool floor --benchmark_filter=AmongOtherWork
class RendererThreads {
public:
    explicit RendererThreads(int threads) : data_(static_cast<size_t>(threads) * 65536, 1.0f) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Run(t); });
    }
    ~RendererThreads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            ++frame_;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // One frame: every thread works its share, the caller waits for them all.
    void Frame() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_ = 0;
        ++frame_;
        wake_.notify_all();
        finished_.wait(lock, [&] { return done_ == threads_.size(); });
    }

private:
    void Run(int t) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return frame_ != seen; });
                seen = frame_;
                if (stop_) return;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) Work(data_, uint64_t(t) * 65536, uint64_t(t + 1) * 65536);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++done_;
            }
            finished_.notify_one();
        }
    }
    std::vector<float> data_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    uint64_t frame_ = 0;
    size_t done_ = 0;
    bool stop_ = false;
};

struct OtherWork {
    std::vector<float> floats = std::vector<float>(1 << 18, 1.0f);
    kx::JobPool pool{14, true};
    RendererThreads renderer{8};
    void Burst() {
        for (int i = 0; i < 100; ++i)
            pool.Run(floats.size(), 512, [&](uint64_t begin, uint64_t end) { Work(floats, begin, end); });
        renderer.Frame();
    }
};

OtherWork& TheOtherWork() {
    static OtherWork work;
    return work;
}

template <typename Loop>
void AmongOtherWork(benchmark::State& state, Loop&& loop) {
    constexpr int kLoops = 200;
    OtherWork& other = TheOtherWork();
    for (auto _ : state) {
        other.Burst();
        std::vector<double> us;
        for (int i = 0; i < kLoops; ++i) {
            const auto start = std::chrono::steady_clock::now();
            loop();
            benchmark::ClobberMemory();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetIterationTime(MedianOf(std::move(us)) * 1e-6);
    }
}

// The check both sides make after the timing: one loop over fresh floats touches every one once.
std::string TouchedOnce(const std::vector<float>& floats) {
    const auto once = std::count(floats.begin(), floats.end(), 1.5f);
    return std::to_string(once) + " of " + std::to_string(floats.size()) + " floats touched once";
}

void BM_AmongOtherWorkPool(benchmark::State& state) {
    static std::vector<float> data(1 << 20, 1.0f);
    static kx::JobPool pool(14, true);
    AmongOtherWork(state, [&] { pool.Run(data.size(), 512, [&](uint64_t b, uint64_t e) { Touch(data, b, e); }); });
    std::vector<float> fresh(data.size(), 1.0f);
    pool.Run(fresh.size(), 512, [&](uint64_t b, uint64_t e) { Touch(fresh, b, e); });
    bench::SameWork(state, "AmongOtherWork", TouchedOnce(fresh));
}
BENCHMARK(BM_AmongOtherWorkPool)->Name("AmongOtherWork/pool")->Iterations(8)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AmongOtherWorkFloor(benchmark::State& state) {
    static std::vector<float> data(1 << 20, 1.0f);
    static SpinningSlices floor(data, 15, SpinningSlices::Share::Chunks);
    AmongOtherWork(state, [&] { floor.Loop(); });
    floor.Park();
    std::vector<float> fresh(data.size(), 1.0f);
    {
        SpinningSlices chunks(fresh, 15, SpinningSlices::Share::Chunks);
        chunks.Loop();
    }
    bench::SameWork(state, "AmongOtherWork", TouchedOnce(fresh));
}
BENCHMARK(BM_AmongOtherWorkFloor)->Name("AmongOtherWork/floor")->Iterations(8)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SingleThreadTouch(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    for (auto _ : state) {
        Touch(data, 0, data.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SingleThreadTouch)->Arg(4096)->Arg(1 << 16)->Arg(1 << 20);

} // namespace
