// Background tasks on kept threads: results and exceptions through the future, tasks at the same
// time up to the limit, one thread for tasks one after another, and nothing dropped at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/TaskThreads.h"

namespace kx {
namespace {

// Long enough for any machine, so a wait that ends by it means the task never came.
constexpr std::chrono::seconds kPatience{20};

TEST(TaskThreads, ATaskRunsOffTheCallingThreadAndAnswersThroughItsFuture) {
    TaskThreads threads(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::future<std::thread::id> ran = threads.Start([] { return std::this_thread::get_id(); });
    std::future<std::string> text = threads.Start([] { return std::string("prepared"); });
    std::future<int> thrown = threads.Start([]() -> int { throw std::runtime_error("unreadable"); });
    EXPECT_NE(ran.get(), caller);
    EXPECT_EQ(text.get(), "prepared");
    EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(TaskThreads, TasksOneAfterAnotherRunOnTheSameThread) {
    TaskThreads threads(4);
    std::set<std::thread::id> ran;
    for (int i = 0; i < 5; ++i) ran.insert(threads.Start([] { return std::this_thread::get_id(); }).get());
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(threads.ThreadCount(), 1u);
}

// The first task waits for the second: they can only both end when they run at the same time.
TEST(TaskThreads, TasksRunAtTheSameTimeUpToTheLimit) {
    const struct {
        const char* what;
        std::size_t limit;
        bool together;
    } cases[] = {
        {"two threads allowed", 2, true},
        {"one thread allowed", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> second;
        std::shared_future<void> secondRan = second.get_future().share();
        TaskThreads threads(c.limit);
        std::future<bool> first = threads.Start([secondRan, together = c.together] {
            return secondRan.wait_for(together ? kPatience : std::chrono::seconds(1)) == std::future_status::ready;
        });
        std::future<void> other = threads.Start([&second] { second.set_value(); });
        EXPECT_EQ(first.get(), c.together);
        other.get();
        EXPECT_EQ(threads.ThreadCount(), c.limit);
    }
}

TEST(TaskThreads, TheTasksStillWaitingRunBeforeTheThreadsEnd) {
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    {
        TaskThreads threads(1);
        for (int i = 0; i < 8; ++i)
            futures.push_back(threads.Start([&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++done;
            }));
    }
    EXPECT_EQ(done.load(), 8);
    for (std::future<void>& f : futures) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

} // namespace
} // namespace kx
