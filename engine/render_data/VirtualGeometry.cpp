/*
 * Turns a triangle mesh into clusters at several levels of detail, so that each patch of surface
 * exists in finer and coarser forms. BuildVgHierarchy copies out the vertices the triangles use,
 * splits them into base clusters, then loops: neighbouring clusters are grouped, each group is
 * simplified as one surface, and the result is split into clusters of the next level. A replaced
 * cluster's parent sphere and error are exactly the self sphere and error of the clusters that
 * replace it, so both sides of a swap can be judged by the same numbers. Builder holds scratch
 * arrays shared by all the splitting and simplifying. InstallVirtualGeometry runs the build and
 * hands the result to the mesh.
 */
#include "render_data/VirtualGeometry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <meshoptimizer.h>

#include "base/Log.h"

namespace kx {
namespace {

constexpr size_t kMaxVertices = 64;
// A multiple of four, as meshopt_buildMeshlets requires.
constexpr size_t kMaxTriangles = 124;
constexpr float kConeWeight = 0.25f;
// Shorter index lists get no hierarchy; the limit equals two full clusters of 124 triangles.
constexpr size_t kMinIndices = 744;  // 248 triangles
constexpr int32_t kMaxLevels = 24;
constexpr size_t kGroupSize = 4;
constexpr size_t kCandidateWindow = 24;
// Parent error of a cluster that nothing coarser replaces. It is finite but far above what
// simplifying can give, because positions are held to 1e8.
constexpr float kRootError = 1e30f;
constexpr size_t kPositionStride = sizeof(glm::vec3);

// A cluster while the hierarchy is built; its indices are part vertices, not mesh vertices.
// `bounds` fits the cluster's own triangles, while `self` and `parent` are spheres shared by a
// whole group and go with the errors. A negative radius marks a sphere not set yet.
struct WorkCluster {
    std::vector<uint32_t> indices;
    glm::vec4 bounds{0.0f, 0.0f, 0.0f, -1.0f};
    glm::vec3 apex{0.0f};
    glm::vec3 axis{0.0f};
    float cutoff = 1.0f;
    glm::vec4 self{0.0f, 0.0f, 0.0f, -1.0f};
    float selfError = 0.0f;
    glm::vec4 parent{0.0f, 0.0f, 0.0f, -1.0f};
    float parentError = kRootError;
};

// Smallest sphere around both, where a negative radius means empty and so lets a loop start from
// nothing. For radius 1 at x = 0 and radius 1 at x = 4, d is 4, the radius (1 + 4 + 1) / 2 = 3 and
// the centre x = 2, covering -1 to 5. Concentric spheres leave by the containment tests, before
// the division.
glm::vec4 MergeSpheres(const glm::vec4& a, const glm::vec4& b) {
    if (a.w < 0.0f) return b;
    if (b.w < 0.0f) return a;
    const glm::vec3 ca(a), cb(b);
    const float d = glm::length(cb - ca);
    if (a.w >= b.w + d) return a;
    if (b.w >= a.w + d) return b;
    const float radius = (a.w + d + b.w) * 0.5f;
    const glm::vec3 centre = ca + (cb - ca) * ((radius - a.w) / std::max(d, 1e-12f));
    return glm::vec4(centre, radius);
}

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Positions match only when all their bits do, so equality and hash agree; 0.0 and -0.0 count as
// different.
struct PositionKey {
    uint32_t x, y, z;
    bool operator==(const PositionKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct PositionHash {
    size_t operator()(const PositionKey& k) const {
        const uint64_t h = (uint64_t(k.y) * 19349663ull) ^ (uint64_t(k.z) * 83492791ull) ^ (uint64_t(k.x) * 73856093ull);
        return static_cast<size_t>(h);
    }
};

// The work of every meshoptimizer call here stays proportional to the index list it is given:
// the list's vertices are copied into a compact local array first (0.18's simplifier and meshlet
// builder would otherwise allocate and scan every vertex of the mesh for each group).
class Builder {
public:
    // Keeps a reference, so `positions` must outlive the builder. The lookup array is sized once
    // here and reused by every Compact.
    Builder(const std::vector<glm::vec3>& positions) : positions_(positions), local_(positions.size(), kUnused) {}

    // Compacts `indices` into local_positions/local_indices/global_of.
    void Compact(const std::vector<uint32_t>& indices) {
        localPositions_.clear();
        localIndices_.clear();
        globalOf_.clear();
        localIndices_.reserve(indices.size());
        // Local numbers follow first use: {7, 9, 7, 12} gives globalOf_ {7, 9, 12} and
        // localIndices_ {0, 1, 0, 2}.
        for (uint32_t v : indices) {
            uint32_t& slot = local_[v];
            if (slot == kUnused) {
                slot = static_cast<uint32_t>(globalOf_.size());
                globalOf_.push_back(v);
                const glm::vec3& p = positions_[v];
                localPositions_.insert(localPositions_.end(), {p.x, p.y, p.z});
            }
            localIndices_.push_back(slot);
        }
        // Only the entries touched are reset, which keeps the cost tied to the list and restores
        // the all-kUnused state the next call relies on.
        for (uint32_t v : globalOf_) local_[v] = kUnused;
    }

    // Splits an index list into working clusters appended to `out`.
    void Split(const std::vector<uint32_t>& indices, std::vector<WorkCluster>& out) {
        if (indices.size() < 3) return;
        Compact(indices);
        // Worst-case meshlet count; the output arrays must be sized for it before the real count
        // is known.
        const size_t bound = meshopt_buildMeshletsBound(localIndices_.size(), kMaxVertices, kMaxTriangles);
        std::vector<meshopt_Meshlet> meshlets(bound);
        std::vector<unsigned int> meshletVertices(bound * kMaxVertices);
        std::vector<unsigned char> meshletTriangles(bound * kMaxTriangles * 3);
        const size_t count = meshopt_buildMeshlets(meshlets.data(), meshletVertices.data(), meshletTriangles.data(),
                                                   localIndices_.data(), localIndices_.size(), localPositions_.data(),
                                                   globalOf_.size(), sizeof(float) * 3, kMaxVertices, kMaxTriangles,
                                                   kConeWeight);
        for (size_t m = 0; m < count; ++m) {
            const meshopt_Meshlet& ml = meshlets[m];
            WorkCluster c;
            c.indices.reserve(size_t(ml.triangle_count) * 3);
            for (size_t t = 0; t < size_t(ml.triangle_count) * 3; ++t) {
                // Three steps back to a part vertex: the triangle byte picks an entry in the
                // meshlet's vertex list, that entry is a compacted vertex, and globalOf_ undoes
                // the compacting.
                const uint32_t localVertex = meshletVertices[ml.vertex_offset + meshletTriangles[ml.triangle_offset + t]];
                c.indices.push_back(globalOf_[localVertex]);
            }
            // The indices are part vertices again, so they go with the full position array and not
            // the compacted one.
            const meshopt_Bounds b = meshopt_computeClusterBounds(c.indices.data(), c.indices.size(), &positions_[0].x,
                                                                  positions_.size(), kPositionStride);
            c.bounds = glm::vec4(b.center[0], b.center[1], b.center[2], b.radius);
            c.apex = glm::vec3(b.cone_apex[0], b.cone_apex[1], b.cone_apex[2]);
            c.axis = glm::vec3(b.cone_axis[0], b.cone_axis[1], b.cone_axis[2]);
            c.cutoff = b.cone_cutoff;
            out.push_back(std::move(c));
        }
    }

    // Simplifies a welded group index list towards `target` indices with the outline locked.
    // Returns the simplified indices (mesh-vertex indices) and sets `error` to the absolute
    // error; `absoluteTarget` is an error in mesh units.
    std::vector<uint32_t> Simplify(const std::vector<uint32_t>& indices, size_t target, float absoluteTarget,
                                   float& error) {
        Compact(indices);
        // meshoptimizer measures error relative to the extent of the positions it is given, here
        // the group's. For a group 2 units wide, an absolute limit of 10 becomes 5, and a returned
        // 0.01 means 0.02 mesh units. A group of no extent gets the largest limit instead of a
        // division by zero.
        const float localScale = meshopt_simplifyScale(localPositions_.data(), globalOf_.size(), sizeof(float) * 3);
        const float relativeTarget =
            localScale > 0.0f ? absoluteTarget / localScale : std::numeric_limits<float>::max();
        // meshopt_simplify needs room for the whole input list, not just the target count; the
        // vector is cut to the written size afterwards.
        std::vector<uint32_t> simplified(localIndices_.size());
        float relativeError = 0.0f;
        // Locking the border keeps the group's outline as it was, so groups simplified separately
        // still meet without cracks.
        const size_t m = meshopt_simplify(simplified.data(), localIndices_.data(), localIndices_.size(),
                                          localPositions_.data(), globalOf_.size(), sizeof(float) * 3, target,
                                          relativeTarget, meshopt_SimplifyLockBorder, &relativeError);
        simplified.resize(m);
        for (uint32_t& v : simplified) v = globalOf_[v];
        error = relativeError * localScale;
        return simplified;
    }

private:
    static constexpr uint32_t kUnused = 0xffffffffu;
    const std::vector<glm::vec3>& positions_;
    std::vector<uint32_t> local_;  // part vertex -> local vertex while compacting; kUnused otherwise
    std::vector<float> localPositions_;
    std::vector<uint32_t> localIndices_;
    std::vector<uint32_t> globalOf_;
};

// Puts two zero bits between the low ten bits, so that three such values, shifted by 0, 1 and 2,
// interleave into a 30-bit Morton code. For example 7 (binary 111) becomes 73 (binary 1001001).
uint32_t Spread10(uint32_t v) {
    v &= 0x3ffu;
    v = (v | (v << 16)) & 0x030000ffu;
    v = (v | (v << 8)) & 0x0300f00fu;
    v = (v | (v << 4)) & 0x030c30c3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// Maps lo..hi to 0..1023, rounding down: 5 between 0 and 10 gives 511. An axis with no extent
// gives 0, since the divisor is kept at 1e-6 or more.
uint32_t Quantise(float c, float lo, float hi) {
    float t = (c - lo) / std::max(1e-6f, hi - lo);
    if (!(t >= 0.0f)) t = 0.0f;  // NaN too
    if (t > 1.0f) t = 1.0f;
    return static_cast<uint32_t>(t * 1023.0f) & 0x3ffu;
}

// Groups of up to four neighbouring clusters (indices into `level`).
std::vector<std::vector<size_t>> Group(const std::vector<WorkCluster>& level) {
    std::vector<std::vector<size_t>> groups;
    if (level.size() <= kGroupSize) {
        std::vector<size_t> all(level.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        groups.push_back(std::move(all));
        return groups;
    }
    // Cluster centres are sorted along a Morton curve, so clusters near each other in space tend
    // to be near each other in `order`. Equal codes fall back to the index, which keeps the result
    // repeatable.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const WorkCluster& c : level) {
        lo = glm::min(lo, glm::vec3(c.bounds));
        hi = glm::max(hi, glm::vec3(c.bounds));
    }
    std::vector<std::pair<uint32_t, size_t>> order(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
        const glm::vec3 p(level[i].bounds);
        const uint32_t code = Spread10(Quantise(p.x, lo.x, hi.x)) | (Spread10(Quantise(p.y, lo.y, hi.y)) << 1) |
                              (Spread10(Quantise(p.z, lo.z, hi.z)) << 2);
        order[i] = {code, i};
    }
    std::sort(order.begin(), order.end());

    std::vector<char> grouped(level.size(), 0);
    std::unordered_set<uint32_t> members;
    for (size_t s = 0; s < order.size(); ++s) {
        const size_t seed = order[s].second;
        if (grouped[seed]) continue;
        grouped[seed] = 1;
        std::vector<size_t> group{seed};
        members.clear();
        members.insert(level[seed].indices.begin(), level[seed].indices.end());
        while (group.size() < kGroupSize) {
            size_t best = 0, bestScore = 0, seen = 0;
            bool found = false;
            // Entries before s are all grouped already, so the search only looks ahead, at no more
            // than kCandidateWindow ungrouped clusters.
            for (size_t k = s + 1; k < order.size() && seen < kCandidateWindow; ++k) {
                const size_t candidate = order[k].second;
                if (grouped[candidate]) continue;
                ++seen;
                size_t score = 0;
                // Counts triangle corners that lie on vertices the group already has, so a vertex
                // used by three triangles scores three. More sharing means less outline to lock. A
                // score of 0 is still accepted, and ties go to the earlier cluster in the order.
                for (uint32_t v : level[candidate].indices) score += members.count(v);
                if (!found || score > bestScore) {
                    best = candidate;
                    bestScore = score;
                    found = true;
                }
            }
            // Nothing is left to add, so this last group may have fewer than four clusters.
            if (!found) break;
            grouped[best] = 1;
            group.push_back(best);
            members.insert(level[best].indices.begin(), level[best].indices.end());
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// The vertices a mesh's triangles use, numbered in vertex order. Every step of the build works
// on these alone, so a mesh that is part of a large shared vertex array costs what its own part
// costs; cluster indices go back to mesh vertices only in the result.
struct MeshPart {
    std::vector<uint32_t> meshVertex;  // part vertex -> mesh vertex, ascending
    std::vector<glm::vec3> positions;  // by part vertex
    std::vector<uint32_t> indices;     // the triangles, as part vertices
};

// Indices must be in range already. Used vertices are first marked, then numbered in ascending
// order: {5, 2, 9} gives meshVertex {2, 5, 9} and indices {1, 0, 2}.
MeshPart GatherPart(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices, size_t indexCount) {
    constexpr uint32_t kUnused = 0xffffffffu, kUsed = 0;
    std::vector<uint32_t> partOf(vertices.size(), kUnused);
    for (size_t i = 0; i < indexCount; ++i) partOf[indices[i]] = kUsed;
    MeshPart part;
    for (uint32_t v = 0; v < partOf.size(); ++v) {
        if (partOf[v] == kUnused) continue;
        partOf[v] = static_cast<uint32_t>(part.meshVertex.size());
        part.meshVertex.push_back(v);
        part.positions.push_back(vertices[v].position);
    }
    part.indices.resize(indexCount);
    for (size_t i = 0; i < indexCount; ++i) part.indices[i] = partOf[indices[i]];
    return part;
}

// Every part vertex mapped to the first part vertex with the same position.
std::vector<uint32_t> WeldByPosition(const std::vector<glm::vec3>& positions) {
    std::vector<uint32_t> weld(positions.size());
    std::unordered_map<PositionKey, uint32_t, PositionHash> first;
    first.reserve(positions.size());
    for (size_t v = 0; v < positions.size(); ++v) {
        const glm::vec3& p = positions[v];
        // emplace leaves an existing entry alone and returns it, so duplicates map to the lowest
        // vertex at that position and a welded vertex maps to itself.
        auto [it, inserted] = first.emplace(PositionKey{Bits(p.x), Bits(p.y), Bits(p.z)}, static_cast<uint32_t>(v));
        weld[v] = it->second;
    }
    return weld;
}

} // namespace

VgHierarchy BuildVgHierarchy(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
    VgHierarchy result;
    if (vertices.empty() || indices.size() < kMinIndices) return result;
    // Whole triangles only, and only indices that name a vertex: anything else is not a mesh
    // the cluster builder can work on.
    const size_t indexCount = indices.size() - indices.size() % 3;
    for (size_t i = 0; i < indexCount; ++i)
        if (indices[i] >= vertices.size()) return result;
    const MeshPart part = GatherPart(vertices, indices, indexCount);
    // Positions that aren't finite can't be measured, grouped or simplified; nor can ones so far
    // out that a triangle's normal overflows (the cluster bounds would come out NaN).
    constexpr float kFarthest = 1.0e8f;
    auto usable = [](float c) { return std::isfinite(c) && std::fabs(c) <= kFarthest; };
    for (const glm::vec3& p : part.positions)
        if (!usable(p.x) || !usable(p.y) || !usable(p.z)) return result;

    // Largest extent of the part, used below as the error limit in mesh units. No group is larger
    // than the part, so the limit is loose and the index target does most of the work.
    const float scale = meshopt_simplifyScale(&part.positions[0].x, part.positions.size(), kPositionStride);
    const std::vector<uint32_t> weld = WeldByPosition(part.positions);

    Builder builder(part.positions);
    std::vector<WorkCluster> current;
    builder.Split(part.indices, current);
    for (WorkCluster& c : current) {
        // Base clusters are the original triangles, hence no error.
        c.self = c.bounds;
        c.selfError = 0.0f;
    }
    result.base_clusters = static_cast<int32_t>(current.size());
    result.level_count = 1;

    std::vector<WorkCluster> output;
    // Each pass makes one coarser level. It ends at kMaxLevels, at a single cluster, or when no
    // group could be reduced enough.
    while (result.level_count < kMaxLevels && current.size() >= 2) {
        const std::vector<std::vector<size_t>> groups = Group(current);
        std::vector<WorkCluster> next;
        std::vector<char> simplified(current.size(), 0);
        bool any = false;
        std::vector<uint32_t> groupIndices;
        for (const std::vector<size_t>& group : groups) {
            groupIndices.clear();
            glm::vec4 sphere(0.0f, 0.0f, 0.0f, -1.0f);
            float worst = 0.0f;
            for (size_t c : group) {
                // Vertices split only by other attributes, as along a texture seam, would look
                // like open borders to the simplifier and be locked; welding joins them. Base
                // clusters keep their own vertices, while coarser ones use the welded ones.
                for (uint32_t v : current[c].indices) groupIndices.push_back(weld[v]);
                // Merging the self spheres, not the tight bounds, makes every parent sphere
                // enclose those of the level below.
                sphere = MergeSpheres(sphere, current[c].self);
                worst = std::max(worst, current[c].selfError);
            }
            const size_t n = groupIndices.size();
            float error = 0.0f;
            // Aims for half the triangles, in whole triangles: 249 triangles are 747 indices, and
            // 747 / 6 * 3 = 372, or 124 triangles.
            std::vector<uint32_t> reduced = builder.Simplify(groupIndices, (n / 6) * 3, scale, error);
            const size_t m = reduced.size();
            // A group that keeps more than 85% of its indices isn't worth replacing: with 744 the
            // most allowed is 632. Its clusters stay unmarked and move up unchanged, to be grouped
            // afresh in the next pass.
            if (m == 0 || m > n * 85 / 100) continue;
            any = true;
            // Taking the worst error below as a minimum means error never falls from a cluster to
            // its parent.
            const float groupError = std::max(error, worst);
            for (size_t c : group) {
                current[c].parent = sphere;
                current[c].parentError = groupError;
                simplified[c] = 1;
            }
            const size_t before = next.size();
            builder.Split(reduced, next);
            // Only the clusters this group just appended get its sphere and error; earlier entries
            // belong to other groups.
            for (size_t i = before; i < next.size(); ++i) {
                next[i].self = sphere;
                next[i].selfError = groupError;
            }
        }
        // Leaves `current` intact and the level uncounted; its clusters become roots below.
        if (!any) break;
        // The flags divide `current` in two, so each cluster is moved exactly once: unreduced ones
        // to the next level, replaced ones to the output.
        for (size_t c = 0; c < current.size(); ++c)
            if (!simplified[c]) next.push_back(std::move(current[c]));
        for (size_t c = 0; c < current.size(); ++c)
            if (simplified[c]) output.push_back(std::move(current[c]));
        current = std::move(next);
        ++result.level_count;
    }
    for (WorkCluster& c : current) output.push_back(std::move(c));

    result.clusters.reserve(output.size());
    for (const WorkCluster& c : output) {
        VgCluster out;
        out.bounds = c.bounds;
        // The w component tells whether the cone is usable: meshoptimizer gives a cutoff of 1 when
        // the triangles face too many ways for one.
        out.cone_apex = glm::vec4(c.apex, c.cutoff < 1.0f ? 1.0f : 0.0f);
        out.cone_axis = glm::vec4(c.axis, c.cutoff);
        glm::vec4 self = c.self;
        self.w = std::max(self.w, 0.0f);
        // A root has no parent sphere, so its own stands in beside the kRootError it still
        // carries.
        glm::vec4 parent = c.parentError < kRootError ? c.parent : c.self;
        parent.w = std::max(parent.w, 0.0f);
        out.self = self;
        out.parent = parent;
        // The errors travel as raw float bits in an integer vector, after the first index and the
        // index count; a reader must reinterpret them, not convert them.
        uint32_t selfBits, parentBits;
        std::memcpy(&selfBits, &c.selfError, sizeof selfBits);
        std::memcpy(&parentBits, &c.parentError, sizeof parentBits);
        out.info = glm::uvec4(static_cast<uint32_t>(result.indices.size()), static_cast<uint32_t>(c.indices.size()),
                              selfBits, parentBits);
        // Back to the caller's vertex numbers, so the list works with the mesh's original vertex
        // array.
        for (uint32_t v : c.indices) result.indices.push_back(part.meshVertex[v]);
        result.clusters.push_back(out);
    }
    return result;
}

// False leaves the mesh as it was: it already has clusters, it has morph targets (the bounds are
// measured on mesh.vertices alone), or the build gave nothing because the mesh is too small, an
// index is out of range or a position is unusable.
bool InstallVirtualGeometry(Mesh& mesh) {
    if (!mesh.vg_clusters.empty() || mesh.morph_target_count > 0) return false;
    const auto start = std::chrono::steady_clock::now();
    VgHierarchy h = BuildVgHierarchy(mesh.vertices, mesh.indices);
    if (h.clusters.empty()) return false;
    mesh.SetVirtualGeometry(h.clusters, h.indices);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Log(LogLevel::Info, "Virtual geometry: %zu triangles -> %u clusters, %d levels (%zu clusters in all) in %.0f ms",
        static_cast<size_t>(static_cast<uint32_t>(mesh.indices.size()) / 3), static_cast<unsigned>(h.base_clusters),
        h.level_count, mesh.vg_clusters.size(), ms);
    return true;
}

} // namespace kx
