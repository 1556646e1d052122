#pragma once
// First-fit element ranges of one shared GPU buffer: what is free, merged with its neighbours on
// release. No graphics API here; each renderer grows its own buffer and hands the new tail in.
#include <cstdint>
#include <map>

namespace kx {

class RangeList {
public:
    static constexpr uint64_t kNone = ~0ull;

    uint64_t capacity = 0;
    std::map<uint64_t, uint64_t> free_ranges;   // first element -> length

    // The first free range of `n` elements, or kNone when none is long enough (grow, then ask
    // again). An empty range takes nothing and sits at 0.
    uint64_t Allocate(uint64_t n) {
        if (n == 0) return 0;
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            if (it->second < n) continue;
            const uint64_t at = it->first, len = it->second;
            free_ranges.erase(it);
            if (len > n) free_ranges[at + n] = len - n;
            return at;
        }
        return kNone;
    }

    // Gives a range back, joined with the free ranges it touches.
    void Free(uint64_t first, uint64_t n) {
        if (n == 0) return;
        auto next = free_ranges.find(first + n);
        if (next != free_ranges.end()) {
            n += next->second;
            free_ranges.erase(next);
        }
        auto after = free_ranges.lower_bound(first);
        if (after != free_ranges.begin()) {
            auto before = std::prev(after);
            if (before->first + before->second == first) {
                before->second += n;
                return;
            }
        }
        free_ranges[first] = n;
    }

    // The buffer grew to `new_capacity` elements: the new tail is free.
    void Extend(uint64_t new_capacity) {
        if (new_capacity <= capacity) return;
        const uint64_t old = capacity;
        capacity = new_capacity;
        Free(old, new_capacity - old);
    }

    // The capacity a buffer that must hold `n` more elements grows to.
    uint64_t GrownCapacity(uint64_t n) const { return capacity * 2 > capacity + n ? capacity * 2 : capacity + n; }
};

} // namespace kx
