// Overhead of a parallel loop on the process-wide pool, against the same loop on one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/JobPool.h"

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

// The floor for the pool's touch while every core is free: threads that do nothing but spin on a
// loop counter, each touching a fixed slice of the floats (the same one every loop, so it stays in
// that core's cache), with the caller on the first slice and waiting on a count. Set beside
// BM_PoolThreadsTouch/15 and BM_SingleThreadTouch it tells how much of the pool's ratio is the pool
// and how much the machine's memory. It has no answer for a core taken away (by other work or by a
// virtual machine's host): every loop then waits for that thread's slice, so on a busy machine it
// falls far behind the pool, which hands such a slice to others.
void BM_SpinningSlicesTouch(benchmark::State& state) {
    std::vector<float> data(static_cast<size_t>(state.range(0)), 1.0f);
    const auto threads = static_cast<uint64_t>(state.range(1));
    const uint64_t count = data.size();
    alignas(64) std::atomic<uint64_t> serial{0};
    alignas(64) std::atomic<uint64_t> finished{0};
    std::atomic<bool> stop{false};
    auto slice = [&](uint64_t t) { Touch(data, count * t / threads, count * (t + 1) / threads); };
    std::vector<std::thread> spinners;
    for (uint64_t t = 1; t < threads; ++t) {
        spinners.emplace_back([&, t] {
            uint64_t seen = 0;
            for (;;) {
                uint64_t now;
                while ((now = serial.load(std::memory_order_acquire)) == seen) {
                    if (stop.load(std::memory_order_relaxed)) return;
#if defined(__x86_64__)
                    __builtin_ia32_pause();
#endif
                }
                seen = now;
                slice(t);
                finished.fetch_add(1, std::memory_order_release);
            }
        });
    }
    for (auto _ : state) {
        finished.store(0, std::memory_order_relaxed);
        serial.fetch_add(1, std::memory_order_release);
        slice(0);
        while (finished.load(std::memory_order_acquire) != threads - 1) {
        }
        benchmark::ClobberMemory();
    }
    stop.store(true);
    for (std::thread& t : spinners) t.join();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpinningSlicesTouch)->Args({1 << 20, 15})->UseRealTime();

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
