/*
 * Keeps bounding boxes of cells in a tree without child pointers: node n of one level covers nodes
 * n * kFanOut onward in the level below. SortAndSize puts the cells in order of their keys and
 * sizes the levels, from the leaves at level 0 up to one root. The leaf boxes must be set before
 * FitInnerLevels merges them upward, and searches then go down from the root by squared distance.
 */
#include "physics/knife/CellTree.h"

namespace kx::knife {

namespace {

// The 21 low bits of v spread to every third bit.
uint64_t Spread(uint32_t v) {
    // Three spread values of 21 bits fill 63 of the 64 bits, and higher input bits are dropped.
    // Each step below splits the groups of bits further apart: 3 (binary 11) ends as 9 (binary
    // 1001).
    uint64_t x = v & 0x1FFFFFu;
    x = (x | x << 32) & 0x001F00000000FFFFull;
    x = (x | x << 16) & 0x001F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

} // namespace

// Interleaves the bits with x lowest, so (1, 1, 0) gives 3 and (0, 0, 1) gives 4. Cells close in
// space tend to get close keys and so share nodes.
uint64_t CellTree::MortonOrder(uint32_t x, uint32_t y, uint32_t z) {
    return Spread(x) | Spread(y) << 1 | Spread(z) << 2;
}

void CellTree::Level::Resize(size_t n) {
    size = n;
    // Boxes past the end are inverted: nothing is near them.
    Block empty;
    for (uint32_t lane = 0; lane < kFanOut; ++lane) {
        empty.lo_x[lane] = empty.lo_y[lane] = empty.lo_z[lane] = 1e30f;
        empty.hi_x[lane] = empty.hi_y[lane] = empty.hi_z[lane] = -1e30f;
    }
    // Rounds up to whole blocks and overwrites every earlier box.
    blocks.assign((n + kFanOut - 1) / kFanOut, empty);
}

void CellTree::Level::Set(size_t node, const glm::vec3& lo, const glm::vec3& hi) {
    Block& block = blocks[node / kFanOut];
    const size_t lane = node % kFanOut;
    block.lo_x[lane] = lo.x;
    block.lo_y[lane] = lo.y;
    block.lo_z[lane] = lo.z;
    block.hi_x[lane] = hi.x;
    block.hi_y[lane] = hi.y;
    block.hi_z[lane] = hi.z;
}

glm::vec3 CellTree::Level::Lo(size_t node) const {
    const Block& block = blocks[node / kFanOut];
    const size_t lane = node % kFanOut;
    return {block.lo_x[lane], block.lo_y[lane], block.lo_z[lane]};
}

glm::vec3 CellTree::Level::Hi(size_t node) const {
    const Block& block = blocks[node / kFanOut];
    const size_t lane = node % kFanOut;
    return {block.hi_x[lane], block.hi_y[lane], block.hi_z[lane]};
}

float CellTree::Level::SquaredGap(size_t node, const glm::vec3& point) const {
    return CellTree::SquaredGap(Lo(node), Hi(node), point);
}

void CellTree::Level::SquaredGaps(size_t b, const glm::vec3& point, float gaps[kFanOut]) const {
    const Block& block = blocks[b];
    for (uint32_t lane = 0; lane < kFanOut; ++lane) {
        // On each axis at most one difference is positive, and inside the box the gap is 0: for a
        // box from 0 to 1 and a point at 3, max(-3, 2, 0) gives 2.
        const float x = std::max(std::max(block.lo_x[lane] - point.x, point.x - block.hi_x[lane]), 0.0f);
        const float y = std::max(std::max(block.lo_y[lane] - point.y, point.y - block.hi_y[lane]), 0.0f);
        const float z = std::max(std::max(block.lo_z[lane] - point.z, point.z - block.hi_z[lane]), 0.0f);
        gaps[lane] = x * x + y * y + z * z;
    }
}

void CellTree::SortAndSize(std::vector<Cell>& cells) {
    std::vector<uint32_t> given(cells.size());
    for (uint32_t i = 0; i < given.size(); ++i) given[i] = i;
    std::sort(given.begin(), given.end(), [&](uint32_t a, uint32_t b) { return cells[a].order < cells[b].order; });
    std::vector<Cell> sorted(cells.size());
    leaf_of_given_.assign(cells.size(), 0);
    // Stores the inverse of the sort: with `given` {2, 0, 1}, `leaf_of_given_` becomes {1, 2, 0},
    // so a caller's old index still finds its leaf.
    for (uint32_t leaf = 0; leaf < given.size(); ++leaf) {
        sorted[leaf] = cells[given[leaf]];
        leaf_of_given_[given[leaf]] = leaf;
    }
    cells.swap(sorted);
    levels_.clear();
    if (cells.empty()) return;
    size_t count = cells.size();
    levels_.emplace_back().Resize(count);
    // With a fan-out of 8, 100 cells would make levels of 100, 13, 2 and 1. A single cell is both
    // leaf and root.
    while (count > 1) {
        count = (count + kFanOut - 1) / kFanOut;
        levels_.emplace_back().Resize(count);
    }
}

void CellTree::FitInnerLevels() {
    // Goes upward, since each level reads the finished boxes below it.
    for (size_t k = 1; k < levels_.size(); ++k) {
        const Level& below = levels_[k - 1];
        Level& level = levels_[k];
        for (size_t node = 0; node < level.size; ++node) {
            glm::vec3 lo(1e30f), hi(-1e30f);
            // The last node may have fewer children than the fan-out.
            const size_t end = std::min(below.size, (node + 1) * kFanOut);
            for (size_t child = node * kFanOut; child < end; ++child) {
                lo = glm::min(lo, below.Lo(child));
                hi = glm::max(hi, below.Hi(child));
            }
            level.Set(node, lo, hi);
        }
    }
}

void CellTree::OpenChildren(const Pending& node, const glm::vec3& point, float best) const {
    // The standard heap keeps its greatest element on top, so comparing by "farther" puts the
    // nearest node there.
    const auto farther = [](const Pending& a, const Pending& b) { return a.gap > b.gap; };
    float gaps[kFanOut];
    levels_[node.level - 1].SquaredGaps(node.node, point, gaps);
    for (uint32_t lane = 0; lane < kFanOut; ++lane) {
        // `best` is a distance and the gaps are squares. Unused lanes overflow to infinity and are
        // dropped here, even while `best` is infinite.
        if (gaps[lane] >= best * best) continue;
        open_.push_back({gaps[lane], node.level - 1, node.node * kFanOut + lane});
        std::push_heap(open_.begin(), open_.end(), farther);
    }
}

// Follows the nearest box at each level without going back, so the leaf is a good first guess and
// not surely the nearest. The tree must not be empty, as the root's level is size - 1.
uint32_t CellTree::NearestChildLeaf(const glm::vec3& point) const {
    uint32_t node = 0;
    for (size_t level = levels_.size() - 1; level > 0; --level) {
        float gaps[kFanOut];
        levels_[level - 1].SquaredGaps(node, point, gaps);
        // Lane 0 is always a real child and ties keep the lower lane, so an unused lane is never
        // chosen.
        uint32_t nearest = 0;
        for (uint32_t lane = 1; lane < kFanOut; ++lane)
            if (gaps[lane] < gaps[nearest]) nearest = lane;
        node = node * kFanOut + nearest;
    }
    // An index in sorted order, not the caller's original one.
    return node;
}

} // namespace kx::knife
