/*
 * Turns a part list into a welded triangle surface and supplies the elementary edits on it. The
 * constructor runs the build steps in a fixed order, each reading what earlier ones left in the
 * builder or the mesh, and the last steps add the faces through the same AddFace that later edits
 * use. AddFace and KillFace keep the per-vertex lists to live faces, while grid cells and chunks
 * still list the ids of dead ones, so their readers have to test `alive`. Edits also clear the
 * ready flags of the lazily made query structures.
 */
#include "physics/knife/EditMesh.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "base/Log.h"
#include "base/Triangles.h"
#include "physics/knife/CellTree.h"

namespace kx::knife {

namespace {

// CellKey adds 1048576 and keeps 21 bits, so cells within ±1000000 map to 48576 .. 2048576, below
// 2097152, and cannot wrap into each other.
constexpr int32_t kMostCell = 1000000;
constexpr int32_t kMostIndexedSpan = 512;
constexpr size_t kMostFronts = 32;

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// floor(c) clamped to ±1000000, NaN counting as the low end.
int32_t FloorCell(float c) {
    // Written as a negated test so that NaN is caught here too; casting NaN to an integer is
    // undefined.
    if (!(c > -kMostCell)) return -kMostCell;
    if (c > kMostCell) return kMostCell;
    const int32_t i = static_cast<int32_t>(c);
    // The cast drops the fraction towards zero, so negatives need a step down: −2.5 casts to −2
    // and becomes −3, while −2.0 stays −2.
    return c < static_cast<float>(i) ? i - 1 : i;
}

// A position in whole weld steps, rounded per axis. Vertices weld when they round alike, not by
// distance: 0.6 and 1.4 steps both give 1, yet 0.49 and 0.51 give 0 and 1 and stay apart.
struct WeldKey {
    long long x, y, z;
    bool operator==(const WeldKey&) const = default;
};
struct WeldHash {
    size_t operator()(const WeldKey& k) const {
        uint64_t h = static_cast<uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<uint64_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// A source triangle that survived welding.
struct KeptTriangle {
    // `v` holds welded vertices and `corner` indexes the mesh's corners; entry k of both is the
    // same triangle corner, so they have to be reordered together.
    uint32_t v[3];
    uint32_t corner[3];
    uint32_t part;
    int32_t group = 0;  // the new group: source group and connected piece
};

// The build of an edit mesh from a part list, a function per step.
class EditMeshBuild {
public:
    EditMeshBuild(EditMesh& mesh, const PartList& parts) : mesh_(mesh), parts_(parts) {}

    // Returns false when the mesh stays empty.
    bool MeasureSource(const std::string& name);
    void SetTolerances();
    void Weld();
    void KeepTriangles();
    void NumberIslands();
    void Orient();
    void FineCell();
    void CoarseChunks();
    void AddFaces();
    void MeasureCapArea();

private:
    EditMesh& mesh_;
    const PartList& parts_;
    size_t vertex_count_ = 0, triangle_count_ = 0;
    double diagonal_ = 0.0, weld_step_ = 1e-7;
    std::vector<std::vector<uint32_t>> vertex_of_;  // per part, per source vertex: the welded vertex
    std::vector<uint32_t> first_corner_;            // per part: its first corner
    std::vector<KeptTriangle> kept_;
    // Summed per kept triangle, so an edge shared by two triangles counts twice in both the sum
    // and the count.
    double edge_sum_ = 0.0;
    size_t edge_count_ = 0;
};

// Grows the bounds over the finite positions, but counts every vertex and triangle as given,
// before welding or dropping, so the size limit applies to the raw input.
bool EditMeshBuild::MeasureSource(const std::string& name) {
    for (const cut::MeshPart& part : parts_) {
        for (const Vertex& v : part.vertices)
            if (Finite(v.position)) {
                mesh_.bounds_min = glm::min(mesh_.bounds_min, v.position);
                mesh_.bounds_max = glm::max(mesh_.bounds_max, v.position);
            }
        vertex_count_ += part.vertices.size();
        triangle_count_ += part.indices.size() / 3;
    }
    const bool too_big = triangle_count_ > kMostTriangles;
    if (too_big)
        Log(LogLevel::Warn, "knife: '%s' has %zu triangles, more than %zu; its knife mesh stays empty",
            name.empty() ? "(unnamed)" : name.c_str(), triangle_count_, kMostTriangles);
    // The bounds start inverted (1e30, −1e30), so min above max means that no position was finite.
    // The reset to zero keeps that inverted box from readers of the empty mesh.
    if (too_big || vertex_count_ == 0 || triangle_count_ == 0 || mesh_.bounds_min.x > mesh_.bounds_max.x) {
        mesh_.bounds_min = mesh_.bounds_max = glm::vec3(0.0f);
        return false;
    }
    return true;
}

// Scales the tolerances with the object, with floors for tiny ones. A diagonal of 2 gives an
// epsilon of 4e-6 and a weld step of 2e-5.
void EditMeshBuild::SetTolerances() {
    const glm::dvec3 extent = glm::dvec3(mesh_.bounds_max) - glm::dvec3(mesh_.bounds_min);
    diagonal_ = std::max(1e-4, glm::length(extent));
    mesh_.epsilon = static_cast<float>(std::max(1e-7, 2e-6 * diagonal_));
    weld_step_ = std::max(1e-7, diagonal_ * 1e-5);
    mesh_.positions.reserve(2 * vertex_count_);
    mesh_.vertex_faces.reserve(2 * vertex_count_);
    mesh_.corners.reserve(2 * vertex_count_);
}

// The first vertex to reach a key sets the welded position, and later ones share its id. Every
// source vertex still appends its own corner, so a corner is found as the part's first corner plus
// the source index.
void EditMeshBuild::Weld() {
    std::unordered_map<WeldKey, uint32_t, WeldHash> welded;
    welded.reserve(vertex_count_);
    const double q = weld_step_;
    for (const cut::MeshPart& part : parts_) {
        first_corner_.push_back(static_cast<uint32_t>(mesh_.corners.size()));
        std::vector<uint32_t>& ids = vertex_of_.emplace_back();
        ids.reserve(part.vertices.size());
        for (Vertex corner : part.vertices) {
            // A bad vertex moves to the origin instead of being dropped, which keeps the ids and
            // corners aligned with the source indices.
            if (!Finite(corner.position)) corner.position = glm::vec3(0.0f);
            const glm::vec3& p = corner.position;
            const WeldKey key{std::llround(p.x / q), std::llround(p.y / q), std::llround(p.z / q)};
            const auto [it, added] = welded.try_emplace(key, static_cast<uint32_t>(mesh_.positions.size()));
            if (added) mesh_.AddVertex(p);
            ids.push_back(it->second);
            mesh_.corners.push_back(corner);
        }
    }
}

void EditMeshBuild::KeepTriangles() {
    for (uint32_t p = 0; p < parts_.size(); ++p) {
        const cut::MeshPart& part = parts_[p];
        const size_t count = part.vertices.size();
        // Stops before an incomplete last triple: with 8 indices, t takes 0 and 3.
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const uint32_t* idx = &part.indices[t];
            if (idx[0] >= count || idx[1] >= count || idx[2] >= count) continue;
            KeptTriangle kept;
            kept.part = p;
            for (int k = 0; k < 3; ++k) {
                kept.v[k] = vertex_of_[p][idx[k]];
                kept.corner[k] = first_corner_[p] + idx[k];
            }
            // Tested after welding, which can merge corners that were distinct in the source. Such
            // a triangle has no area and would enter one vertex's face list twice.
            if (kept.v[0] == kept.v[1] || kept.v[1] == kept.v[2] || kept.v[0] == kept.v[2]) continue;
            for (int k = 0; k < 3; ++k)
                edge_sum_ += glm::length(mesh_.positions[kept.v[(k + 1) % 3]] - mesh_.positions[kept.v[k]]);
            edge_count_ += 3;
            kept_.push_back(kept);
        }
    }
}

// Joins vertices across all triangles before asking for any root, since roots change while sets
// merge. Triangles that share a single welded vertex count as connected. The source group is part
// of the key, so touching triangles of different groups still get different numbers, counted from
// 0 in triangle order.
void EditMeshBuild::NumberIslands() {
    UnionFind sets(mesh_.positions.size());
    for (const KeptTriangle& t : kept_) {
        sets.Join(t.v[0], t.v[1]);
        sets.Join(t.v[0], t.v[2]);
    }
    std::unordered_map<uint64_t, int32_t, EditMesh::U64Hash> numbers;  // (source group, root)
    for (KeptTriangle& t : kept_) {
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(parts_[t.part].group)) << 32) | sets.Find(t.v[0]);
        t.group = numbers.try_emplace(key, static_cast<int32_t>(numbers.size())).first->second;
    }
}

// Sums the signed volumes of the tetrahedra from the lower bounds corner to each triangle,
// positive where the winding faces outwards. Corners (1,0,0), (0,1,0), (0,0,1) relative to it add
// +1/6. The sum is per source group, not per island, so a group's parts turn together or not at
// all, and a volume near zero leaves the winding alone.
void EditMeshBuild::Orient() {
    const glm::vec3 m = mesh_.bounds_min;
    std::vector<double> part_volumes(parts_.size(), 0.0);
    for (const KeptTriangle& t : kept_) {
        const glm::vec3 a = mesh_.positions[t.v[0]] - m, b = mesh_.positions[t.v[1]] - m, c = mesh_.positions[t.v[2]] - m;
        part_volumes[t.part] += static_cast<double>(glm::dot(a, glm::cross(b, c))) / 6.0;
    }
    std::map<int32_t, double> volumes;  // by source group
    for (size_t p = 0; p < parts_.size(); ++p) volumes[parts_[p].group] += part_volumes[p];
    std::vector<uint8_t> turn(parts_.size());
    for (size_t p = 0; p < parts_.size(); ++p) turn[p] = volumes[parts_[p].group] < -1e-9;
    for (KeptTriangle& t : kept_)
        if (turn[t.part]) {
            // Exchanging two corners reverses the winding; the attributes have to follow their
            // vertices.
            std::swap(t.v[1], t.v[2]);
            std::swap(t.corner[1], t.corner[2]);
        }
}

// Takes twice the mean edge as the cell, held between 1/256 and 1/6 of the diagonal. For a
// diagonal of 1, a mean of 0.05 gives 0.1, 0.001 gives 1/256 and 0.2 gives 1/6.
void EditMeshBuild::FineCell() {
    const double d = diagonal_;
    const double mean = edge_count_ > 0 ? edge_sum_ / static_cast<double>(edge_count_) : 0.05 * d;
    const double cell = 2.0 * mean > d / 6.0 ? d / 6.0 : std::max(d / 256.0, 2.0 * mean);
    mesh_.cell_size = static_cast<float>(cell);
    // Inverted and outside the clamped cell range, so the first indexed face sets both ends.
    mesh_.grid_min = glm::ivec3(1048576);
    mesh_.grid_max = glm::ivec3(-1048576);
}

// Aims at about 1500 triangles a chunk, with `k` as chunks per unit length. 12000 triangles in a
// 2×1×1 box give n = 8 and k ≈ 1.59, hence 3×2×2 chunks. For a flat box the floored volume makes k
// huge: its long axes stop at 4 and the flat one gets 1.
void EditMeshBuild::CoarseChunks() {
    const float n = static_cast<float>(kept_.size()) / 1500.0f;
    const glm::vec3 e = mesh_.bounds_max - mesh_.bounds_min;
    const float k = std::cbrt(std::max(1.0f, n) / std::max(1e-12f, e.x * e.y * e.z));
    for (int axis = 0; axis < 3; ++axis) {
        const float cells = std::round(e[axis] * k);
        mesh_.chunk_dims[axis] = cells >= 4.0f ? 4 : cells >= 1.0f ? static_cast<int32_t>(cells) : 1;
    }
}

void EditMeshBuild::AddFaces() {
    mesh_.faces.reserve(2 * kept_.size());
    mesh_.face_mark.reserve(2 * kept_.size());
    mesh_.grid.reserve(kept_.size());
    std::vector<uint32_t> valence(mesh_.positions.size(), 0);
    for (const KeptTriangle& t : kept_)
        for (uint32_t v : t.v) ++valence[v];
    // Counting the valences first lets each vertex list allocate once at its exact size.
    for (size_t v = 0; v < valence.size(); ++v) mesh_.vertex_faces[v].reserve(valence[v]);
    for (const KeptTriangle& t : kept_) {
        const cut::MeshPart& part = parts_[t.part];
        EditMesh::Face templ;
        templ.surface = mesh_.SurfaceIndex(part.material, t.group, part.cap);
        templ.piece = 0;
        templ.sweep = -1;
        const glm::vec3 centroid =
            (mesh_.positions[t.v[0]] + mesh_.positions[t.v[1]] + mesh_.positions[t.v[2]]) / 3.0f;
        // The chunk has to be known before AddFace, which files the new id under it.
        templ.chunk = mesh_.ChunkFor(static_cast<int32_t>(templ.surface), centroid);
        mesh_.AddFace(t.v, t.corner, templ, kNone);
    }
}

// Does not test `alive`, which holds because it runs straight after AddFaces, when nothing has
// been killed.
void EditMeshBuild::MeasureCapArea() {
    double area = 0.0;
    for (const EditMesh::Face& f : mesh_.faces) {
        if (!mesh_.surfaces[f.surface].cap) continue;
        const glm::vec3 &a = mesh_.positions[f.v[0]], &b = mesh_.positions[f.v[1]], &c = mesh_.positions[f.v[2]];
        area += 0.5 * glm::length(glm::cross(b - a, c - a));
    }
    mesh_.cap_area = static_cast<float>(area);
}

} // namespace

