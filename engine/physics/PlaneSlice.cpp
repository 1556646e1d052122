/*
 * Cuts a triangle mesh, held as a list of parts, by the plane dot(normal, p) = offset, closes both
 * halves with caps, and separately splits a mesh into its unconnected pieces. Slicing sorts
 * vertices by signed distance, splits the triangles that straddle the plane and records each split
 * as a segment between welded outline points. Those points are shared by all parts while segments
 * are kept per group, so each group's outline is filled on its own and the cap goes to both
 * halves. Splitting into pieces welds corners by position, joins them through triangles, gathers
 * the resulting islands, then attaches enclosed and undersized islands to others before sorting by
 * volume.
 */
#include "physics/PlaneSlice.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <glm/geometric.hpp>

#include "base/Log.h"

namespace kx {

namespace {

// The blend of two directions can vanish: opposite vectors at t = 0.5 sum to zero, and normalizing
// that would give NaN. Below a length of about 1e-6 the result is a itself, returned without
// normalizing.
glm::vec3 BlendDirection(const glm::vec3& a, const glm::vec3& b, float t) {
    const glm::vec3 d = (1.0f - t) * a + t * b;
    const float length2 = glm::dot(d, d);
    return length2 > 1e-12f ? d / std::sqrt(length2) : a;
}

// Copies an input vertex into one side's part on its first use there.
uint32_t CopyVertex(const cut::MeshPart& input, cut::MeshPart& side, std::vector<int64_t>& remap, uint32_t i) {
    // A negative entry means the vertex has no copy yet; otherwise it is the index in
    // side.vertices. The table must therefore belong to this side, and its 64-bit entries leave
    // room for -1 beside every 32-bit index.
    if (remap[i] < 0) {
        remap[i] = static_cast<int64_t>(side.vertices.size());
        side.vertices.push_back(input.vertices[i]);
    }
    return static_cast<uint32_t>(remap[i]);
}

void PushTriangle(cut::MeshPart& part, uint32_t a, uint32_t b, uint32_t c) {
    part.indices.push_back(a);
    part.indices.push_back(b);
    part.indices.push_back(c);
}

// Cuts the triangles of one input part, appending its outline segments to its group's list.
void SlicePart(PartSliceState& state, std::vector<uint64_t>& segments) {
    const cut::MeshPart& in = *state.input;
    const size_t n = in.vertices.size();
    for (size_t t = 0; t + 2 < in.indices.size(); t += 3) {
        const uint32_t corner[3] = {in.indices[t], in.indices[t + 1], in.indices[t + 2]};
        // A triangle naming a vertex that does not exist is dropped whole, before its corners are
        // used to index the distances. The loop bound likewise ignores one or two leftover indices
        // at the end.
        if (corner[0] >= n || corner[1] >= n || corner[2] >= n) continue;
        bool front[3];
        // A corner exactly on the plane counts as front. CutEdge and PlaneCrosses use the same
        // rule, and they must agree, because CutEdge relies on its two ends having different
        // sides.
        for (int k = 0; k < 3; ++k) front[k] = state.distances[corner[k]] >= 0.0f;
        if (front[0] == front[1] && front[1] == front[2]) {
            cut::MeshPart& side = front[0] ? state.front : state.back;
            std::vector<int64_t>& remap = front[0] ? state.front_remap : state.back_remap;
            const uint32_t a = CopyVertex(in, side, remap, corner[0]);
            const uint32_t b = CopyVertex(in, side, remap, corner[1]);
            const uint32_t c = CopyVertex(in, side, remap, corner[2]);
            PushTriangle(side, a, b, c);
            continue;
        }
        // The corner alone on its side, and the two after it in the triangle's order.
        const int lone = front[1] == front[2] ? 0 : front[0] == front[2] ? 1 : 2;
        // Stepping cyclically from the lone corner keeps the winding. With sides front, back,
        // front, lone is 1, so A, B, C are corners 1, 2, 0, still in the triangle's own order.
        const uint32_t A = corner[lone], B = corner[(lone + 1) % 3], C = corner[(lone + 2) % 3];
        // X lies on edge AB and Y on AC. Each holds three separate indices: a vertex in the front
        // part, a vertex in the back part and a welded outline point.
        const CutPoint X = CutEdge(state, A, B);
        const CutPoint Y = CutEdge(state, A, C);
        const bool a_front = front[lone];
        cut::MeshPart& a_side = a_front ? state.front : state.back;
        cut::MeshPart& other = a_front ? state.back : state.front;
        const uint32_t a = CopyVertex(in, a_side, a_front ? state.front_remap : state.back_remap, A);
        const uint32_t b = CopyVertex(in, other, a_front ? state.back_remap : state.front_remap, B);
        const uint32_t c = CopyVertex(in, other, a_front ? state.back_remap : state.front_remap, C);
        const uint32_t xa = a_front ? X.front : X.back, ya = a_front ? Y.front : Y.back;
        const uint32_t xo = a_front ? X.back : X.front, yo = a_front ? Y.back : Y.front;
        // The lone side keeps the triangle A X Y. The other side is left with the quad X B C Y,
        // split along X-C into two triangles, all three wound like the input.
        PushTriangle(a_side, a, xa, ya);
        PushTriangle(other, xo, b, c);
        PushTriangle(other, xo, c, yo);
        // The segment's ends are given in the reverse of the direction in which the front side's
        // new triangles walk the cut. With A in front, triangle A X Y runs X to Y, so the segment
        // gets Y, X; with A behind, the front quad runs Y to X, so it gets X, Y. Every segment
        // thus has the same sense relative to the plane, whichever corner was alone.
        segments.push_back(a_front ? OutlineSegment(Y.outline, X.outline) : OutlineSegment(X.outline, Y.outline));
    }
}

} // namespace

Vertex LerpVertex(const Vertex& a, const Vertex& b, float t) {
    // Starting from a copy of a means whatever is not blended below, such as joints and weights,
    // stays a's. Swapping the arguments therefore changes more than the direction of t.
    Vertex v = a;
    v.position = a.position + (b.position - a.position) * t;
    v.uv = a.uv + (b.uv - a.uv) * t;
    v.lightmap_uv = a.lightmap_uv + (b.lightmap_uv - a.lightmap_uv) * t;
    v.normal = BlendDirection(a.normal, b.normal, t);
    // Only the tangent's direction is blended; w is carried over whole from a, since a value
    // between two signs would be meaningless.
    v.tangent = glm::vec4(BlendDirection(glm::vec3(a.tangent), glm::vec3(b.tangent), t), a.tangent.w);
    return v;
}

// Returns the split point of an edge whose ends must lie on opposite sides, creating it on the
// first request. Neighbouring triangles of the part then share the same new vertices instead of
// each adding their own.
CutPoint CutEdge(PartSliceState& state, uint32_t i, uint32_t j) {
    const bool i_front = state.distances[i] >= 0.0f;
    const uint32_t f = i_front ? i : j, b = i_front ? j : i;
    // The front end takes the low 32 bits and the back end the high 32, so both orders of i and j
    // find one entry. Front vertex 5 and back vertex 2 give 5 + 2 * 2^32 either way.
    const uint64_t key = static_cast<uint64_t>(f) | (static_cast<uint64_t>(b) << 32);
    if (auto hit = state.edge_cache.find(key); hit != state.edge_cache.end()) return hit->second;
    const float df = state.distances[f], db = state.distances[b];
    float t = df / (df - db);
    // As df >= 0 and db < 0, the divisor is positive and t is the fraction of the way from front
    // to back: distances 3 and -1 give 3 / 4 = 0.75. Infinite or NaN distances can make t NaN,
    // which clamp would let through, so that case falls back to the front vertex.
    t = std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : 0.0f;
    const Vertex v = LerpVertex(state.input->vertices[f], state.input->vertices[b], t);
    CutPoint point;
    // Each index is the size just before the push. These vertices bypass the remap tables, which
    // cover only input vertices, and exist once per side so that each half owns its own copy.
    point.front = static_cast<uint32_t>(state.front.vertices.size());
    state.front.vertices.push_back(v);
    point.back = static_cast<uint32_t>(state.back.vertices.size());
    state.back.vertices.push_back(v);
    point.outline = state.outline->Add(v.position);
    state.edge_cache.emplace(key, point);
    return point;
}

void AppendCapTriangles(PartList& parts, int32_t group, const std::shared_ptr<Material>& material,
                        const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
    // Searching from the end finds the latest cap part with the same group and material. A mesh
    // that was already capped can so take new cap triangles into an existing part rather than
    // gaining one per cut.
    cut::MeshPart* target = nullptr;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (it->group == group && it->cap && it->material == material) {
            target = &*it;
            break;
        }
    if (!target) {
        parts.emplace_back();
        target = &parts.back();
        target->group = group;
        target->cap = true;
        target->material = material;
    }
    // The incoming indices count from 0 within `vertices`, so they are shifted by the target's
    // size before the insert: with 10 vertices already there, index 2 becomes 12. Reading the size
    // after the insert would shift them too far.
    const uint32_t base = static_cast<uint32_t>(target->vertices.size());
    target->vertices.insert(target->vertices.end(), vertices.begin(), vertices.end());
    target->indices.reserve(target->indices.size() + indices.size());
    for (uint32_t i : indices) target->indices.push_back(base + i);
}

namespace {

// The parts' bounds and triangle count; true when the plane has vertices on both sides.
bool PlaneCrosses(const PartList& parts, const glm::vec3& normal, float offset, glm::vec3& lo, glm::vec3& hi,
                  SliceStats& counts) {
    // The test looks at vertices, including those no triangle uses, so true does not promise
    // triangles on both sides; SliceMesh checks for that after cutting. lo and hi are only ever
    // widened, so the caller must pass them in inverted.
    bool any_front = false, any_back = false;
    for (const cut::MeshPart& part : parts) {
        for (const Vertex& v : part.vertices) {
            const float d = glm::dot(normal, v.position) - offset;
            if (d >= 0.0f)
                any_front = true;
            else
                any_back = true;
            lo = glm::min(lo, v.position);
            hi = glm::max(hi, v.position);
        }
        counts.triangles += static_cast<int32_t>(part.indices.size() / 3);
    }
    return any_front && any_back;
}

// The cut's outline: its welded points, each group's segments and the groups in order of first
// appearance.
struct CutOutline {
    // One welder serves all parts, so parts that meet at a seam get the same point ids there and
    // their segments can link up into one outline.
    PositionWelder points;
    std::unordered_map<int32_t, std::vector<uint64_t>> segments;
    // Kept beside the map because an unordered_map has no dependable iteration order; caps are
    // built in this order, which makes the order of the output parts repeatable.
    std::vector<int32_t> group_order;
};

// Every part cut in two by the plane into `front` and `back`, its cut edges added to the outline.
void CutEveryPart(const PartList& parts, const glm::vec3& normal, float offset, CutOutline& outline, PartList& front,
                  PartList& back) {
    for (const cut::MeshPart& part : parts) {
        // Built anew for each part, since the distances, remap tables and edge cache are all keyed
        // by that part's vertex indices. Only the outline points carry over from part to part.
        PartSliceState state;
        state.input = &part;
        state.outline = &outline.points;
        state.distances.resize(part.vertices.size());
        for (size_t i = 0; i < part.vertices.size(); ++i)
            state.distances[i] = glm::dot(normal, part.vertices[i].position) - offset;
        for (cut::MeshPart* side : {&state.front, &state.back}) {
            side->material = part.material;
            side->group = part.group;
            side->cap = part.cap;
        }
        state.front_remap.assign(part.vertices.size(), -1);
        state.back_remap.assign(part.vertices.size(), -1);
        std::vector<uint64_t>& group_segments = outline.segments[part.group];
        std::vector<int32_t>& order = outline.group_order;
        // An empty segment list does not prove the group is new: an earlier part of it may have
        // lain wholly on one side. The search through the order keeps such a group from being
        // listed, and later capped, twice.
        if (group_segments.empty() && std::find(order.begin(), order.end(), part.group) == order.end())
            order.push_back(part.group);
        SlicePart(state, group_segments);
        // A side that received no triangles is dropped, so a part lying wholly in front adds
        // nothing to `back`.
        if (!state.front.indices.empty()) front.push_back(std::move(state.front));
        if (!state.back.indices.empty()) back.push_back(std::move(state.back));
    }
}

// The cap frame: u and v in the plane (u x v = -n) about the outline's centre.
struct CapFrame {
    glm::vec3 u, v, centre;
};

CapFrame MakeCapFrame(const glm::vec3& normal, const std::vector<glm::vec3>& points) {
    CapFrame frame;
    // The horizontal perpendicular shrinks to nothing as the normal nears the y axis, so from |y|
    // = 0.9 on a perpendicular in the yz plane is used instead. For normal (0, 0, 1) this gives u
    // = (-1, 0, 0) and v = (0, 1, 0), whose cross product is (0, 0, -1). The normal must be of
    // unit length for v to be so too.
    frame.u = std::fabs(normal.y) < 0.9f ? glm::normalize(glm::vec3(-normal.z, 0.0f, normal.x))
                                         : glm::normalize(glm::vec3(0.0f, normal.z, -normal.y));
    frame.v = glm::cross(frame.u, normal);
    // Summed in double so that many points, or points far from the origin, lose little precision.
    // All groups share this centre, so their cap textures lie in one common frame.
    glm::dvec3 sum(0.0);
    for (const glm::vec3& p : points) sum += glm::dvec3(p);
    frame.centre = points.empty() ? glm::vec3(0.0f) : glm::vec3(sum / static_cast<double>(points.size()));
    return frame;
}

// The cap's material: the settings' own, else the first of the group's parts that has one.
std::shared_ptr<Material> CapMaterial(const PartList& parts, int32_t group, const SliceCapSettings& cap) {
    // The result may be null when neither the settings nor any part of the group offers a
    // material; the cap is still built with it.
    if (cap.material) return cap.material;
    for (const cut::MeshPart& part : parts)
        if (part.group == group && part.material) return part.material;
    return nullptr;
}

// The cap's triangles on both sides: the front's facing against the normal, the back's along it
// with its texture mirrored and its winding turned.
void AddCaps(const std::vector<int32_t>& triangles, const std::vector<glm::vec3>& points, const CapFrame& frame,
             const glm::vec3& normal, float uv_scale, int32_t group, const std::shared_ptr<Material>& material,
             PartList& front, PartList& back) {
    // Maps an outline point's id to its cap vertex, so triangles sharing a point share the vertex.
    // Both sides add vertices in step, which lets one index serve the two lists.
    std::unordered_map<int32_t, uint32_t> local;
    std::vector<Vertex> front_vertices, back_vertices;
    std::vector<uint32_t> front_indices, back_indices;
    front_indices.reserve(triangles.size());
    back_indices.reserve(triangles.size());
    for (int32_t id : triangles) {
        auto [it, added] = local.try_emplace(id, static_cast<uint32_t>(front_vertices.size()));
        if (added) {
            const glm::vec3& P = points[id];
            const float pu = glm::dot(P - frame.centre, frame.u) * uv_scale;
            const float pv = glm::dot(P - frame.centre, frame.v) * uv_scale;
            Vertex f;
            f.position = P;
            f.normal = -normal;
            f.uv = glm::vec2(pu, pv);
            // One tangent with w = 1 fits both sides: cross(normal, tangent) comes to v on the
            // front cap and to -v on the back, matching the direction in which each side's second
            // texture coordinate grows.
            f.tangent = glm::vec4(frame.u, 1.0f);
            f.joints = glm::vec4(0.0f);
            f.weights = glm::vec4(0.0f);
            f.lightmap_uv = glm::vec2(-1.0f);
            Vertex b = f;
            b.normal = normal;
            b.uv = glm::vec2(pu, -pv);
            front_vertices.push_back(f);
            back_vertices.push_back(b);
        }
        front_indices.push_back(it->second);
    }
    // Swapping the last two corners turns the winding, so (0, 1, 2) on the front becomes (0, 2, 1)
    // on the back.
    for (size_t t = 0; t + 2 < front_indices.size(); t += 3) {
        back_indices.push_back(front_indices[t]);
        back_indices.push_back(front_indices[t + 2]);
        back_indices.push_back(front_indices[t + 1]);
    }
    AppendCapTriangles(front, group, material, front_vertices, front_indices);
    AppendCapTriangles(back, group, material, back_vertices, back_indices);
}

// With KX_SLICE_DEBUG set: the signed volumes of the input and both sides about two points.
void LogSliceVolumes(const PartList& parts, const PartList& front, const PartList& back, const glm::vec3& lo,
                     const glm::vec3& hi) {
    // A closed surface has the same signed volume about any point, so two differing figures for
    // one mesh suggest a gap in it. The second point is offset unevenly from the box corner to
    // make such a difference show.
    const glm::vec3 second = hi + glm::vec3(0.3f, -0.2f, 0.5f);
    Log(LogLevel::Info, "slice debug: in %.5f/%.5f, front %.5f/%.5f, back %.5f/%.5f", SignedVolumeAbout(parts, lo),
        SignedVolumeAbout(parts, second), SignedVolumeAbout(front, lo), SignedVolumeAbout(front, second),
        SignedVolumeAbout(back, lo), SignedVolumeAbout(back, second));
}

} // namespace

// The front half is where dot(normal, p) >= offset. The normal should be of unit length, as it
// also becomes the caps' normal and sets their texture frame. On false neither `result` nor
// `stats` is written.
bool SliceMesh(const PartList& parts, const glm::vec3& normal, float offset, const SliceCapSettings& cap,
               SliceResult& result, SliceStats* stats) {
    SliceStats counts;
    // Inverted bounds, so the first vertex sets both ends.
    glm::vec3 lo(1e30f), hi(-1e30f);
    if (!PlaneCrosses(parts, normal, offset, lo, hi, counts)) return false;
    CutOutline outline;
    // The welding cell follows the mesh's size through the box diagonal, and has to be set before
    // CutEveryPart adds the first point.
    outline.points.cell = WeldCell(glm::length(hi - lo));
    PartList front, back;
    CutEveryPart(parts, normal, offset, outline, front, back);
    if (front.empty() || back.empty()) return false;
    const CapFrame frame = MakeCapFrame(normal, outline.points.positions);
    for (int32_t group : outline.group_order) {
        const std::vector<uint64_t>& group_segments = outline.segments[group];
        // A group the plane did not cut, or whose outline yields no triangles, simply gets no cap;
        // the slice still succeeds.
        if (group_segments.empty()) continue;
        const std::vector<int32_t> triangles = FillCapOutline(group_segments, outline.points.positions, frame.u, frame.v, counts);
        if (triangles.empty()) continue;
        AddCaps(triangles, outline.points.positions, frame, normal, cap.uv_scale, group, CapMaterial(parts, group, cap),
                front, back);
    }
    if (SliceDebug()) LogSliceVolumes(parts, front, back, lo, hi);
    result.front = std::move(front);
    result.back = std::move(back);
    if (stats) *stats = counts;
    return true;
}

namespace {

struct IslandBox {
    glm::vec3 lo{1e30f};
    glm::vec3 hi{-1e30f};
    bool Contains(const IslandBox& inner) const {
        for (int a = 0; a < 3; ++a) {
            // The margin is 2% of this box's extent on the axis plus 0.001, so an extent of 1
            // allows 0.021 on each end and a flat box still tolerates a little.
            const float margin = 0.02f * (hi[a] - lo[a]) + 0.001f;
            if (!(lo[a] - margin <= inner.lo[a] && inner.hi[a] <= hi[a] + margin)) return false;
        }
        return true;
    }
    float Volume() const { return (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z); }
    // 0 when p lies inside.
    float DistanceTo(const glm::vec3& p) const { return glm::length(glm::max(glm::vec3(0.0f), glm::max(lo - p, p - hi))); }
};

struct IslandRecord {
    PartList parts;
    float volume = 0.0f;
    float cut_area = 0.0f;
    IslandBox box;
    // An index into the same island list, or -1 for a top island; reordering that list would break
    // the links.
    int32_t parent = -1;
};

// Ends because the links cannot form a loop: NestIslands points only to earlier, larger boxes, and
// JoinSmallIslands points only to top islands that it never moves.
int32_t TopOf(const std::vector<IslandRecord>& islands, int32_t i) {
    while (islands[i].parent >= 0) i = islands[i].parent;
    return i;
}

// Every part's corners welded by position, and the sets of welded corners joined by triangles.
struct CornerSets {
    std::vector<std::vector<uint32_t>> ids;   // per part, per vertex: its welded corner
    DisjointSets sets{0};
};

// Expects t + 2 to be within the part's indices, which the callers' loops ensure. All passes must
// skip the same triangles, or GatherIslands would meet corners that were never joined.
bool ValidTriangle(const PartList& parts, size_t p, size_t t) {
    const size_t n = parts[p].vertices.size();
    return parts[p].indices[t] < n && parts[p].indices[t + 1] < n && parts[p].indices[t + 2] < n;
}

CornerSets JoinCorners(const PartList& parts, const glm::vec3& lo, const glm::vec3& hi) {
    CornerSets corners;
    PositionWelder welder;
    // Welding by position rather than by index connects vertices duplicated for differing normals
    // or texture coordinates, and also surfaces that continue from one part into another.
    welder.cell = WeldCell(glm::length(hi - lo));
    corners.ids.resize(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        corners.ids[p].reserve(parts[p].vertices.size());
        for (const Vertex& v : parts[p].vertices) corners.ids[p].push_back(static_cast<uint32_t>(welder.Add(v.position)));
    }
    // The sets need the final number of welded points, so every part is welded before any triangle
    // is joined.
    corners.sets = DisjointSets(welder.positions.size());
    for (size_t p = 0; p < parts.size(); ++p)
        for (size_t t = 0; t + 2 < parts[p].indices.size(); t += 3) {
            if (!ValidTriangle(parts, p, t)) continue;
            const std::vector<uint32_t>& ids = corners.ids[p];
            // Two joins through the first corner are enough to put all three in one set.
            corners.sets.Join(ids[parts[p].indices[t]], ids[parts[p].indices[t + 1]]);
            corners.sets.Join(ids[parts[p].indices[t]], ids[parts[p].indices[t + 2]]);
        }
    return corners;
}

// Whether every valid triangle's corners share one set.
bool AllConnected(const PartList& parts, CornerSets& corners) {
    // -1 stands for no root seen yet. A mesh with no valid triangle never sets it and counts as
    // connected.
    int64_t common = -1;
    for (size_t p = 0; p < parts.size(); ++p)
        for (size_t t = 0; t + 2 < parts[p].indices.size(); t += 3) {
            if (!ValidTriangle(parts, p, t)) continue;
            for (int k = 0; k < 3; ++k) {
                const int64_t root = corners.sets.Find(corners.ids[p][parts[p].indices[t + k]]);
                if (common < 0) common = root;
                if (root != common) return false;
            }
        }
    return true;
}

// Islands by the root of each triangle's first corner, in order of first appearance; one output
// part per input part within an island.
std::vector<IslandRecord> GatherIslands(const PartList& parts, CornerSets& corners) {
    std::vector<IslandRecord> islands;
    std::unordered_map<uint32_t, int32_t> island_of_root;
    for (size_t p = 0; p < parts.size(); ++p) {
        const cut::MeshPart& in = parts[p];
        std::unordered_map<int32_t, size_t> part_in_island;             // island -> its part index
        // Each island needs its own table, because a copied vertex's index holds only in that
        // island's output part.
        std::unordered_map<int32_t, std::vector<int64_t>> remap_in_island;
        for (size_t t = 0; t + 2 < in.indices.size(); t += 3) {
            if (!ValidTriangle(parts, p, t)) continue;
            const uint32_t root = corners.sets.Find(corners.ids[p][in.indices[t]]);
            auto [found, added] = island_of_root.try_emplace(root, static_cast<int32_t>(islands.size()));
            if (added) islands.emplace_back();
            const int32_t island = found->second;
            // Taken after the island list may have grown, since growing it can move the records
            // and leave an earlier reference dangling.
            PartList& island_parts = islands[island].parts;
            auto [slot, new_part] = part_in_island.try_emplace(island, island_parts.size());
            if (new_part) {
                cut::MeshPart out;
                out.material = in.material;
                out.group = in.group;
                out.cap = in.cap;
                island_parts.push_back(std::move(out));
                remap_in_island[island].assign(in.vertices.size(), -1);
            }
            cut::MeshPart& out = island_parts[slot->second];
            std::vector<int64_t>& remap = remap_in_island[island];
            for (int k = 0; k < 3; ++k)
                out.indices.push_back(CopyVertex(in, out, remap, in.indices[t + k]));
        }
    }
    return islands;
}

// Each island's volume and box; an island inside a larger one's (grown) box belongs with it.
void NestIslands(std::vector<IslandRecord>& islands) {
    for (IslandRecord& island : islands) {
        MeasureParts(island.parts, true, island.volume, island.cut_area);
        PartsBounds(island.parts, island.box.lo, island.box.hi);
    }
    // Indices are sorted instead of the islands, so parent links stay valid and first-appearance
    // order survives. Box volumes 2, 8, 5 give the order 1, 2, 0.
    std::vector<int32_t> by_box(islands.size());
    std::iota(by_box.begin(), by_box.end(), 0);
    std::stable_sort(by_box.begin(), by_box.end(),
                     [&](int32_t a, int32_t b) { return islands[a].box.Volume() > islands[b].box.Volume(); });
    for (size_t k = 1; k < by_box.size(); ++k) {
        IslandRecord& inner = islands[by_box[k]];
        for (size_t c = 0; c < k; ++c) {
            const IslandRecord& outer = islands[by_box[c]];
            // Only top islands are accepted as the outer one, which keeps nesting one level deep;
            // the first match is the largest box that fits. The test compares boxes, not surfaces,
            // so an island standing in the open space of a U-shaped one also nests in it.
            if (outer.parent < 0 && outer.box.Contains(inner.box)) {
                inner.parent = by_box[c];
                break;
            }
        }
    }
}

// A top island whose group is too small to stand alone goes with the nearest one that can.
void JoinSmallIslands(std::vector<IslandRecord>& islands, float min_volume) {
    // Only entries of top islands are filled. If island 1 of volume 1 is nested in island 0 of
    // volume 3, the list is 4, 0.
    std::vector<float> group_volume(islands.size(), 0.0f);
    for (size_t i = 0; i < islands.size(); ++i) group_volume[TopOf(islands, static_cast<int32_t>(i))] += islands[i].volume;
    for (size_t i = 0; i < islands.size(); ++i) {
        if (islands[i].parent >= 0 || !(group_volume[i] < min_volume)) continue;
        const glm::vec3 centre = 0.5f * (islands[i].box.lo + islands[i].box.hi);
        int32_t nearest = -1;
        float best = 0.0f;
        for (size_t o = 0; o < islands.size(); ++o) {
            // Only islands that can stand alone are candidates, and the sums are not updated as
            // islands join. Small islands therefore never chain together, and the outcome does not
            // depend on the order they are visited.
            if (o == i || islands[o].parent >= 0 || group_volume[o] < min_volume) continue;
            const float d = islands[o].box.DistanceTo(centre);
            if (nearest < 0 || d < best) {
                nearest = static_cast<int32_t>(o);
                best = d;
            }
        }
        // With no island large enough to join, the small ones stay separate pieces.
        if (nearest >= 0) islands[i].parent = nearest;
    }
}

// One piece per top island with the parts of every island under it, largest volume first.
std::vector<PartList> PiecesByVolume(std::vector<IslandRecord>& islands) {
    std::vector<PartList> pieces;
    std::unordered_map<int32_t, size_t> piece_of_top;
    for (size_t i = 0; i < islands.size(); ++i) {
        const int32_t top = TopOf(islands, static_cast<int32_t>(i));
        auto [it, added] = piece_of_top.try_emplace(top, pieces.size());
        if (added) pieces.emplace_back();
        PartList& piece = pieces[it->second];
        // The parts are moved out, leaving the island records empty, so this has to be the last
        // step to use them.
        for (cut::MeshPart& part : islands[i].parts) piece.push_back(std::move(part));
    }
    std::vector<std::pair<float, size_t>> volumes(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        float volume = 0.0f, area = 0.0f;
        // Measured over the combined piece, as its own volume and those of its joined islands now
        // count together. Equal volumes keep their first-appearance order in the stable sort.
        MeasureParts(pieces[i], true, volume, area);
        volumes[i] = {volume, i};
    }
    std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<PartList> sorted;
    sorted.reserve(pieces.size());
    for (const auto& [volume, i] : volumes) sorted.push_back(std::move(pieces[i]));
    return sorted;
}

} // namespace

// Returns nothing when PartsBounds fails. A connected mesh comes back as one unchanged copy,
// unused vertices included, whereas pieces built through GatherIslands keep only vertices that
// valid triangles use.
std::vector<PartList> SeparateIslands(const PartList& parts, float min_volume) {
    std::vector<PartList> pieces;
    glm::vec3 lo, hi;
    if (!PartsBounds(parts, lo, hi)) return pieces;
    CornerSets corners = JoinCorners(parts, lo, hi);
    if (AllConnected(parts, corners)) {
        pieces.push_back(parts);
        return pieces;
    }
    std::vector<IslandRecord> islands = GatherIslands(parts, corners);
    if (islands.size() <= 1) {
        for (IslandRecord& island : islands) pieces.push_back(std::move(island.parts));
        return pieces;
    }
    // Nesting comes first because JoinSmallIslands judges an island by its volume together with
    // everything nested in it.
    NestIslands(islands);
    JoinSmallIslands(islands, min_volume);
    return PiecesByVolume(islands);
}

} // namespace kx
