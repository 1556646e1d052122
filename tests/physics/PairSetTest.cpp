// The narrow phase's set of body pairs kept apart: the same answers as a standard set through
// runs of inserts and erases that crowd the table, wrap its probe runs round its end and make it
// grow, and keys it must never hold.
#include <cstdint>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "physics/PairSet.h"

namespace {

TEST(PairSet, AnswersAsAStandardSetThroughInsertsErasesAndGrowth) {
    struct Case {
        const char* name;
        std::uint64_t key_range;   // few keys: many repeats and erases of present keys
        int operations;
    };
    const Case cases[] = {{"crowded", 40, 4000}, {"growing", 5000, 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(11);
        std::uniform_int_distribution<std::uint64_t> key(1, c.key_range);
        kx::physics::PairSet set;
        std::set<std::uint64_t> expected;
        for (int i = 0; i < c.operations; ++i) {
            const std::uint64_t k = key(random) << 32 | key(random);
            if (random() % 3 == 0) {
                set.erase(k);
                expected.erase(k);
            } else {
                set.insert(k);
                expected.insert(k);
            }
            ASSERT_EQ(set.size(), expected.size()) << "after operation " << i;
            // Present keys and ones next to them (the same home slot region) answer alike.
            for (const std::uint64_t probe : {k, k + 1, k ^ (std::uint64_t{1} << 32)})
                ASSERT_EQ(set.contains(probe), expected.count(probe) != 0) << "after operation " << i;
        }
        for (std::uint64_t k : expected) EXPECT_TRUE(set.contains(k));
        for (std::uint64_t k : expected) set.erase(k);
        EXPECT_TRUE(set.empty());
        EXPECT_FALSE(set.contains(expected.empty() ? 1 : *expected.begin()));
    }
}

TEST(PairSet, KeyZeroIsNeverHeldAndClearEmpties) {
    kx::physics::PairSet set;
    set.insert(0);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(0));
    set.insert(7);
    EXPECT_FALSE(set.contains(0));   // an empty slot reads 0: it must not count as found
    set.clear();
    EXPECT_FALSE(set.contains(7));
    set.insert(7);
    EXPECT_TRUE(set.contains(7));
}

} // namespace