// ---- build

EditMesh::EditMesh(const PartList& parts, const std::string& name) {
    // The order matters: KeepTriangles needs the welded ids, FineCell the edge sums, and AddFaces
    // the final winding, cell size and chunk dimensions.
    EditMeshBuild build(*this, parts);
    if (!build.MeasureSource(name)) return;
    build.SetTolerances();
    build.Weld();
    build.KeepTriangles();
    build.NumberIslands();
    build.Orient();
    build.FineCell();
    build.CoarseChunks();
    build.AddFaces();
    build.MeasureCapArea();
    std::vector<std::vector<cut::MeshPart>> unused;
    // No piece reaches a volume of 1e30, so this first labelling hands out no parts.
    LabelKnifeParts(*this, 1e30f, unused);
}

// Defined here, where CellTree is complete; the header only declares it, and destroying the
// unique_ptr needs the full type.
EditMesh::EditMesh(EditMesh&&) noexcept = default;
EditMesh& EditMesh::operator=(EditMesh&&) noexcept = default;
EditMesh::~EditMesh() = default;

// ---- elementary edits

uint32_t EditMesh::AddVertex(const glm::vec3& position) {
    // Both arrays grow together, so a vertex id indexes either.
    positions.push_back(position);
    vertex_faces.emplace_back();
    return static_cast<uint32_t>(positions.size() - 1);
}

