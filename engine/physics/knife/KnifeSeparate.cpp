// The last stage of a knife sweep: the faces on the two sides of the cut get their own copies
// of the vertices along it, the cap faces close both sides, the sides part by the stroke's gap,
// and the cut points on the sweep triangle's out-edge become the stroke's new front.
#include <algorithm>
#include <cmath>
#include <map>

#include <glm/geometric.hpp>

#include "physics/knife/KnifeSweep.h"

namespace kx::knife {

namespace {

// MoveFront drops the oldest entry of stroke_history once it holds more than this.
constexpr size_t kMostFronts = 32;

// The faces around one cut-edge vertex that stay connected without crossing a cut edge.
struct VertexGroups {
    uint32_t vertex = kNone;
    // Kept only when there are at least two. Group 0 stays on the vertex itself, and each later
    // group moves to a new copy.
    std::vector<std::vector<uint32_t>> groups;  // face ids
};

// A split vertex's copies: the first is the vertex itself.
using SplitRecord = std::vector<std::pair<uint32_t, int32_t>>;

// The stages hand results on through members: found_ carries the face groups to SplitVertices,
// which fills splits_, and the cap and front stages then turn an old vertex id into the copy on
// one side through SideCopy.
class CutSeparation {
public:
    CutSeparation(EditMesh& mesh, Stroke& stroke, SweepState& state, const CutSettings& settings, SweepStats& stats)
        : mesh_(mesh), stroke_(stroke), state_(state), f_(state.frame), settings_(settings), stats_(stats) {}

    void FindFaceGroups();
    void SplitVertices();
    void AddCapFaces();
    void OpenGap();
    void MoveFront();

private:
    std::vector<std::vector<uint32_t>> GroupsAround(uint32_t x) const;
    std::vector<int32_t> GroupSides(uint32_t x, const std::vector<std::vector<uint32_t>>& groups) const;
    int32_t CapSide(const std::vector<uint32_t>& group) const;
    int32_t FarthestSide(uint32_t x, const std::vector<uint32_t>& group) const;
    void MoveGroup(uint32_t x, uint32_t copy, const std::vector<uint32_t>& group);
    uint32_t SideCopy(uint32_t x, int32_t side) const;
    uint32_t CapCorner(uint32_t vertex, int32_t side);
    std::shared_ptr<Material> CapMaterial(int32_t group) const;

