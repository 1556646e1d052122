#pragma once
// A set of body pairs as 64-bit keys (never 0), asked once for every pair the narrow phase looks
// at: open addressing with linear probing in a power-of-two table at most half full, so a lookup
// is a multiply, a shift and a probe or two. Erasing shifts the probe run back (no tombstones).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::physics {

class PairSet {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    bool contains(std::uint64_t key) const {
        if (count_ == 0 || key == 0) return false;
        for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return true;
            if (keys_[i] == 0) return false;
        }
    }

    void insert(std::uint64_t key) {
        if (key == 0 || contains(key)) return;
        if (2 * (count_ + 1) > keys_.size()) Rehash(keys_.empty() ? 16 : 2 * keys_.size());
        Place(key);
        ++count_;
    }

    void erase(std::uint64_t key) {
        if (count_ == 0 || key == 0) return;
        std::size_t hole = Home(key);
        while (keys_[hole] != key) {
            if (keys_[hole] == 0) return;
            hole = (hole + 1) & mask_;
        }
        keys_[hole] = 0;
        --count_;
        // Keys further along the run move into the hole unless their home lies after it.
        for (std::size_t j = (hole + 1) & mask_; keys_[j] != 0; j = (j + 1) & mask_) {
            if (((j - Home(keys_[j])) & mask_) >= ((j - hole) & mask_)) {
                keys_[hole] = keys_[j];
                keys_[j] = 0;
                hole = j;
            }
        }
    }

    void clear() {
        keys_.clear();
        mask_ = 0;
        shift_ = 63;
        count_ = 0;
    }

private:
    std::size_t Home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void Place(std::uint64_t key) {
        std::size_t i = Home(key);
        while (keys_[i] != 0) i = (i + 1) & mask_;
        keys_[i] = key;
    }
    void Rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old(capacity, 0);
        old.swap(keys_);
        mask_ = capacity - 1;
        shift_ = 64 - __builtin_ctzll(capacity);
        for (std::uint64_t key : old)
            if (key != 0) Place(key);
    }

    std::vector<std::uint64_t> keys_;
    std::size_t mask_ = 0;
    int shift_ = 63;
    std::size_t count_ = 0;
};

} // namespace kx::physics
