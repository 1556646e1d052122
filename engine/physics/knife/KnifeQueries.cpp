// The knife mesh's questions through its fine grid: inside tests by signed crossings of a ray
// along +x, and the signed distance through a tree over the occupied cells.
#include <algorithm>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "physics/knife/EditMesh.h"
#include "base/Triangles.h"

#include "physics/knife/CellTree.h"

namespace kx::knife {

namespace {

constexpr uint64_t kMostOccupancyCells = 64ull << 20;  // 8 MB of bits at most
constexpr int32_t kRingsBeforeTree = 2;  // the rings searched cell by cell before the tree

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// +1 or −1 when the ray from o along +x crosses the triangle (by the sign of its normal's x),
// else 0.
int Crossing(const glm::vec3& o, const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
    const float w = (p2.z - p0.z) * (p1.y - p0.y) - (p1.z - p0.z) * (p2.y - p0.y);
    if (w == 0.0f) return 0;
    const float w0 = ((p1.y - o.y) * (p2.z - o.z) - (p1.z - o.z) * (p2.y - o.y)) / w;
    const float w1 = ((p0.z - o.z) * (p2.y - o.y) - (p0.y - o.y) * (p2.z - o.z)) / w;
    const float w2 = 1.0f - w0 - w1;
    if (w0 < 0.0f || w1 < 0.0f || w2 < 0.0f) return 0;
    if (w0 * p0.x + w1 * p1.x + w2 * p2.x <= o.x) return 0;
    return w > 0.0f ? 1 : -1;
}

} // namespace

namespace {

// A cell's bit in the occupancy box, or false when the cell lies outside it.
bool BitOf(const glm::ivec3& cell, const glm::ivec3& gridMin, const glm::ivec3& dims, uint64_t& bit) {
    const glm::ivec3 c = cell - gridMin;
    if (glm::any(glm::lessThan(c, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(c, dims))) return false;
    bit = (static_cast<uint64_t>(c.z) * dims.y + c.y) * dims.x + c.x;
    return true;
}

glm::ivec3 CellOfKey(uint64_t key) {
    const auto coordinate = [](uint64_t field) { return static_cast<int32_t>(field & 0x1FFFFFu) - 1048576; };
    return {coordinate(key >> 42), coordinate(key >> 21), coordinate(key)};
}

} // namespace

void EditMesh::MarkOccupiedCells() const {
    occupied_ready_ = true;
    occupied_.clear();
    occupied_rank_.clear();
    occupied_lists_.clear();
    occupied_dims_ = glm::ivec3(0);
    const glm::ivec3 dims = grid_max - grid_min + 1;
    if (dims.x <= 0 || dims.y <= 0 || dims.z <= 0) return;
    const uint64_t count = static_cast<uint64_t>(dims.x) * dims.y * dims.z;
    if (count > kMostOccupancyCells) return;  // too large a box: every cell is looked up
    occupied_dims_ = dims;
    occupied_.assign((count + 63) / 64, 0);
    // One walk of the table: the bits set, and each occupied cell's bit and list kept to be put
    // in rank order once the ranks are known.
    std::vector<std::pair<uint64_t, const std::vector<uint32_t>*>> found;
    found.reserve(grid.size());
    uint64_t bit = 0;
    for (const auto& [key, faces_here] : grid)
        if (!faces_here.empty() && BitOf(CellOfKey(key), grid_min, dims, bit)) {
            occupied_[bit >> 6] |= 1ull << (bit & 63);
            found.emplace_back(bit, &faces_here);
        }
    occupied_rank_.resize(occupied_.size());
    uint32_t before = 0;
    for (size_t word = 0; word < occupied_.size(); ++word) {
        occupied_rank_[word] = before;
        before += static_cast<uint32_t>(__builtin_popcountll(occupied_[word]));
    }
    occupied_lists_.assign(before, nullptr);
    for (const auto& [cell, list] : found) {
        const uint64_t below = occupied_[cell >> 6] & ((1ull << (cell & 63)) - 1);
        occupied_lists_[occupied_rank_[cell >> 6] + static_cast<uint32_t>(__builtin_popcountll(below))] = list;
    }
}

const std::vector<uint32_t>* EditMesh::CellFaces(int32_t x, int32_t y, int32_t z) const {
    if (!occupied_ready_) MarkOccupiedCells();
    if (occupied_.empty()) {
        const auto cell = grid.find(CellKey(x, y, z));
        return cell == grid.end() || cell->second.empty() ? nullptr : &cell->second;
    }
    uint64_t bit = 0;
    if (!BitOf(glm::ivec3(x, y, z), grid_min, occupied_dims_, bit)) return nullptr;
    const uint64_t word = occupied_[bit >> 6];
    if (!((word >> (bit & 63)) & 1u)) return nullptr;
    const uint64_t below = word & ((1ull << (bit & 63)) - 1);
    return occupied_lists_[occupied_rank_[bit >> 6] + static_cast<uint32_t>(__builtin_popcountll(below))];
}

template <class Filter>
bool EditMesh::CrossingsInside(const glm::vec3& point, const Filter& counts) const {
    if (faces.empty()) return false;
    const float d = std::max(0.001f, glm::length(bounds_max - bounds_min));
    const glm::vec3 o = point + glm::vec3(0.0f, 1.3719e-6f, 2.1173e-6f) * d;
    for (int axis = 0; axis < 3; ++axis)
        if (!(o[axis] >= bounds_min[axis] - epsilon && o[axis] <= bounds_max[axis] + epsilon)) return false;
    const glm::ivec3 c = CellOf(o);
    const int32_t mark = ++query_mark;
    MakeFaceBoxes();
    int sum = 0;
    RowCells(std::max(c.x, grid_min.x), c.y, c.z, [&](const std::vector<uint32_t>& cell) {
        for (uint32_t id : cell) {
            FaceBox& box = face_boxes[id];
            if (box.mark == mark) continue;
            box.mark = mark;
            // The ray misses a face whose box lies beside or behind it.
            if (o.y < box.lo.y || o.y > box.hi.y || o.z < box.lo.z || o.z > box.hi.z || box.hi.x <= o.x) continue;
            const Face& f = faces[id];
            if (!f.alive) continue;
            if (!counts(id, f)) continue;
            sum += Crossing(o, positions[f.v[0]], positions[f.v[1]], positions[f.v[2]]);
        }
    });
    return sum > 0;
}

// The occupied cells (x, y, z) for x from x0 to the grid's end, by the set bits of the row: the
// row's cells are consecutive bits, so empty stretches pass a word at a time.
template <class Visit>
void EditMesh::RowCells(int32_t x0, int32_t y, int32_t z, const Visit& visit) const {
    if (!occupied_ready_) MarkOccupiedCells();
    if (occupied_.empty()) {
        for (int32_t x = x0; x <= grid_max.x; ++x)
            if (const std::vector<uint32_t>* cell = CellFaces(x, y, z)) visit(*cell);
        return;
    }
    uint64_t first = 0, last = 0;
    if (!BitOf(glm::ivec3(x0, y, z), grid_min, occupied_dims_, first) ||
        !BitOf(glm::ivec3(grid_max.x, y, z), grid_min, occupied_dims_, last))
        return;
    for (uint64_t word = first >> 6; word <= last >> 6; ++word) {
        uint64_t bits = occupied_[word];
        if (word == first >> 6) bits &= ~0ull << (first & 63);
        if (word == last >> 6 && (last & 63) != 63) bits &= (1ull << ((last & 63) + 1)) - 1;
        while (bits) {
            const uint64_t bit = static_cast<uint64_t>(__builtin_ctzll(bits));
            const uint64_t below = occupied_[word] & ((1ull << bit) - 1);
            visit(*occupied_lists_[occupied_rank_[word] + static_cast<uint32_t>(__builtin_popcountll(below))]);
            bits &= bits - 1;
        }
    }
}

bool EditMesh::IsInside(const glm::vec3& point, int32_t group) const {
    return CrossingsInside(point, [&](uint32_t, const Face& f) {
        return group < 0 || (f.surface < surfaces.size() && surfaces[f.surface].group == group);
    });
}

bool EditMesh::IsInsideLabelled(const glm::vec3& point, const std::vector<int32_t>& labels, int32_t label) const {
    return CrossingsInside(point, [&](uint32_t id, const Face&) { return id < labels.size() && labels[id] == label; });
}

void EditMesh::NearerFace(const glm::vec3& point, uint32_t face, float& best) const {
    FaceBox& box = face_boxes[face];
    if (box.mark == query_mark) return;
    box.mark = query_mark;
    const Face& f = faces[face];
    if (!f.alive) return;
    const glm::vec3 &a = positions[f.v[0]], &b = positions[f.v[1]], &c = positions[f.v[2]];
    best = std::min(best, glm::length(ClosestPointOnTriangle(point, a, b, c) - point));
}

void EditMesh::NearestInCell(const glm::vec3& point, int32_t x, int32_t y, int32_t z, float& best) const {
    // A cell no nearer than the best holds no nearer part of a face: a face's nearer part lies in
    // a nearer cell it is listed in too.
    const glm::vec3 lo = glm::vec3(x, y, z) * cell_size, hi = lo + cell_size;
    const glm::vec3 gap = glm::max(glm::max(lo - point, point - hi), glm::vec3(0.0f));
    if (glm::dot(gap, gap) >= best * best) return;
    uint64_t bit = 0;
    if (!BitOf(glm::ivec3(x, y, z), grid_min, occupied_dims_, bit)) return;
    const uint64_t word = occupied_[bit >> 6];
    if (!((word >> (bit & 63)) & 1u)) return;
    const uint64_t below = word & ((1ull << (bit & 63)) - 1);
    const uint32_t leaf = occupied_leaf_[occupied_rank_[bit >> 6] + static_cast<uint32_t>(__builtin_popcountll(below))];
    cell_tree_->VisitLeaf(leaf, point, best, [&](uint32_t face) { NearerFace(point, face, best); });
}

// The cells of the ring's shell, kept inside grid_min .. grid_max on every axis.
void EditMesh::NearestInRing(const glm::vec3& point, const glm::ivec3& c, int32_t ring, float& best) const {
    const glm::ivec3 lo = glm::max(c - ring, grid_min), hi = glm::min(c + ring, grid_max);
    for (int32_t z = lo.z; z <= hi.z; ++z)
        for (int32_t y = lo.y; y <= hi.y; ++y) {
            const bool shell = std::abs(z - c.z) == ring || std::abs(y - c.y) == ring;
            if (shell) {
                for (int32_t x = lo.x; x <= hi.x; ++x) NearestInCell(point, x, y, z, best);
                continue;
            }
            const int32_t left = c.x - ring, right = c.x + ring;
            if (left >= lo.x && left <= hi.x) NearestInCell(point, left, y, z, best);
            if (ring > 0 && right >= lo.x && right <= hi.x) NearestInCell(point, right, y, z, best);
        }
}

// A lower bound of the distance from the point to any face outside the rings 0 .. ring around
// cell c: the nearest of the half-spaces beyond those rings' box on the sides where the grid
// goes on; 1e30 when the rings cover the grid.
float EditMesh::BeyondRings(const glm::vec3& point, const glm::ivec3& c, int32_t ring) const {
    float bound = 1e30f;
    for (int axis = 0; axis < 3; ++axis) {
        if (grid_min[axis] < c[axis] - ring)
            bound = std::min(bound, std::max(0.0f, point[axis] - static_cast<float>(c[axis] - ring) * cell_size));
        if (grid_max[axis] > c[axis] + ring)
            bound = std::min(bound, std::max(0.0f, static_cast<float>(c[axis] + ring + 1) * cell_size - point[axis]));
    }
    return bound;
}

bool EditMesh::NearestInRings(const glm::vec3& point, float& best) const {
    if (occupied_leaf_.empty()) return false;
    const glm::vec3 q = glm::clamp(point, bounds_min, bounds_max);
    const float o = glm::length(point - q);
    const glm::ivec3 c = CellOf(q);
    for (int32_t i = 0; i <= kRingsBeforeTree; ++i) {
        NearestInRing(point, c, i, best);
        if (best <= static_cast<float>(i) * cell_size - o) return true;
        const float beyond = BeyondRings(point, c, i);
        if (best <= beyond || beyond >= 1e30f) return true;
    }
    return false;
}

// The tree's leaves are the grid's occupied cells, taken in the order of the occupancy bits when
// there are bits (so a ring's cell finds its leaf by its bit) and from the grid's table without.
void EditMesh::MakeCellTree() const {
    MakeFaceBoxes();
    if (!occupied_ready_) MarkOccupiedCells();
    const auto box_of = [this](uint32_t face, glm::vec3& lo, glm::vec3& hi) {
        lo = face_boxes[face].lo;
        hi = face_boxes[face].hi;
    };
    if (!cell_tree_) cell_tree_ = std::make_unique<CellTree>();
    if (!cell_tree_ready_) {
        std::vector<CellTree::Cell> cells;
        const auto add = [&](const glm::ivec3& cell, const std::vector<uint32_t>* list) {
            const glm::ivec3 offset = cell - grid_min;
            cells.push_back({CellTree::MortonOrder(static_cast<uint32_t>(offset.x), static_cast<uint32_t>(offset.y),
                                                   static_cast<uint32_t>(offset.z)),
                             list});
        };
        if (!occupied_.empty()) {
            cells.reserve(occupied_lists_.size());
            for (size_t word = 0; word < occupied_.size(); ++word)
                for (uint64_t bits = occupied_[word]; bits; bits &= bits - 1) {
                    const uint64_t bit = word * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
                    const uint64_t row = bit / static_cast<uint64_t>(occupied_dims_.x);
                    add(grid_min + glm::ivec3(static_cast<int32_t>(bit % static_cast<uint64_t>(occupied_dims_.x)),
                                             static_cast<int32_t>(row % static_cast<uint64_t>(occupied_dims_.y)),
                                             static_cast<int32_t>(row / static_cast<uint64_t>(occupied_dims_.y))),
                        occupied_lists_[cells.size()]);
                }
        } else {
            for (const auto& [key, faces_here] : grid)
                if (!faces_here.empty()) add(CellOfKey(key), &faces_here);
        }
        cell_tree_->Build(cells, box_of);
        occupied_leaf_.clear();
        if (!occupied_.empty())
            for (size_t i = 0; i < cells.size(); ++i) occupied_leaf_.push_back(cell_tree_->LeafOf(i));
    } else {
        cell_tree_->Refit(box_of);
    }
    cell_tree_ready_ = cell_boxes_ready_ = true;
}

void EditMesh::MakeFaceBoxes() const {
    if (face_boxes.size() == faces.size()) return;
    face_boxes.assign(faces.size(), FaceBox{});
    for (uint32_t face = 0; face < faces.size(); ++face) RefreshFaceBox(face);
}

// The nearest live indexed face: the first rings of cells around the point, as far as they settle
// it, then the cell tree, which visits every cell whose faces' box lies nearer than the best so
// far, so the answer is the nearest of them all; each cell is visited once at most, so a query
// inside a hollow mesh ends after the occupied cells at the worst.
float EditMesh::SignedDistance(const glm::vec3& point) const {
    if (faces.empty() || !Finite(point)) return -1e30f;
    if (!cell_tree_ready_ || !cell_boxes_ready_ || face_boxes.size() != faces.size()) MakeCellTree();
    if (cell_tree_->Empty()) return -1e30f;
    ++query_mark;
    float best = 1e30f;
    if (!NearestInRings(point, best))
        cell_tree_->Nearest(point, best, [&](uint32_t face) { NearerFace(point, face, best); });
    if (best >= 1e30f) return -1e30f;
    return IsInside(point, -1) ? best : -best;
}

} // namespace kx::knife
