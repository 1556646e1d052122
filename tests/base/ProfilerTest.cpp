/*
 * Drives the process-wide CpuProfiler through its static calls and checks the rows it reports.
 * Time enters by AddTime in nanoseconds, by BeginZone and EndZone pairs, or by a ProfileScope;
 * EndFrame then closes the frame, and TopZones reads the finished figures in milliseconds. The
 * table is shared by all threads, while open zones are stacked per thread. Tests therefore join
 * their threads before ending the frame, and the fixture resets the table between tests.
 */
#include "base/Profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kx::CpuProfiler;
using kx::ProfileScope;
using kx::ZoneStat;

// Starts every test with profiling on and an empty table.
class Profiler : public testing::Test {
protected:
    void SetUp() override {
        // Going through off first makes the next call a real switch to on, whatever state was left
        // behind.
        CpuProfiler::SetEnabled(false);
        CpuProfiler::SetEnabled(true);
    }
    void TearDown() override { CpuProfiler::SetEnabled(false); }

    // Compares text, not addresses. The result points into `rows`, so that vector must outlive it;
    // null when no row has the name.
    static const ZoneStat* Find(const std::vector<ZoneStat>& rows, const char* name) {
        for (const ZoneStat& row : rows)
            if (std::strcmp(row.name, name) == 0) return &row;
        return nullptr;
    }
};

TEST_F(Profiler, SmoothingAndTheSixtyFrameMaximum) {
    // Line the frame counter up with a roll-over so the frames below count from 1.
    while (CpuProfiler::FrameCount() % 60 != 0) CpuProfiler::EndFrame();
    // Empties the table but must leave the frame counter alone, or the alignment just reached
    // would be lost.
    CpuProfiler::SetEnabled(false);
    CpuProfiler::SetEnabled(true);

    const char* zone = "smoothing zone";
    struct Expect {
        int frame;
        float smoothed, max;
    };
    // Frame 2 expects 2.0 + 0.1 * (1.0 - 2.0) = 1.9. The 2 ms peak of frame 1 still shows at 119
    // and gives way at 120, once a whole block of sixty frames (61 to 120) has held only 1 ms. A
    // smoothed value of -1 means it isn't checked.
    const Expect checks[] = {{1, 2.0f, 2.0f}, {2, 1.9f, 2.0f}, {59, -1, 2.0f},
                             {60, -1, 2.0f},  {61, -1, 2.0f}, {119, -1, 2.0f},
                             {120, -1, 1.0f}, {150, -1, 1.0f}};
    size_t next = 0;
    for (int frame = 1; frame <= 150; ++frame) {
        CpuProfiler::AddTime(zone, frame == 1 ? 2'000'000 : 1'000'000);
        CpuProfiler::EndFrame();
        if (next < std::size(checks) && checks[next].frame == frame) {
            const std::vector<ZoneStat> rows = CpuProfiler::TopZones(0);
            ASSERT_EQ(rows.size(), 1u);
            if (checks[next].smoothed >= 0) {
                EXPECT_NEAR(rows[0].ms, checks[next].smoothed, 1e-5) << "frame " << frame;
            }
            EXPECT_FLOAT_EQ(rows[0].max_ms, checks[next].max) << "frame " << frame;
            // Calls are counted per frame: one here even after 150 frames.
            EXPECT_EQ(rows[0].calls, 1);
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(checks));
}

TEST_F(Profiler, ZonesAreFoundByPointerThenByText) {
    static const char first[] = "same text";
    static const char second[] = "same text";
    // Guards the premise: were both arrays at one address, the lookup by text would go untested.
    ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second));
    CpuProfiler::AddTime(first, 1000);
    CpuProfiler::AddTime(second, 2000);
    CpuProfiler::AddTime(CpuProfiler::Intern(std::string("same ") + "text"), 3000);
    CpuProfiler::EndFrame();
    const std::vector<ZoneStat> rows = CpuProfiler::TopZones(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].calls, 3);
    // 1000 + 2000 + 3000 ns is 0.006 ms; a zone's first frame is taken unsmoothed.
    EXPECT_NEAR(rows[0].ms, 0.006f, 1e-6);
}

