// The Lua heap's allocator: blocks keep their contents as they move between the small classes
// and the C library's, the count of live bytes follows, and freed small blocks are reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "script/ModBudget.h"

namespace {

void* Allocate(kx::ModBudget& b, void* p, size_t from, size_t to) { return kx::CountingAlloc(&b, p, from, to); }

void Fill(void* p, size_t bytes, uint8_t seed) {
    for (size_t i = 0; i < bytes; ++i) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(seed + i);
}

bool Holds(const void* p, size_t bytes, uint8_t seed) {
    for (size_t i = 0; i < bytes; ++i)
        if (static_cast<const uint8_t*>(p)[i] != static_cast<uint8_t>(seed + i)) return false;
    return true;
}

struct Resize {
    size_t from, to;
};

TEST(LuaHeapBlocks, AResizedBlockKeepsItsContentsAndTheHeapCountFollows) {
    // Within a class, across classes, small to large, large to small, large to large.
    const Resize cases[] = {{4, 12}, {12, 4}, {24, 200}, {200, 24}, {40, 600}, {600, 40}, {600, 5000}, {5000, 300}};
    for (const Resize& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        kx::ModBudget b;
        void* p = Allocate(b, nullptr, 0, c.from);
        ASSERT_NE(p, nullptr);
        Fill(p, c.from, 7);
        void* q = Allocate(b, p, c.from, c.to);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % alignof(std::max_align_t), 0u);
        EXPECT_TRUE(Holds(q, std::min(c.from, c.to), 7));
        EXPECT_EQ(b.heap, c.to);
        Fill(q, c.to, 9);  // the whole new size is writable
        EXPECT_EQ(Allocate(b, q, c.to, 0), nullptr);
        EXPECT_EQ(b.heap, 0u);
    }
}

TEST(LuaHeapBlocks, ManySmallBlocksAreApartAndAFreedOneIsGivenAgain) {
    kx::ModBudget b;
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; ++i) {  // several slabs' worth
        void* p = Allocate(b, nullptr, 0, 44);
        ASSERT_NE(p, nullptr);
        std::memcpy(p, &i, sizeof i);
        blocks.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (int i = 0; i < 20000; ++i) {
        int held = -1;
        std::memcpy(&held, blocks[i], sizeof held);
        ASSERT_EQ(held, i);
    }
    void* freed = blocks[123];
    Allocate(b, freed, 44, 0);
    void* again = Allocate(b, nullptr, 0, 40);  // of the same class
    if (kx::SmallBlocks::Small(64)) EXPECT_EQ(again, freed);  // not under AddressSanitizer
    Allocate(b, again, 40, 0);
    blocks.erase(blocks.begin() + 123);
    for (void* p : blocks) Allocate(b, p, 44, 0);
    EXPECT_EQ(b.heap, 0u);
}

} // namespace