uint32_t EditMesh::AddFace(const uint32_t v[3], const uint32_t corner[3], const Face& templ, uint32_t parent) {
    const uint32_t id = static_cast<uint32_t>(faces.size());
    // Copied before `faces` grows, so `templ` may refer to an element of it.
    Face face = templ;
    for (int k = 0; k < 3; ++k) {
        face.v[k] = v[k];
        face.corner[k] = corner[k];
    }
    face.alive = 1;
    if (parent >= faces.size()) parent = kNone;
    // Flattens ancestry to the sweep's start. With a base of 100, face 120 cut from 40 gets origin
    // 40, and 130 cut from 120 takes over that 40; both are listed as children of 40.
    face.origin = parent == kNone ? id : parent < sweep_face_base ? parent : faces[parent].origin;
    if (parent != kNone) sweep_children[face.origin].push_back(id);
    faces.push_back(face);
    face_mark.push_back(0);
    // An empty array means the boxes are not made yet. Once made, the slot has to exist before the
    // refresh, which ignores ids past the end.
    if (!face_boxes.empty()) {
        face_boxes.emplace_back();
        RefreshFaceBox(id);
    }
    for (int k = 0; k < 3; ++k) vertex_faces[v[k]].push_back(id);
    IndexFace(id);
    if (face.chunk < chunks.size()) {
        chunks[face.chunk].faces.push_back(id);
        chunks[face.chunk].dirty = true;
    }
    ++alive_faces;
    return id;
}