TEST_F(Profiler, InternGivesOneStablePointerPerText) {
    const char* a = CpuProfiler::Intern("script door");
    std::string text = "script door";
    const char* b = CpuProfiler::Intern(text);
    // Overwriting the source string shows that the interned text is a copy of its own.
    text = "changed";
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "script door");
    EXPECT_NE(CpuProfiler::Intern("script lamp"), a);

    // Sized up front so each thread writes only its own slot and nothing reallocates meanwhile.
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = CpuProfiler::Intern("threaded name"); });
    for (std::thread& th : threads) th.join();
    for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST_F(Profiler, NestedZonesAndScopesMeasure) {
    CpuProfiler::BeginZone("outer");
    {
        // Opened between "outer" and "inner", and closed by its destructor at the brace after
        // "inner" has ended, so the three nest strictly and their times can be compared.
        ProfileScope scope("scoped");
        CpuProfiler::BeginZone("inner");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        CpuProfiler::EndZone();  // closes "inner"
    }
    CpuProfiler::EndZone();  // closes "outer"
    CpuProfiler::EndZone();  // nothing open: no change
    CpuProfiler::EndFrame();

    const std::vector<ZoneStat> rows = CpuProfiler::TopZones(0);
    ASSERT_EQ(rows.size(), 3u);
    const ZoneStat* outer = Find(rows, "outer");
    const ZoneStat* scoped = Find(rows, "scoped");
    const ZoneStat* inner = Find(rows, "inner");
    ASSERT_TRUE(outer && scoped && inner);
    EXPECT_GE(inner->ms, 2.0f);
    EXPECT_GE(scoped->ms, inner->ms);
    EXPECT_GE(outer->ms, scoped->ms);
    // One call each also shows that the spare EndZone counted nothing.
    for (const ZoneStat* z : {outer, scoped, inner}) EXPECT_EQ(z->calls, 1);
}

TEST_F(Profiler, ZonesOpenedWhileOffAddNothing) {
    CpuProfiler::SetEnabled(false);
    CpuProfiler::BeginZone("opened off");
    // On the heap so that its destructor can run after profiling is back on, yet before the
    // EndZone for the zone opened earlier.
    ProfileScope* scope = new ProfileScope("scope opened off");
    CpuProfiler::SetEnabled(true);
    delete scope;
    CpuProfiler::EndZone();
    CpuProfiler::EndFrame();
    EXPECT_TRUE(CpuProfiler::TopZones(0).empty());

}

TEST_F(Profiler, TopZonesSortsLimitsAndSkipsUnfinishedZones) {
    CpuProfiler::AddTime("small", 1'000'000);
    CpuProfiler::AddTime("large", 3'000'000);
    CpuProfiler::AddTime("middle", 2'000'000);
    CpuProfiler::EndFrame();
    CpuProfiler::AddTime("late", 9'000'000);  // not finished a frame yet

    struct Case {
        int n;
        std::vector<std::string> names;
    };
    // Zero and negative limits both mean no limit, and a limit beyond the row count returns what
    // there is. "late" would lead at 9 ms but must not appear.
    const Case cases[] = {{0, {"large", "middle", "small"}},
                          {3, {"large", "middle", "small"}},
                          {10, {"large", "middle", "small"}},
                          {2, {"large", "middle"}},
                          {-1, {"large", "middle", "small"}}};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const ZoneStat& row : CpuProfiler::TopZones(c.n)) names.emplace_back(row.name);
        EXPECT_EQ(names, c.names) << "n = " << c.n;
    }

    CpuProfiler::SetEnabled(false);
    CpuProfiler::SetEnabled(true);
    EXPECT_TRUE(CpuProfiler::TopZones(0).empty());
}

TEST_F(Profiler, ZonesFromManyThreadsAddUp) {
    constexpr int kThreads = 6;
    constexpr int kZones = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // No capture is needed: kZones is a compile-time constant.
        threads.emplace_back([] {
            for (int i = 0; i < kZones; ++i) {
                CpuProfiler::BeginZone("thread outer");
                { ProfileScope scope("thread scope"); }
                CpuProfiler::AddTime("thread added", 10);
                CpuProfiler::EndZone();
            }
            CpuProfiler::EndZone();  // each thread's stack is its own: nothing left to close
        });
    }
    // Joining first puts all the threads' time into the one frame closed next.
    for (std::thread& th : threads) th.join();
    CpuProfiler::EndFrame();
    const std::vector<ZoneStat> rows = CpuProfiler::TopZones(0);
    ASSERT_EQ(rows.size(), 3u);
    for (const ZoneStat& row : rows) EXPECT_EQ(row.calls, kThreads * kZones) << row.name;
    // 6 * 2000 calls of 10 ns make 120,000 ns, or 0.12 ms.
    EXPECT_NEAR(Find(rows, "thread added")->ms, kThreads * kZones * 10 * 1e-6, 1e-6);
}

} // namespace
