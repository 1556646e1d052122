// The batch that makes pipelines side by side: every slot gets its own job's pipeline, jobs run at
// once on several threads, one thread runs them in order, and KX_JOBS=0 keeps it to one; a
// waiting caller is called back with the progress and a slow pipeline is named in the log; a
// started batch makes them while its caller goes on. A pending pipeline read while its batch runs
// waits for its own job alone; preferred jobs go first and the rest wait for them (but not their
// readers); whether one can be made is told by its programs' check before it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vk/PipelineBatch.h"

namespace kx::vk {
namespace {

VkPipeline Handle(uintptr_t n) { return reinterpret_cast<VkPipeline>(n); }

TEST(PipelineBatch, EverySlotGetsItsOwnJobsPipelineAndTheBatchEmpties) {
    for (unsigned threads : {1u, 4u, 64u}) {
        PipelineBatch batch;
        std::vector<VkPipeline> slots(40, VK_NULL_HANDLE);
        for (uintptr_t i = 0; i < slots.size(); ++i) batch.Add(&slots[i], [i] { return Handle(i + 1); });
        batch.Run(threads);
        for (uintptr_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], Handle(i + 1)) << threads << " threads";
        EXPECT_EQ(batch.Size(), 0u);
        batch.Run(threads);   // an empty batch returns at once
    }
}

TEST(PipelineBatch, JobsRunAtOnceOnSeveralThreads) {
    // The first job waits for the second to start: with one thread that would never happen, so
    // the wait ends at its own limit and the check fails.
    std::atomic<bool> secondStarted{false};
    bool sawSecond = false;
    PipelineBatch batch;
    VkPipeline a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    batch.Add(&a, [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!secondStarted.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawSecond = secondStarted.load();
        return Handle(1);
    });
    batch.Add(&b, [&] {
        secondStarted = true;
        return Handle(2);
    });
    batch.Run(2);
    EXPECT_TRUE(sawSecond);
    EXPECT_EQ(a, Handle(1));
    EXPECT_EQ(b, Handle(2));
}

TEST(PipelineBatch, OneThreadRunsTheJobsInOrderOnTheCaller) {
    std::vector<int> order;
    const std::thread::id caller = std::this_thread::get_id();
    bool allOnCaller = true;
    PipelineBatch batch;
    VkPipeline slots[5] = {};
    for (int i = 0; i < 5; ++i)
        batch.Add(&slots[i], [&, i] {
            order.push_back(i);
            allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
            return Handle(uintptr_t(i) + 1);
        });
    batch.Run(1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allOnCaller);
}

// The caller waits, called back on its own thread with a count that only grows to the total, while
// the batch's threads make every pipeline; the slow one is named while it is made and when done,
// the quick one never.
TEST(PipelineBatch, AWaitingCallerSeesProgressAndTheSlowPipelineIsNamed) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> madeOnCaller{false};
        PipelineBatch batch;
        batch.SetSlowSeconds(0.05);
        VkPipeline slow = VK_NULL_HANDLE, quick = VK_NULL_HANDLE;
        batch.Add(&slow, [&] {
            madeOnCaller = madeOnCaller || std::this_thread::get_id() == caller;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return Handle(1);
        }, "vk_mesh.frag (KX_SOLID)");
        batch.Add(&quick, [&] {
            madeOnCaller = madeOnCaller || std::this_thread::get_id() == caller;
            return Handle(2);
        }, "vk_sky.frag");
        std::vector<size_t> counts;
        bool calledOnCaller = true;
        testing::internal::CaptureStderr();
        batch.Run(threads, [&](size_t made, size_t total) {
            counts.push_back(made);
            calledOnCaller = calledOnCaller && std::this_thread::get_id() == caller && total == 2;
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(slow, Handle(1));
        EXPECT_EQ(quick, Handle(2));
        EXPECT_FALSE(madeOnCaller);
        EXPECT_TRUE(calledOnCaller);
        ASSERT_GE(counts.size(), 2u) << "called back while the slow one is made, and at the end";
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(counts.back(), 2u);
        EXPECT_NE(log.find("Vulkan: pipeline vk_mesh.frag (KX_SOLID) still being made after "), std::string::npos)
            << log;
        EXPECT_NE(log.find("Vulkan: pipeline vk_mesh.frag (KX_SOLID) took 0."), std::string::npos) << log;
        EXPECT_EQ(log.find("vk_sky.frag"), std::string::npos) << log;
        EXPECT_EQ(batch.Size(), 0u);
    }
}

// A started batch makes its pipelines while the caller goes on: the first job waits for word
// from the caller after Start has returned. Finish gives every slot its pipeline, waiting or
// making what is left; a batch dropped unfinished finishes first.
TEST(PipelineBatch, AStartedBatchMakesItsPipelinesWhileTheCallerGoesOn) {
    for (int finish : {0, 1, 2, 3}) {   // Finish helping, Finish waiting, the batch dropped, no thread
        SCOPED_TRACE(finish);
        std::atomic<bool> callerWentOn{false};
        bool sawCaller = false;
        std::vector<VkPipeline> slots(6, VK_NULL_HANDLE);
        {
            PipelineBatch batch;
            batch.Add(&slots[0], [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!callerWentOn.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sawCaller = callerWentOn.load();
                return Handle(1);
            });
            for (uintptr_t i = 1; i < slots.size(); ++i) batch.Add(&slots[i], [i] { return Handle(i + 1); });
            batch.Start(finish == 3 ? 0 : 2);
            EXPECT_TRUE(batch.Started());
            callerWentOn = true;
            size_t lastMade = 0;
            if (finish == 0) batch.Finish();
            if (finish == 1 || finish == 3) batch.Finish([&](size_t made, size_t) { lastMade = made; });
            if (finish != 2) {
                EXPECT_FALSE(batch.Started());
                EXPECT_EQ(batch.Size(), 0u);
                EXPECT_GE(batch.Seconds(), 0.0);
            }
            if (finish == 1 || finish == 3) EXPECT_EQ(lastMade, slots.size());
        }
        EXPECT_TRUE(sawCaller);
        for (uintptr_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], Handle(i + 1));
    }
}

