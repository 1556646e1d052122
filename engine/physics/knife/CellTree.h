#pragma once
// A bounding-volume tree over the occupied cells of the knife mesh's fine grid, for the nearest-face
// search. Each leaf is one cell with the box of the faces it lists, and keeps those faces' boxes
// beside their ids in one array, so a search passes whole stretches of empty or far-away grid in
// one box test and turns most of a near cell's faces away without reading the faces themselves.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

namespace kx::knife {

class CellTree {
public:
    // One occupied cell: its place along the Morton curve of the grid and the faces it lists.
    struct Cell {
        uint64_t order = 0;
        const std::vector<uint32_t>* faces = nullptr;
    };

    // Lays the cells out along the Morton curve (their order keys are distinct) and groups them
    // by eights, level over level up to one root; then fills the boxes as `Refit` does. An empty
    // list gives an empty tree. `LeafOf(i)` is then the leaf of the i-th cell given.
    template <class FaceBox>
    void Build(std::vector<Cell> cells, const FaceBox& face_box);
    // Takes every listed face's box again (`face_box(id, lo, hi)`), and makes the leaves' boxes
    // and the inner boxes from them.
    template <class FaceBox>
    void Refit(const FaceBox& face_box);
    bool Empty() const { return cells_.empty(); }
    uint32_t LeafOf(size_t given) const { return leaf_of_given_[given]; }

    // Calls `visit(face)` for every listed face whose box lies nearer to the point than `best`
    // when it is reached (a face listed in several cells may come more than once), the cells in
    // the order of their boxes' distance; `visit` may lower `best`, which prunes what is left.
    template <class Visit>
    void Nearest(const glm::vec3& point, const float& best, const Visit& visit) const;
    // The same for the faces of one leaf only.
    template <class Visit>
    void VisitLeaf(uint32_t leaf, const glm::vec3& point, const float& best, const Visit& visit) const;

    // The Morton order of a cell given by its offsets from the grid's minimum (21 bits each).
    static uint64_t MortonOrder(uint32_t x, uint32_t y, uint32_t z);

private:
    static constexpr uint32_t kFanOut = 8;

    struct Entry {
        glm::vec3 lo;
        uint32_t face;
        glm::vec3 hi;
    };
    // The boxes of one level's nodes by blocks of kFanOut (one inner node's children), each
    // block a coordinate an array, so a node's children are read and measured together.
    struct Block {
        float lo_x[kFanOut], lo_y[kFanOut], lo_z[kFanOut], hi_x[kFanOut], hi_y[kFanOut], hi_z[kFanOut];
    };
    struct Level {
        std::vector<Block> blocks;
        size_t size = 0;
        void Resize(size_t n);
        void Set(size_t node, const glm::vec3& lo, const glm::vec3& hi);
        glm::vec3 Lo(size_t node) const;
        glm::vec3 Hi(size_t node) const;
        float SquaredGap(size_t node, const glm::vec3& point) const;
        // The squared distances from the point to the boxes of block b.
        void SquaredGaps(size_t b, const glm::vec3& point, float gaps[kFanOut]) const;
    };
    // A node still to be searched and the squared distance of its box.
    struct Pending {
        float gap;
        uint32_t level;
        uint32_t node;
    };

    // levels_[0] holds the leaves, one a cell in Morton order; node i of level k + 1 bounds
    // nodes kFanOut × i .. kFanOut × i + kFanOut − 1 of level k; the last level is the root.
    std::vector<Level> levels_;
    std::vector<Cell> cells_;
    std::vector<uint32_t> leaf_of_given_;
    // The entries of leaf k are entries_[entry_begin_[k] .. entry_begin_[k + 1]).
    std::vector<Entry> entries_;
    std::vector<uint32_t> entry_begin_;
    mutable std::vector<Pending> open_;  // the search's queue, kept between searches

    void SortAndSize(std::vector<Cell>& cells);
    void FitInnerLevels();
    void OpenChildren(const Pending& node, const glm::vec3& point, float best) const;
    // The leaf reached from the root by the child whose box is nearest at every level.
    uint32_t NearestChildLeaf(const glm::vec3& point) const;
    static float SquaredGap(const glm::vec3& lo, const glm::vec3& hi, const glm::vec3& point) {
        const glm::vec3 gap = glm::max(glm::max(lo - point, point - hi), glm::vec3(0.0f));
        return glm::dot(gap, gap);
    }
};

template <class FaceBox>
void CellTree::Build(std::vector<Cell> cells, const FaceBox& face_box) {
    SortAndSize(cells);
    cells_ = std::move(cells);
    Refit(face_box);
}

template <class FaceBox>
void CellTree::Refit(const FaceBox& face_box) {
    entries_.clear();
    entry_begin_.assign(cells_.size() + 1, 0);
    for (size_t leaf = 0; leaf < cells_.size(); ++leaf) {
        glm::vec3 cell_lo(1e30f), cell_hi(-1e30f);
        for (uint32_t face : *cells_[leaf].faces) {
            Entry entry{glm::vec3(0.0f), face, glm::vec3(0.0f)};
            face_box(face, entry.lo, entry.hi);
            cell_lo = glm::min(cell_lo, entry.lo);
            cell_hi = glm::max(cell_hi, entry.hi);
            entries_.push_back(entry);
        }
        entry_begin_[leaf + 1] = static_cast<uint32_t>(entries_.size());
        levels_[0].Set(leaf, cell_lo, cell_hi);
    }
    FitInnerLevels();
}

template <class Visit>
void CellTree::VisitLeaf(uint32_t leaf, const glm::vec3& point, const float& best, const Visit& visit) const {
    if (levels_[0].SquaredGap(leaf, point) >= best * best) return;
    for (uint32_t e = entry_begin_[leaf]; e < entry_begin_[leaf + 1]; ++e)
        if (SquaredGap(entries_[e].lo, entries_[e].hi, point) < best * best) visit(entries_[e].face);
}

template <class Visit>
void CellTree::Nearest(const glm::vec3& point, const float& best, const Visit& visit) const {
    if (cells_.empty()) return;
    // The leaf down the nearest child at every level first, for a best that prunes most of the
    // tree; then best first, so what is left is seen nearest first and mostly falls to it.
    const uint32_t first = NearestChildLeaf(point);
    VisitLeaf(first, point, best, visit);
    const auto farther = [](const Pending& a, const Pending& b) { return a.gap > b.gap; };
    open_.clear();
    const uint32_t root = static_cast<uint32_t>(levels_.size() - 1);
    float root_gap[kFanOut];
    levels_[root].SquaredGaps(0, point, root_gap);
    open_.push_back({root_gap[0], root, 0});
    while (!open_.empty()) {
        std::pop_heap(open_.begin(), open_.end(), farther);
        const Pending next = open_.back();
        open_.pop_back();
        if (next.gap >= best * best) break;
        if (next.level > 0)
            OpenChildren(next, point, best);
        else if (next.node != first)
            VisitLeaf(next.node, point, best, visit);
    }
}

} // namespace kx::knife
