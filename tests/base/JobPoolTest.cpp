#include "base/JobPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kx::JobPool;
using Range = std::pair<uint64_t, uint64_t>;

// Runs one loop and returns every range the body saw, sorted, plus the threads that ran them.
struct Recorded {
    std::vector<Range> ranges;
    std::vector<std::thread::id> threads;
};

Recorded RecordLoop(JobPool& pool, uint64_t count, uint64_t grain) {
    Recorded out;
    std::mutex m;
    pool.Run(count, grain, [&](uint64_t begin, uint64_t end) {
        std::lock_guard<std::mutex> lock(m);
        out.ranges.emplace_back(begin, end);
        out.threads.push_back(std::this_thread::get_id());
    });
    std::sort(out.ranges.begin(), out.ranges.end());
    return out;
}

TEST(JobPool, ChunkSizeFollowsWorkersAndGrain) {
    struct Case {
        uint64_t count, grain, workers, chunk;
    };
    const Case cases[] = {
        {1000, 1, 3, 63},    // 1000 / 16 + 1
        {1000, 0, 3, 63},    // grain 0 counts as 1
        {1000, 100, 3, 100}, // the grain wins
        {1000, 1, 1, 126},   // 1000 / 8 + 1
        {5, 1, 14, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JobPool::ChunkSize(c.count, c.grain, c.workers), c.chunk)
            << c.count << " " << c.grain << " " << c.workers;
}

TEST(JobPool, WorkerCountIsOneFewerThanTheHardwareButAtLeastOne) {
    const std::pair<unsigned, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {16, 15}};
    for (auto [hardware, workers] : cases)
        EXPECT_EQ(JobPool::WorkerCountFor(hardware), workers) << hardware;
    EXPECT_EQ(JobPool::Instance().WorkerCount(),
              JobPool::WorkerCountFor(std::thread::hardware_concurrency()));
}

TEST(JobPool, OnlyTheTextZeroTurnsWorkersOff) {
    const std::pair<const char*, bool> cases[] = {
        {"0", true}, {"00", false}, {"1", false}, {"", false}, {" 0", false}, {nullptr, false}};
    for (auto [value, off] : cases)
        EXPECT_EQ(JobPool::JobsValueDisablesWorkers(value), off) << (value ? value : "(unset)");
}

TEST(JobPool, SplitsIntoChunksThatCoverTheRangeOnce) {
    JobPool pool(3, true);
    const Recorded rec = RecordLoop(pool, 1000, 1);
    ASSERT_EQ(rec.ranges.size(), 16u);
    for (size_t i = 0; i < rec.ranges.size(); ++i) {
        EXPECT_EQ(rec.ranges[i].first, i * 63);
        EXPECT_EQ(rec.ranges[i].second, std::min<uint64_t>(1000, (i + 1) * 63));
    }

    const Recorded grained = RecordLoop(pool, 1000, 100);
    ASSERT_EQ(grained.ranges.size(), 10u);
    for (size_t i = 0; i < grained.ranges.size(); ++i)
        EXPECT_EQ(grained.ranges[i], Range(i * 100, (i + 1) * 100));
}