// The slot stays, so other face ids remain valid. A second kill returns early and does not lower
// the live count again.
void EditMesh::KillFace(uint32_t face) {
    if (face >= faces.size() || !faces[face].alive) return;
    Face& f = faces[face];
    f.alive = 0;
    for (uint32_t v : f.v) {
        std::vector<uint32_t>& list = vertex_faces[v];
        // Removal moves the last id into the gap, so the list's order changes; a caller walking
        // this vertex's list while killing needs its own copy.
        const auto it = std::find(list.begin(), list.end(), face);
        if (it == list.end()) continue;
        *it = list.back();
        list.pop_back();
    }
    if (f.chunk < chunks.size()) chunks[f.chunk].dirty = true;
    --alive_faces;
}

// Materials match by pointer, not by content.
uint32_t EditMesh::SurfaceIndex(const std::shared_ptr<Material>& material, int32_t group, bool cap) {
    for (uint32_t i = 0; i < surfaces.size(); ++i)
        if (surfaces[i].material == material && surfaces[i].group == group && surfaces[i].cap == cap) return i;
    surfaces.push_back({material, group, cap});
    return static_cast<uint32_t>(surfaces.size() - 1);
}

uint32_t EditMesh::ChunkFor(int32_t surface, const glm::vec3& point) {
    int32_t c[3];
    for (int axis = 0; axis < 3; ++axis) {
        const int32_t n = chunk_dims[axis];
        const float t = (point[axis] - bounds_min[axis]) / std::max(1e-9f, bounds_max[axis] - bounds_min[axis]) * n;
        // The negated test sends NaN and points below the bounds to 0, and points past the end go
        // to the last chunk, all before the cast. With bounds 0 .. 2 and n = 4, 1.3 gives t = 2.6
        // and chunk 2.
        c[axis] = !(t > 0.0f) ? 0 : t >= static_cast<float>(n - 1) ? n - 1 : static_cast<int32_t>(t);
    }
    const uint32_t cell = static_cast<uint32_t>((c[2] * chunk_dims.y + c[1]) * chunk_dims.x + c[0]);
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(surface)) << 32) | cell;
    // The size test also covers the start, when no chunk has been remembered and the stored key
    // means nothing.
    if (last_chunk_ < chunks.size() && last_chunk_key_ == key) return last_chunk_;  // runs of faces share one
    const auto [it, added] = chunk_index.try_emplace(key, static_cast<uint32_t>(chunks.size()));
    if (added) {
        Chunk chunk;
        chunk.surface = surface;
        chunk.cell = cell;
        chunks.push_back(std::move(chunk));
    }
    last_chunk_key_ = key;
    last_chunk_ = it->second;
    return it->second;
}