// A job that holds its thread until `open` is set (20 s at most), then gives `handle`.
PipelineBatch::Make Gated(const std::atomic<bool>& open, uintptr_t handle, std::atomic<bool>* started = nullptr) {
    return [&open, handle, started] {
        if (started) *started = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!open.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Handle(handle);
    };
}

// The batch's one thread is held by the first job: reading the second makes it on the reader at
// once; reading the first, which the thread holds, waits for that thread; after Finish both read
// their pipelines without a batch behind them.
TEST(PendingPipeline, ReadingOneWaitsForItsOwnJobAlone) {
    std::atomic<bool> open{false}, firstStarted{false};
    PendingPipeline held, free;
    std::thread::id madeOn;
    PipelineBatch batch;
    batch.Add(&held, Gated(open, 1, &firstStarted));
    batch.Add(&free, [&] {
        madeOn = std::this_thread::get_id();
        return Handle(2);
    });
    EXPECT_TRUE(held.Pending());
    batch.Start(1);
    while (!firstStarted.load()) std::this_thread::yield();
    EXPECT_EQ(VkPipeline(free), Handle(2));
    EXPECT_EQ(madeOn, std::this_thread::get_id());
    EXPECT_FALSE(open.load());   // the held job is still being made
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = true;
    });
    EXPECT_EQ(VkPipeline(held), Handle(1));   // waited for the thread's job
    EXPECT_TRUE(open.load());
    opener.join();
    batch.Finish();
    EXPECT_FALSE(held.Pending());
    EXPECT_FALSE(free.Pending());
    EXPECT_EQ(VkPipeline(held), Handle(1));
    EXPECT_EQ(VkPipeline(free), Handle(2));
}

int ThisThreadNice() { return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))); }

// Preferred jobs run first, in the order named, the others after in theirs; each pending pipeline
// still reads its own job's result after the queue moved. The batch's thread makes the preferred
// ones at the caller's priority and the rest below it; the caller's own priority stays.
TEST(PendingPipeline, PreferredJobsGoFirstAndEachKeepsItsOwnResult) {
    const int callerNice = ThisThreadNice();
    std::vector<int> order, nice(5, -100);
    PendingPipeline slots[5];
    PipelineBatch batch;
    for (int i = 0; i < 5; ++i)
        batch.Add(&slots[i], [&order, &nice, i] {
            order.push_back(i);
            nice[size_t(i)] = ThisThreadNice();
            return Handle(uintptr_t(i) + 10);
        });
    batch.Prefer({&slots[3], &slots[1], &slots[3]});
    EXPECT_EQ(batch.PreferredCount(), 2u);
    batch.Start(1);
    batch.Finish([](size_t, size_t) {});   // the caller waits and makes none itself
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2, 4}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(VkPipeline(slots[i]), Handle(uintptr_t(i) + 10)) << i;
    const int lowered = std::min(callerNice + PipelineBatch::kLaterJobsNice, 19);
    EXPECT_EQ(nice, (std::vector<int>{lowered, callerNice, lowered, callerNice, lowered}));
    EXPECT_EQ(ThisThreadNice(), callerNice);
    EXPECT_EQ(batch.PreferredCount(), 0u);   // the finished batch is empty
}