    EditMesh& mesh_;
    Stroke& stroke_;
    SweepState& state_;
    const SweepFrame& f_;
    const CutSettings& settings_;
    SweepStats& stats_;
    std::vector<VertexGroups> found_;
    std::unordered_map<uint32_t, SplitRecord> splits_;
    // Keyed by vertex and side, so cap triangles that meet at a vertex share one corner there.
    std::map<std::pair<uint32_t, int32_t>, uint32_t> capCorners_;
};

// ---- face groups and the split

std::vector<std::vector<uint32_t>> CutSeparation::GroupsAround(uint32_t x) const {
    const std::vector<uint32_t> faces = mesh_.vertex_faces[x];
    if (faces.size() < 2) return {};
    UnionFind sets(faces.size());
    std::unordered_map<uint32_t, size_t> firstWith;  // the other end of an edge at x -> face position
    for (size_t i = 0; i < faces.size(); ++i)
        for (uint32_t y : mesh_.faces[faces[i]].v) {
            if (y == x || state_.cut_edges.count(EdgeKey(x, y))) continue;
            const auto [it, added] = firstWith.try_emplace(y, i);
            // Further faces on the same uncut edge all join the first one met, so an edge with
            // three or more faces stays whole.
            if (!added) sets.Join(it->second, i);
        }
    std::vector<std::vector<uint32_t>> groups;
    std::unordered_map<size_t, size_t> number;
    for (size_t i = 0; i < faces.size(); ++i) {
        // Sets are numbered in order of first appearance, so group 0 is the one holding faces[0].
        const auto [it, added] = number.try_emplace(sets.Find(i), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(faces[i]);
    }
    return groups;
}

// Gathers the groups of all vertices before any is split. cut_edges names the old vertex ids, and
// MoveGroup rewrites ids in the faces, so an edge key built after a split could miss its cut edge.
void CutSeparation::FindFaceGroups() {
    std::vector<uint32_t> vertices;
    for (uint64_t key : state_.cut_edges) {
        vertices.push_back(static_cast<uint32_t>(key >> 32));
        vertices.push_back(static_cast<uint32_t>(key & 0xFFFFFFFFu));
    }
    // A vertex usually ends several cut edges. Duplicates must go, or it would be split twice from
    // the same groups.
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    for (uint32_t x : vertices) {
        std::vector<std::vector<uint32_t>> groups = GroupsAround(x);
        if (groups.size() >= 2) found_.push_back({x, std::move(groups)});
    }
}

// The side a group's cap faces decide: +1 when the most aligned cap faces −n.
int32_t CutSeparation::CapSide(const std::vector<uint32_t>& group) const {
    // The cosine of 60 degrees: a cap leaning further than that from the cut's normal, such as one
    // left by a crossing cut, has no say. With no cap above it the result is 0 and GroupSides asks
    // FarthestSide.
    float best = 0.5f;
    int32_t side = 0;
    for (uint32_t face : group) {
        const EditMesh::Face& fc = mesh_.faces[face];
        if (!mesh_.surfaces[fc.surface].cap) continue;
        const glm::vec3 c = glm::cross(mesh_.positions[fc.v[1]] - mesh_.positions[fc.v[0]],
                                       mesh_.positions[fc.v[2]] - mesh_.positions[fc.v[0]]);
        const float length = glm::length(c);
        // Skips slivers before the division below; written negated so that a NaN length is skipped
        // too.
        if (!(length > 1e-14f)) continue;
        const float along = glm::dot(c / length, f_.n);
        if (std::fabs(along) > best) {
            best = std::fabs(along);
            side = along < 0.0f ? 1 : -1;
        }
    }
    return side;
}

// The group's vertex farthest from the cut plane decides, since vertices near the plane may get
// either sign by rounding. Distances of 0.001 and -0.3 give -1.
int32_t CutSeparation::FarthestSide(uint32_t x, const std::vector<uint32_t>& group) const {
    float best = -1.0f, distance = 0.0f;
    for (uint32_t face : group)
        for (uint32_t v : mesh_.faces[face].v) {
            if (v == x) continue;
            const float d = f_.SignedDistance(mesh_.positions[v]);
            if (std::fabs(d) > best) {
                best = std::fabs(d);
                distance = d;
            }
        }
    // No other vertex gave a usable distance, so the plus side is taken.
    if (best < 0.0f) return 1;
    return distance > 0.0f ? 1 : -1;
}

std::vector<int32_t> CutSeparation::GroupSides(uint32_t x, const std::vector<std::vector<uint32_t>>& groups) const {
    std::vector<int32_t> sides;
    for (const std::vector<uint32_t>& group : groups) {
        const int32_t cap = CapSide(group);
        sides.push_back(cap != 0 ? cap : FarthestSide(x, group));
    }
    // Two groups must part, so a tie is broken by flipping the second: +1, +1 becomes +1, -1.
    // Three or more groups keep their sides as found.
    if (sides.size() == 2 && sides[0] == sides[1]) sides[1] = -sides[0];
    return sides;
}

void CutSeparation::MoveGroup(uint32_t x, uint32_t copy, const std::vector<uint32_t>& group) {
    // Maps an old corner to its copy, so faces of the group that shared a corner still share one,
    // while the faces left behind keep the old.
    std::unordered_map<uint32_t, uint32_t> cornerCopy;
    for (uint32_t face : group) {
        EditMesh::Face& fc = mesh_.faces[face];
        for (int k = 0; k < 3; ++k) {
            if (fc.v[k] != x) continue;
            fc.v[k] = copy;
            // The index is taken before the push below, which must follow at once when the entry
            // is new.
            const auto [it, added] = cornerCopy.try_emplace(fc.corner[k], static_cast<uint32_t>(mesh_.corners.size()));
            if (added) mesh_.corners.push_back(mesh_.corners[fc.corner[k]]);
            fc.corner[k] = it->second;
        }
        std::vector<uint32_t>& list = mesh_.vertex_faces[x];
        // Removal by swapping in the last entry, so the order of vertex_faces is not kept.
        if (const auto at = std::find(list.begin(), list.end(), face); at != list.end()) {
            *at = list.back();
            list.pop_back();
        }
        mesh_.vertex_faces[copy].push_back(face);
        if (fc.chunk < mesh_.chunks.size()) mesh_.chunks[fc.chunk].dirty = true;
    }
}

// The stored groups hold face ids, which stay valid while earlier splits change vertex ids. Copies
// start at the old position, so the side tests for later vertices read the same geometry.
void CutSeparation::SplitVertices() {
    for (const VertexGroups& entry : found_) {
        const uint32_t x = entry.vertex;
        const std::vector<int32_t> sides = GroupSides(x, entry.groups);
        SplitRecord& record = splits_[x];
        record.emplace_back(x, sides[0]);
        for (size_t g = 1; g < entry.groups.size(); ++g) {
            const uint32_t copy = mesh_.AddVertex(mesh_.positions[x]);
            ++stats_.split_vertices;
            MoveGroup(x, copy, entry.groups[g]);
            record.emplace_back(copy, sides[g]);
        }
    }
}

// ---- caps

uint32_t CutSeparation::SideCopy(uint32_t x, int32_t side) const {
    // A vertex that was not split serves both sides, and the two caps stay joined there.
    const auto found = splits_.find(x);
    if (found == splits_.end()) return x;
    for (const auto& [vertex, s] : found->second)
        if (s == side) return vertex;
    // No copy has the wanted side, which can happen with three or more groups. With copies 7, 40
    // and 41 all at +1, side -1 gets 41, the last.
    return side > 0 ? found->second.front().first : found->second.back().first;
}

uint32_t CutSeparation::CapCorner(uint32_t vertex, int32_t side) {
    // Stores the index the new corner will have, so nothing else may be added to corners before
    // the push at the end.
    const auto [it, added] = capCorners_.try_emplace({vertex, side}, static_cast<uint32_t>(mesh_.corners.size()));
    if (!added) return it->second;
    const glm::vec3 p = mesh_.positions[vertex];
    const float scale = settings_.cap_uv_scale;
    Vertex corner;
    corner.position = p;
    // Each cap faces the gap: the part on the +n side is closed by a cap looking along -n, the
    // same rule CapSide reads back.
    corner.normal = side > 0 ? -f_.n : f_.n;
    // Planar projection of the position, so the texture runs on across neighbouring triangles and
    // matches on both sides.
    corner.uv = {glm::dot(p, stroke_.blade_dir) * scale, glm::dot(p, stroke_.sweep_dir) * scale};
    // The blade direction with its part along n removed, so the tangent lies in the cut plane.
    const glm::vec3 tangent = NormalizeOr(stroke_.blade_dir - f_.n * glm::dot(stroke_.blade_dir, f_.n), f_.U);
    corner.tangent = glm::vec4(tangent, 1.0f);
    corner.joints = glm::vec4(0.0f);
    corner.weights = glm::vec4(0.0f);
    corner.lightmap_uv = {-1.0f, -1.0f};
    mesh_.corners.push_back(corner);
    return it->second;
}

// The settings' material wins, then that of the first surface in the same group; null when neither
// exists.
std::shared_ptr<Material> CutSeparation::CapMaterial(int32_t group) const {
    if (settings_.cap_material) return settings_.cap_material;
    for (const EditMesh::Surface& surface : mesh_.surfaces)
        if (surface.group == group) return surface.material;
    return nullptr;
}

void CutSeparation::AddCapFaces() {
    for (const CapTriangle& t : state_.caps) {
        EditMesh::Face templ;
        templ.surface = mesh_.SurfaceIndex(CapMaterial(t.group), t.group, true);
        templ.piece = -1;
        templ.sweep = mesh_.sweep_serial;
        const glm::vec3 &a = mesh_.positions[t.v[0]], &b = mesh_.positions[t.v[1]], &c = mesh_.positions[t.v[2]];
        templ.chunk = mesh_.ChunkFor(static_cast<int32_t>(templ.surface), (a + b + c) / 3.0f);
        // The cross product's length is twice the triangle's area, which counts both caps at once:
        // legs of 1 and 1 add 1.0, or 0.5 for each side.
        mesh_.cap_area += glm::length(glm::cross(b - a, c - a));
        const uint32_t pa = SideCopy(t.v[0], 1), pb = SideCopy(t.v[1], 1), pc = SideCopy(t.v[2], 1);
        // The last two vertices are swapped so that this face winds opposite to the minus one, as
        // their normals are opposed.
        const uint32_t plusV[3] = {pa, pc, pb};
        const uint32_t plusC[3] = {CapCorner(pa, 1), CapCorner(pc, 1), CapCorner(pb, 1)};
        mesh_.AddFace(plusV, plusC, templ, kNone);
        const uint32_t ma = SideCopy(t.v[0], -1), mb = SideCopy(t.v[1], -1), mc = SideCopy(t.v[2], -1);
        const uint32_t minusV[3] = {ma, mb, mc};
        const uint32_t minusC[3] = {CapCorner(ma, -1), CapCorner(mb, -1), CapCorner(mc, -1)};
        mesh_.AddFace(minusV, minusC, templ, kNone);
        stats_.cap_faces += 2;
    }
}

// Moves each copy half the gap to its own side: a gap of 0.02 shifts them by +0.01 and -0.01 along
// n. Vertices never split are not in splits_ and stay put.
void CutSeparation::OpenGap() {
    const float half = 0.5f * settings_.gap;
    for (const auto& [x, record] : splits_)
        for (const auto& [vertex, side] : record) {
            mesh_.positions[vertex] += f_.n * (static_cast<float>(side) * half);
            for (uint32_t face : mesh_.vertex_faces[vertex]) {
                // The queries reject faces by their boxes, so a stale box could hide a moved face.
                // A face with several moved vertices is refreshed after each, and the last refresh
                // sees them all.
                mesh_.RefreshFaceBox(face);
                const uint32_t chunk = mesh_.faces[face].chunk;
                if (chunk < mesh_.chunks.size()) mesh_.chunks[chunk].dirty = true;
            }
        }
}

// ---- the new front and the stroke's history

void CutSeparation::MoveFront() {
    std::vector<std::pair<int32_t, uint32_t>> front, entry;
    // The entry edge is recorded only on the first sweep of a stroke that was not resumed.
    const bool fileEntry = state_.first_sweep && !stroke_.resumed;
    for (const PolygonRecord& polygon : state_.polygons)
        for (uint32_t v : polygon.vertices) {
            float t = 0.0f;
            const glm::vec3 p = mesh_.positions[v];
            if (PointSegmentDistance(p, f_.OutA(), f_.OutB(), t) <= f_.front_tol) {
                const std::pair<int32_t, uint32_t> point{polygon.group, SideCopy(v, 1)};
                // Polygons of one group can share a vertex, so each pair of group and vertex is
                // added once.
                if (std::find(front.begin(), front.end(), point) == front.end()) front.push_back(point);
            }
            if (fileEntry && PointSegmentDistance(p, f_.InA(), f_.InB(), t) <= f_.front_tol) {
                const std::pair<int32_t, uint32_t> point{polygon.group, v};
                if (std::find(entry.begin(), entry.end(), point) == entry.end()) entry.push_back(point);
            }
        }
    if (!entry.empty()) {
        mesh_.stroke_history.push_back(Front{f_.InA(), f_.InB(), f_.n, std::move(entry)});
        // At most one entry is added per call, so erasing one is enough to hold the limit.
        if (mesh_.stroke_history.size() > kMostFronts) mesh_.stroke_history.erase(mesh_.stroke_history.begin());
    }
    // Replaced even when no point lies on the out-edge, so the stroke never keeps the previous
    // front.
    stroke_.front = Front{f_.OutA(), f_.OutB(), f_.n, std::move(front)};
}

} // namespace

// The order matters: groups need the uncut vertex ids, caps need the copies, and the gap opens
// after the caps so that their areas, chunks and texture coordinates come from the closed cut.
void SeparateCut(EditMesh& mesh, Stroke& stroke, SweepState& state, const CutSettings& settings, SweepStats& stats) {
    CutSeparation separation(mesh, stroke, state, settings, stats);
    separation.FindFaceGroups();
    separation.SplitVertices();
    separation.AddCapFaces();
    separation.OpenGap();
    separation.MoveFront();
}

} // namespace kx::knife