// Cells count from the mesh's origin, not from grid_min, so growth of the grid leaves existing
// keys valid.
glm::ivec3 EditMesh::CellOf(const glm::vec3& point) const {
    return {FloorCell(point.x / cell_size), FloorCell(point.y / cell_size), FloorCell(point.z / cell_size)};
}

// The offset makes negative cells positive: −1 becomes 1048575 and 0 becomes 1048576. Each axis
// then has 21 bits of its own, z lowest.
uint64_t EditMesh::CellKey(int32_t x, int32_t y, int32_t z) {
    const auto field = [](int32_t c) { return static_cast<uint64_t>(static_cast<uint32_t>(c + 1048576) & 0x1FFFFFu); };
    return (field(x) << 42) | (field(y) << 21) | field(z);
}

void EditMesh::RefreshFaceBox(uint32_t face) const {
    if (face >= face_boxes.size()) return;   // not made yet
    cell_boxes_ready_ = false;
    const Face& f = faces[face];
    const glm::vec3 &a = positions[f.v[0]], &b = positions[f.v[1]], &c = positions[f.v[2]];
    face_boxes[face].lo = glm::min(a, glm::min(b, c));
    face_boxes[face].hi = glm::max(a, glm::max(b, c));
}

void EditMesh::IndexFace(uint32_t face) {
    const Face& f = faces[face];
    const glm::vec3 &a = positions[f.v[0]], &b = positions[f.v[1]], &c = positions[f.v[2]];
    const glm::ivec3 lo = CellOf(glm::min(a, glm::min(b, c))), hi = CellOf(glm::max(a, glm::max(b, c)));
    const glm::ivec3 span = hi - lo;
    // A face this long is listed in no cell and leaves the grid's extent as it was.
    if (span.x > kMostIndexedSpan || span.y > kMostIndexedSpan || span.z > kMostIndexedSpan) return;
    // Has to be tested before the extent widens below: the occupancy bits are laid out over the
    // old extent and no longer fit a larger one.
    if (glm::any(glm::lessThan(lo, grid_min)) || glm::any(glm::greaterThan(hi, grid_max)))
        occupied_ready_ = cell_tree_ready_ = false;
    cell_boxes_ready_ = false;
    grid_min = glm::min(grid_min, lo);
    grid_max = glm::max(grid_max, hi);
    const bool large = span.x > 2 || span.y > 2 || span.z > 2;
    // Half a cell's diagonal (√3/2 of its side) plus the tolerance. A triangle touching a cell
    // comes within this of its centre, so the test drops no touched cell, though it may keep a few
    // near misses. Faces spanning at most three cells an axis skip it and take their whole box.
    const float reach = 0.8660254f * cell_size + epsilon;
    for (int32_t z = lo.z; z <= hi.z; ++z)
        for (int32_t y = lo.y; y <= hi.y; ++y)
            for (int32_t x = lo.x; x <= hi.x; ++x) {
                if (large) {
                    const glm::vec3 centre = (glm::vec3(x, y, z) + 0.5f) * cell_size;
                    if (glm::length(ClosestPointOnTriangle(centre, a, b, c) - centre) > reach) continue;
                }
                std::vector<uint32_t>& cell = grid[CellKey(x, y, z)];
                // A first face makes a new occupied cell, which the bits and the tree lack. Adding
                // to a filled cell leaves its vector in place, so pointers to that list still
                // hold.
                if (cell.empty()) occupied_ready_ = cell_tree_ready_ = false;
                cell.push_back(face);
            }
}