TEST(JobPool, SmallLoopsAndDisabledPoolsRunOnceOnTheCaller) {
    JobPool workers(3, true);
    JobPool inline_only(3, false);
    struct Case {
        JobPool* pool;
        uint64_t count, grain;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        {&workers, 0, 1, {}},
        {&workers, 10, 10, {{0, 10}}},
        {&workers, 10, 50, {{0, 10}}},
        {&workers, 1, 0, {{0, 1}}},
        {&inline_only, 0, 1, {}},
        {&inline_only, 1000, 1, {{0, 1000}}},
    };
    for (const Case& c : cases) {
        const Recorded rec = RecordLoop(*c.pool, c.count, c.grain);
        EXPECT_EQ(rec.ranges, c.expected) << c.count << " " << c.grain;
        for (std::thread::id id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(JobPool, RepeatedLoopsOfAllSizesProcessEveryIndexOnce) {
    JobPool pool(4, true);
    std::vector<std::atomic<int>> hits(5000);
    for (uint64_t round = 0; round < 300; ++round) {
        const uint64_t count = (round * 37) % 5000 + 1;
        const uint64_t grain = round % 7;
        auto body = [&](uint64_t begin, uint64_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end, count);
            for (uint64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        };
        // Twice: the second run of a loop may be shared from its start.
        for (int run = 0; run < 2; ++run) {
            for (uint64_t i = 0; i < count; ++i) hits[i].store(0);
            pool.Run(count, grain, body);
            for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " run " << run;
        }
    }
}

// Records which threads ran a loop's chunks.
struct ThreadSet {
    std::mutex m;
    std::vector<std::thread::id> ids;
    void Add() {
        std::lock_guard<std::mutex> lock(m);
        if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
            ids.push_back(std::this_thread::get_id());
    }
};

TEST(JobPool, LongLoopsWakeSleepingWorkers) {
    JobPool pool(3, true);
    for (int round = 0; round < 10; ++round) {
        // Long enough for every worker to have gone back to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ThreadSet threads;
        std::atomic<int> chunks_run{0};
        // 13 chunks of 5 indices, each taking 2 ms: worth sharing after the caller's first one.
        // Every chunk after the first holds its thread until a second thread has joined, so a
        // slow machine can't finish the loop alone before a woken worker arrives; only a wake
        // that never comes runs into the deadline.
        pool.Run(64, 4, [&](uint64_t, uint64_t) {
            threads.Add();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (chunks_run.fetch_add(1) == 0) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    std::lock_guard<std::mutex> lock(threads.m);
                    if (threads.ids.size() >= 2) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_GE(threads.ids.size(), 2u) << "round " << round;
    }
}

// Tells whether a loop let a worker in before the caller had finished a chunk: the caller's
// chunks wait (up to 10 s) for a worker's. A loop that waits for the caller's chunks to show its
// cost before it lets workers in never gets one.
struct WorkerBeforeCaller {
    std::atomic<bool> caller_done{false};
    std::atomic<int> on_workers{0};
    std::atomic<bool> seen{false};

    void Chunk(bool on_caller) {
        if (!on_caller) {
            if (!caller_done.load()) seen.store(true);
            on_workers.fetch_add(1);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (on_workers.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        caller_done.store(true);
    }
};

TEST(JobPool, ALoopRunAgainIsSharedFromItsStart) {
    JobPool pool(3, true);
    const std::thread::id caller = std::this_thread::get_id();
    bool again = false;
    WorkerBeforeCaller probe;
    auto body = [&](uint64_t, uint64_t) {
        if (!again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // worth sharing
            return;
        }
        probe.Chunk(std::this_thread::get_id() == caller);
    };
    pool.Run(64, 4, body);
    again = true;
    pool.Run(64, 4, body);
    EXPECT_TRUE(probe.seen.load());
}

// A loop run again stays shared while its caller's first chunk shows it isn't clearly short:
// that chunk comes from the caller's own cache and reads the loop cheaper than it is. Here the
// second run's first chunk on the caller puts the whole loop (4 chunks) between 12 and 30 us,
// under the cost of a wake-up, and the third run must still let workers in from its start.
TEST(JobPool, ALoopNearTheMarkStaysShared) {
    JobPool pool(3, true);
    const std::thread::id caller = std::this_thread::get_id();
    int run = 0;
    WorkerBeforeCaller probe;
    auto body = [&](uint64_t, uint64_t) {
        const bool mine = std::this_thread::get_id() == caller;
        if (run == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // worth sharing
        } else if (run == 1) {
            // The workers' chunks are slow, so the caller's first chunk is its own.
            if (!mine) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
            while (std::chrono::steady_clock::now() < until) {
            }
        } else {
            probe.Chunk(mine);
        }
    };
    for (; run < 3; ++run) pool.Run(64, 16, body);  // 4 chunks of 16
    EXPECT_TRUE(probe.seen.load());
}

// Helpers leave a block's last chunk to its owner once the owner has begun it, so a worker held
// up inside its first chunk (its core taken away, say) must not hold its last one up as well:
// the caller runs it once it has waited about as long as one of its own chunks takes. Every
// chunk takes a millisecond, so the loop is shared after the caller's first, and the caller's
// later ones wait (up to 10 s) until a worker has come, so a slow wake-up can't leave the whole
// loop to the caller; the first worker chunk takes 300 ms, by when everything else must be done.
TEST(JobPool, AWorkerHeldUpInItsBlockLeavesItsLastChunkToOthers) {
    JobPool pool(2, true);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> held{false};
    std::mutex m;
    std::thread::id heldThread;
    std::vector<Range> ranges, heldRanges;
    int callerChunks = 0;
    pool.Run(1200, 1, [&](uint64_t begin, uint64_t end) {  // 12 chunks of 101, 4 a block
        const bool onCaller = std::this_thread::get_id() == caller;
        const bool holdThis = !onCaller && !held.exchange(true);
        {
            std::lock_guard<std::mutex> lock(m);
            if (holdThis) heldThread = std::this_thread::get_id();
            ranges.emplace_back(begin, end);
            if (std::this_thread::get_id() == heldThread) heldRanges.emplace_back(begin, end);
        }
        if (onCaller && callerChunks++ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!held.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(holdThis ? 300 : 1));
    });
    std::sort(ranges.begin(), ranges.end());
    ASSERT_EQ(ranges.size(), 12u);
    for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, i * 101) << i;
    EXPECT_TRUE(held.load());
    EXPECT_EQ(heldRanges.size(), 1u);
}

TEST(JobPool, AcceptsAStdFunctionAndUsesTheCallersStack) {
    std::vector<uint64_t> squares(2000, 0);  // lives on the caller's stack frame
    std::function<void(size_t, size_t)> body = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) squares[i] = i * i;
    };
    JobPool::ParallelFor(squares.size(), 16, body);
    for (size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
}

TEST(JobPool, NestedAndConcurrentLoopsFinishInsteadOfWaitingForThemselves) {
    JobPool pool(3, true);
    std::atomic<uint64_t> inner{0};
    pool.Run(64, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            pool.Run(100, 1, [&](uint64_t b, uint64_t e) { inner.fetch_add(e - b); });
    });
    EXPECT_EQ(inner.load(), 64u * 100u);

    std::atomic<uint64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                pool.Run(1000, 1, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); });
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 4u * 50u * 1000u);
}

TEST(JobPool, AThrowingBodyFinishesTheLoopAndRethrowsOnTheCaller) {
    JobPool pool(3, true);
    std::vector<std::atomic<int>> hits(1000);
    auto body = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        if (begin <= 500 && 500 < end) throw std::runtime_error("index 500");
    };
    EXPECT_THROW(pool.Run(1000, 1, body), std::runtime_error);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;

    // The pool is usable afterwards, and a loop without a failure doesn't rethrow the old one.
    std::atomic<uint64_t> total{0};
    EXPECT_NO_THROW(pool.Run(1000, 1, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); }));
    EXPECT_EQ(total.load(), 1000u);
}

