#pragma once
// The environment data buffer both lit programs read (vec4 entries): the ocean's waves, the
// weather, the ground's header and cells, the characters' surface table and the vegetation's
// trample map and wakes, each block at its fixed place. Producers hand their block's data here;
// what they hand beyond their block's size is cut, so no block ever writes into the next one or
// past the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include <glm/vec4.hpp>

namespace kx {

enum class EnvironmentBlock { Ocean, Weather, GroundHeader, GroundCells, CharacterSurfaces, Vegetation };

struct EnvironmentSpan {
    uint32_t first = 0, count = 0;   // in vec4 entries
};

constexpr uint32_t kEnvironmentEntries = 51250;   // 820,000 bytes

constexpr EnvironmentSpan EnvironmentBlockSpan(EnvironmentBlock block) {
    switch (block) {
    case EnvironmentBlock::Ocean: return {0, 24576};
    case EnvironmentBlock::Weather: return {24576, 1030};
    case EnvironmentBlock::GroundHeader: return {25606, 2};
    case EnvironmentBlock::GroundCells: return {25608, 16384};
    case EnvironmentBlock::CharacterSurfaces: return {41992, 1024};
    case EnvironmentBlock::Vegetation: return {43016, 8234};
    }
    return {};
}

// Copies a producer's data into its block of the buffer, within the block and the buffer; the
// entries copied.
inline size_t WriteEnvironmentBlock(std::span<glm::vec4> buffer, EnvironmentBlock block,
                                    std::span<const glm::vec4> data) {
    const EnvironmentSpan s = EnvironmentBlockSpan(block);
    if (s.first >= buffer.size()) return 0;
    size_t n = data.size() < s.count ? data.size() : s.count;
    if (n > buffer.size() - s.first) n = buffer.size() - s.first;
    for (size_t i = 0; i < n; ++i) buffer[s.first + i] = data[i];
    return n;
}

// A renderer's copy of one block: whether it holds the producer's data, and which version.
struct EnvironmentCopy {
    bool holds = false;
    uint64_t version = 0;

    // True when the block must be copied now (no copy yet, or the producer's version moved on);
    // the copy then counts as holding `current`.
    bool Stale(uint64_t current) {
        if (holds && version == current) return false;
        holds = true;
        version = current;
        return true;
    }
};

} // namespace kx