// Without preferred jobs (and on the caller's own thread) every pipeline is made at the caller's
// priority.
TEST(PendingPipeline, WithoutPreferredJobsNothingIsMadeBelowTheCaller) {
    const int callerNice = ThisThreadNice();
    std::vector<int> nice(6, -100);
    std::vector<VkPipeline> slots(6, VK_NULL_HANDLE);
    for (unsigned threads : {1u, 3u}) {
        PipelineBatch batch;
        for (size_t i = 0; i < slots.size(); ++i)
            batch.Add(&slots[i], [&nice, i] { return nice[i] = ThisThreadNice(), Handle(i + 1); });
        batch.Run(threads);
        EXPECT_EQ(nice, std::vector<int>(6, callerNice)) << threads << " threads";
    }
}

// With threads to spare, the rest of the queue still waits while a preferred job is being made
// (the first frame's pipelines get the cores), yet a reader of one of the rest makes it at once.
TEST(PendingPipeline, TheRestWaitsForThePreferredButNotItsReader) {
    std::atomic<bool> open{false}, preferredStarted{false}, restStarted{false};
    PendingPipeline rest, read, preferred;
    PipelineBatch batch;
    batch.Add(&rest, [&] { return restStarted = true, Handle(1); });
    batch.Add(&read, [] { return Handle(2); });
    batch.Add(&preferred, Gated(open, 3, &preferredStarted));
    batch.Prefer({&preferred});
    batch.Start(3);
    while (!preferredStarted.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(restStarted.load());
    EXPECT_EQ(VkPipeline(read), Handle(2));
    EXPECT_FALSE(open.load());
    open = true;
    batch.Finish();
    EXPECT_TRUE(restStarted.load());
    EXPECT_EQ(VkPipeline(rest), Handle(1));
    EXPECT_EQ(VkPipeline(preferred), Handle(3));
}

// A held rest waits past the preferred jobs until it is released (a reader of one still makes it
// at once); ReleaseRest lets the threads make it, and so do a Need or a Finish that wait with a
// callback (they make none themselves).
TEST(PendingPipeline, AHeldRestWaitsForItsRelease) {
    enum class Release { kReleaseRest, kNeedWaiting, kFinishWaiting };
    for (Release release : {Release::kReleaseRest, Release::kNeedWaiting, Release::kFinishWaiting}) {
        SCOPED_TRACE(int(release));
        std::atomic<bool> restStarted{false};
        PendingPipeline rest, read, preferred;
        PipelineBatch batch;
        batch.Add(&rest, [&] { return restStarted = true, Handle(1); });
        batch.Add(&read, [] { return Handle(2); });
        batch.Add(&preferred, [] { return Handle(3); });
        batch.Prefer({&preferred});
        batch.HoldRest();
        batch.Start(2);
        EXPECT_EQ(VkPipeline(preferred), Handle(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(restStarted.load());
        EXPECT_FALSE(batch.AllMade());
        EXPECT_EQ(VkPipeline(read), Handle(2));
        if (release == Release::kReleaseRest) {
            batch.ReleaseRest();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!restStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            EXPECT_TRUE(restStarted.load());
        }
        if (release == Release::kNeedWaiting) batch.Need({&rest}, [](size_t, size_t) {});
        batch.Finish([](size_t, size_t) {});
        EXPECT_TRUE(restStarted.load());
        EXPECT_EQ(VkPipeline(rest), Handle(1));
    }
}

// While noting, the batch notes each pipeline read (not one Usable checks, nor one read after
// noting ends), once, by its place in the queue: places that a second batch queued the same way
// prefers by, after its own queue moved. A batch that queued other names hashes otherwise.
TEST(PendingPipeline, ReadsAreNotedByQueuedPlaceAndPreferredByThem) {
    const auto queue = [](PipelineBatch& batch, PendingPipeline* slots, std::vector<int>* order,
                          const std::vector<std::string>& names) {
        for (size_t i = 0; i < names.size(); ++i)
            batch.Add(
                &slots[i], [order, i] { return order ? order->push_back(int(i)) : void(), Handle(i + 1); }, names[i],
                [] { return true; });
    };
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    PendingPipeline first[5];
    PipelineBatch noted;
    queue(noted, first, nullptr, names);
    noted.Prefer({&first[4]});   // the queue moved: places stay those of the queued order
    noted.NoteReads(true);
    noted.Start(2);
    EXPECT_TRUE(noted.Usable(first[0]));
    EXPECT_EQ(VkPipeline(first[3]), Handle(4));
    EXPECT_EQ(VkPipeline(first[1]), Handle(2));
    EXPECT_EQ(VkPipeline(first[3]), Handle(4));
    noted.NoteReads(false);
    EXPECT_EQ(VkPipeline(first[2]), Handle(3));
    const uint64_t hash = noted.QueueHash();
    noted.Finish();
    EXPECT_EQ(noted.ReadJobs(), (std::vector<size_t>{3, 1}));

    PendingPipeline second[5];
    std::vector<int> order;
    PipelineBatch again;
    queue(again, second, &order, names);
    EXPECT_EQ(again.QueueHash(), hash);
    again.PreferQueued({3, 1, 9});   // a place past the queue is left out
    EXPECT_EQ(again.PreferredCount(), 2u);
    again.Start(1);
    again.Finish([](size_t, size_t) {});
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2, 4}));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(VkPipeline(second[i]), Handle(i + 1)) << i;

    for (const std::vector<std::string>& other : {std::vector<std::string>{"a", "b", "c", "d"},
                                                  std::vector<std::string>{"a", "b", "d", "c", "e"},
                                                  std::vector<std::string>{"ab", "", "c", "d", "e"}}) {
        PendingPipeline slots[5];
        PipelineBatch batch;
        queue(batch, slots, nullptr, other);
        EXPECT_NE(batch.QueueHash(), hash) << other.size();
        batch.Run(1);
    }
}