// Runs in a fresh process: KX_JOBS is read when the process-wide pool is made.
[[noreturn]] void LoopWithJobsZero() {
    setenv("KX_JOBS", "0", 1);
    JobPool& pool = JobPool::Instance();
    const Recorded rec = RecordLoop(pool, 100000, 1);
    const bool ok = !pool.UsesWorkers() && pool.WorkerCount() >= 1 &&
                    rec.ranges == std::vector<Range>{{0, 100000}} &&
                    rec.threads.front() == std::this_thread::get_id();
    std::exit(ok ? 0 : 1);
}

TEST(JobPoolDeathTest, JobsZeroRunsEveryLoopOnTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LoopWithJobsZero(), testing::ExitedWithCode(0), "");
}

// Work beside the caller: the side's loop takes the pool as a caller's does while this thread
// runs its own part, and a failure on either side reaches the caller once both have ended.
TEST(JobPool, WorkBesideTheCallerRunsBothAndThrowsHereOnceBothEnded) {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id side, here;
    std::atomic<uint64_t> sum{0};
    JobPool::RunBeside(
        [&] {
            side = std::this_thread::get_id();
            JobPool::ParallelFor(100000, 1, [&](uint64_t begin, uint64_t end) {
                uint64_t part = 0;
                for (uint64_t i = begin; i < end; ++i) part += i;
                sum += part;
            });
        },
        [&] { here = std::this_thread::get_id(); });
    EXPECT_EQ(sum.load(), 100000ull * 99999ull / 2);
    EXPECT_NE(side, caller);
    EXPECT_EQ(here, caller);

    bool hereRan = false, sideRan = false;
    EXPECT_THROW(JobPool::RunBeside([] { throw std::runtime_error("side"); }, [&] { hereRan = true; }),
                 std::runtime_error);
    EXPECT_TRUE(hereRan);
    try {
        JobPool::RunBeside([&] { sideRan = true; throw std::runtime_error("side"); },
                           [] { throw std::logic_error("here"); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error&) {
        EXPECT_TRUE(sideRan);   // the side's failure goes first
    }
}

} // namespace