// Dead faces have left the vertex lists, so only live edges count. Equal ids give true when a live
// face uses that vertex.
bool EditMesh::HasEdge(uint32_t a, uint32_t b) const {
    if (a >= vertex_faces.size()) return false;
    for (uint32_t face : vertex_faces[a]) {
        const Face& f = faces[face];
        if (f.v[0] == b || f.v[1] == b || f.v[2] == b) return true;
    }
    return false;
}

// Makes room for all current corners, whichever one is passed, and hands the id back so the call
// can stand as an index. 1000 corners give 1564 zero-filled slots.
uint32_t EditMesh::ReserveCornerSlots(uint32_t corner) {
    const size_t n = corners.size();
    if (corner_slot.size() < n) {
        corner_slot.resize(n + n / 2 + 64, 0);
        corner_mark.resize(n + n / 2 + 64, 0);
    }
    return corner;
}

// The front is saved before the stroke is reset; one without points leaves no history. Past 32
// fronts the oldest is dropped.
void EditMesh::FinishStroke(Stroke& stroke) {
    if (!stroke.front.points.empty()) {
        stroke_history.push_back(stroke.front);
        if (stroke_history.size() > kMostFronts) stroke_history.erase(stroke_history.begin());
    }
    stroke = Stroke{};
}

} // namespace kx::knife