// While its job waits behind a held one, a pipeline is usable as its check says, without being
// made, and the check is asked once however often a frame asks; once made, as what it became (a
// null pipeline is not usable whatever its check said).
TEST(PendingPipeline, UsableAsksTheCheckBeforeTheJobAndTheResultAfter) {
    struct Case {
        bool checks;
        uintptr_t made;   // 0: the driver refused it
    };
    for (const Case& c : {Case{true, 5}, Case{false, 0}, Case{true, 0}}) {
        SCOPED_TRACE(std::to_string(c.checks) + " " + std::to_string(c.made));
        std::atomic<bool> open{false}, firstStarted{false};
        std::atomic<int> makes{0};
        int asked = 0;
        PendingPipeline held, checked;
        PipelineBatch batch;
        batch.Add(&held, Gated(open, 1, &firstStarted));
        batch.Add(
            &checked, [&] { return ++makes, Handle(c.made); }, "checked", [&] { return ++asked, c.checks; });
        batch.Start(1);
        while (!firstStarted.load()) std::this_thread::yield();
        EXPECT_EQ(batch.Usable(checked), c.checks);
        EXPECT_EQ(batch.Usable(checked), c.checks);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(makes.load(), 0);
        EXPECT_FALSE(batch.AllMade());
        open = true;
        batch.Need({&held, &checked});
        EXPECT_TRUE(batch.AllMade());
        EXPECT_EQ(batch.Usable(checked), c.made != 0);
        batch.Finish();
        EXPECT_EQ(makes.load(), 1);
        EXPECT_EQ(batch.Usable(checked), c.made != 0);
    }
}

TEST(PipelineBatch, TheEnginesJobSwitchKeepsItToOneThread) {
    const char* before = std::getenv("KX_JOBS");
    const std::string kept = before ? before : "";
    setenv("KX_JOBS", "0", 1);
    EXPECT_EQ(PipelineBatch::DefaultThreads(), 1u);
    unsetenv("KX_JOBS");
    EXPECT_GE(PipelineBatch::DefaultThreads(), 1u);
    EXPECT_EQ(PipelineBatch::DefaultThreads(), std::max(std::thread::hardware_concurrency(), 1u));
    if (before) setenv("KX_JOBS", kept.c_str(), 1);
}

} // namespace
} // namespace kx::vk
