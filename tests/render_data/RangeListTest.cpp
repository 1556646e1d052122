// First-fit ranges of a shared GPU buffer: reuse of freed ranges, merging with both neighbours,
// and growth handing the new tail in.
#include <gtest/gtest.h>

#include "render_data/RangeList.h"

namespace kx {
namespace {

TEST(RangeList, FreedRangesAreReusedFirstFitAndMergeWithBothNeighbours) {
    RangeList r;
    r.Extend(4000);
    const uint64_t a = r.Allocate(1000), b = r.Allocate(1000), c = r.Allocate(1000);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1000u);
    EXPECT_EQ(c, 2000u);
    r.Free(a, 1000);
    EXPECT_EQ(r.Allocate(600), 0u) << "the first hole that fits";
    EXPECT_EQ(r.Allocate(600), 3000u) << "400 are left at 600: the tail takes it";
    EXPECT_EQ(r.Allocate(400), 600u);

    // Freeing the middle last joins it with the ranges on both sides into one.
    RangeList m;
    m.Extend(3000);
    const uint64_t x = m.Allocate(1000), y = m.Allocate(1000), z = m.Allocate(1000);
    m.Free(x, 1000);
    m.Free(z, 1000);
    EXPECT_EQ(m.free_ranges.size(), 2u);
    m.Free(y, 1000);
    ASSERT_EQ(m.free_ranges.size(), 1u);
    EXPECT_EQ(m.free_ranges.begin()->first, 0u);
    EXPECT_EQ(m.free_ranges.begin()->second, 3000u);
}

TEST(RangeList, AFullListAsksForGrowthAndTheNewTailJoinsTheLastHole) {
    RangeList r;
    EXPECT_EQ(r.Allocate(0), 0u) << "an empty range takes nothing";
    EXPECT_EQ(r.Allocate(1), RangeList::kNone);
    r.Extend(100);
    EXPECT_EQ(r.Allocate(90), 0u);
    EXPECT_EQ(r.Allocate(20), RangeList::kNone);
    EXPECT_EQ(r.GrownCapacity(20), 200u) << "twice the capacity when that holds the request";
    EXPECT_EQ(r.GrownCapacity(500), 600u);
    r.Extend(r.GrownCapacity(20));
    EXPECT_EQ(r.Allocate(20), 90u) << "the old tail and the new one are one range";
}

} // namespace
} // namespace kx
