// The one BVH builder of the ray tracers and the RayScene operations that use it: static mesh
// hierarchies (cached by address and serial), deformed parts (refitted while good) and the
// frame's top level.
#include <algorithm>
#include <cmath>

#include "render_data/Mesh.h"
#include "render/RayScene.h"

namespace kx {

// Half the surface area is enough for comparing boxes. The clamp makes an inverted box, such as
// that of an empty bin, count as 0. A box of 1 x 2 x 3 gives 2 + 6 + 3 = 11.
float HalfArea(const glm::vec3& bmin, const glm::vec3& bmax) {
    const glm::vec3 d = glm::max(bmax - bmin, glm::vec3(0.0f));
    return d.x * d.y + d.y * d.z + d.z * d.x;
}

namespace {

constexpr int kBins = 12;

// A node still to be filled, with its range in the order array.
struct BuildEntry {
    uint32_t node, first, count;
    int depth;
};

// The bin of a centroid; a value that isn't a number lands in bin 0 instead of anywhere.
inline int BinOf(float centroid, float cmin, float scale) {
    const float f = (centroid - cmin) * scale;
    if (!(f > 0.0f)) return 0;
    // Centroids from 0 to 6 give a scale of 2, so 3.2 lands in bin 6; the largest one scales to 12
    // and is held in bin 11.
    return f >= static_cast<float>(kBins - 1) ? kBins - 1 : std::min(static_cast<int>(f), kBins - 1);
}

// In a leaf, left_first is the first primitive and count is how many follow. An inner node has
// count 0 and left_first is its left child, with the right child just after it.
void MakeLeaf(BvhNode& node, const glm::vec3& bmin, const glm::vec3& bmax, uint32_t first, uint32_t count) {
    node.bmin = bmin;
    node.left_first = first;
    node.bmax = bmax;
    node.count = count;
}

// The primitives' bounds over a range of the order, and their centroids' bounds.
struct RangeBounds {
    // Inverted at the start, so the first primitive sets both ends and an empty range stays
    // inverted.
    glm::vec3 bmin{1e30f}, bmax{-1e30f}, cmin{1e30f}, cmax{-1e30f};
};

RangeBounds BoundsOf(const std::vector<uint32_t>& order, const std::vector<glm::vec3>& mins,
                     const std::vector<glm::vec3>& maxs, const std::vector<glm::vec3>& centroids, uint32_t first,
                     uint32_t count) {
    RangeBounds r;
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t p = order[i];
        r.bmin = glm::min(r.bmin, mins[p]);
        r.bmax = glm::max(r.bmax, maxs[p]);
        r.cmin = glm::min(r.cmin, centroids[p]);
        r.cmax = glm::max(r.cmax, centroids[p]);
    }
    return r;
}

// The cheapest binned split by surface area so far.
struct SplitChoice {
    float cost = 1e30f;
    int axis = -1, split = 0;
    float extent = 0.0f;
};

// Bins the range's centroids along one axis and keeps the split there if it is cheaper than
// the best so far: right sides swept from the far end, then left sides from the near end.
void TryAxisSplits(int a, const std::vector<uint32_t>& order, const std::vector<glm::vec3>& mins,
                   const std::vector<glm::vec3>& maxs, const std::vector<glm::vec3>& centroids, uint32_t first,
                   uint32_t count, const RangeBounds& bounds, SplitChoice& best) {
    const float extent = bounds.cmax[a] - bounds.cmin[a];
    // Centroids that nearly coincide on this axis can't be told apart by bins, and the scale below
    // would blow up. The negated test turns away NaN as well.
    if (!(extent >= 1e-6f)) return;
    glm::vec3 binMin[kBins], binMax[kBins];
    uint32_t binCount[kBins] = {};
    for (int b = 0; b < kBins; ++b) {
        binMin[b] = glm::vec3(1e30f);
        binMax[b] = glm::vec3(-1e30f);
    }
    const float scale = kBins / extent;
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t p = order[i];
        const int b = BinOf(centroids[p][a], bounds.cmin[a], scale);
        binMin[b] = glm::min(binMin[b], mins[p]);
        binMax[b] = glm::max(binMax[b], maxs[p]);
        ++binCount[b];
    }
    // Entry b describes bins b to 11, so split k pairs the left bins 0 to k with entry k + 1.
    // Entry 0 stays unset because no split reads it.
    float rightArea[kBins];
    uint32_t rightCount[kBins];
    glm::vec3 rmin(1e30f), rmax(-1e30f);
    uint32_t rc = 0;
    for (int b = kBins - 1; b > 0; --b) {
        rmin = glm::min(rmin, binMin[b]);
        rmax = glm::max(rmax, binMax[b]);
        rc += binCount[b];
        rightArea[b] = HalfArea(rmin, rmax);
        rightCount[b] = rc;
    }
    glm::vec3 lmin(1e30f), lmax(-1e30f);
    uint32_t lc = 0;
    for (int k = 0; k < kBins - 1; ++k) {
        lmin = glm::min(lmin, binMin[k]);
        lmax = glm::max(lmax, binMax[k]);
        lc += binCount[k];
        if (lc == 0 || rightCount[k + 1] == 0) continue;
        // Primitives times half area, summed over both sides: 3 primitives in an area of 2 and 5
        // in an area of 4 cost 6 + 20 = 26. BuildBvh compares this with the same product for the
        // unsplit range.
        const float cost = lc * HalfArea(lmin, lmax) + rightCount[k + 1] * rightArea[k + 1];
        if (cost < best.cost) best = SplitChoice{cost, a, k, extent};
    }
}

// Two-ended partition of the range on the chosen split; answers the left side's count (half the
// range when the split leaves a side empty).
uint32_t PartitionRange(std::vector<uint32_t>& order, const std::vector<glm::vec3>& centroids, uint32_t first,
                        uint32_t count, const SplitChoice& choice, float c0) {
    // The scale and c0 have to be those of the binning; otherwise a primitive near a bin edge
    // could change sides and the partition would no longer match the cost it was chosen for.
    const float scale = kBins / choice.extent;
    auto goesLeft = [&](uint32_t p) { return BinOf(centroids[p][choice.axis], c0, scale) <= choice.split; };
    uint32_t i = first, j = first + count;
    // Slots before i are known to go left and slots from j on to go right; the loop closes the
    // gap. At a swap the two slots differ, so i can't pass j.
    while (true) {
        while (i < j && goesLeft(order[i])) ++i;
        while (i < j && !goesLeft(order[j - 1])) --j;
        if (i >= j) break;
        std::swap(order[i], order[j - 1]);
        ++i;
        --j;
    }
    const uint32_t nLeft = i - first;
    // BuildBvh passes ranges of at least two primitives, so half is at least one and neither child
    // is empty.
    return nLeft == 0 || nLeft == count ? count / 2 : nLeft;
}

} // namespace

// Appends a tree to nodes, which may already hold others, and returns its root; child indices are
// absolute in nodes. The order array is overwritten, and a leaf's range is a position in it plus
// offset, so the caller stores its primitives in that order from offset on. mins and maxs need the
// same length. Children are pushed after their parent, which the refit in AppendDeformedBlas
// relies on.
uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const std::vector<glm::vec3>& mins,
                  const std::vector<glm::vec3>& maxs, int leafSize, int offset) {
    const uint32_t n = static_cast<uint32_t>(mins.size());
    order.resize(n);
    std::vector<glm::vec3> centroids(n);
    for (uint32_t i = 0; i < n; ++i) {
        order[i] = i;
        centroids[i] = (mins[i] + maxs[i]) * 0.5f;
    }
    const uint32_t root = static_cast<uint32_t>(nodes.size());
    nodes.push_back(BvhNode{});
    if (n == 0) {
        // An empty input still gives a root, with an inverted box and a count of 0.
        MakeLeaf(nodes[root], glm::vec3(1e30f), glm::vec3(-1e30f), static_cast<uint32_t>(offset), 0);
        return root;
    }
    const uint32_t L = static_cast<uint32_t>(std::max(1, leafSize));
    std::vector<BuildEntry> stack;
    stack.push_back({root, 0, n, 0});
    while (!stack.empty()) {
        const BuildEntry e = stack.back();
        stack.pop_back();
        const RangeBounds bounds = BoundsOf(order, mins, maxs, centroids, e.first, e.count);
        const uint32_t leafFirst = static_cast<uint32_t>(offset) + e.first;
        // At the depth cap the leaf takes whatever is left, even more than leafSize.
        if (e.count <= L || e.depth >= kMaxBvhDepth) {
            MakeLeaf(nodes[e.node], bounds.bmin, bounds.bmax, leafFirst, e.count);
            continue;
        }
        SplitChoice best;
        for (int a = 0; a < 3; ++a) TryAxisSplits(a, order, mins, maxs, centroids, e.first, e.count, bounds, best);
        // With no usable axis, as when the centroids coincide, the range becomes a leaf whatever
        // its size. A split that doesn't pay is refused up to four times the leaf size: at
        // leafSize 4, 16 primitives may stay together while 17 are split regardless.
        if (best.axis < 0 || (!(best.cost < e.count * HalfArea(bounds.bmin, bounds.bmax)) && e.count <= 4 * L)) {
            MakeLeaf(nodes[e.node], bounds.bmin, bounds.bmax, leafFirst, e.count);
            continue;
        }
        const uint32_t nLeft = PartitionRange(order, centroids, e.first, e.count, best, bounds.cmin[best.axis]);
        const uint32_t left = static_cast<uint32_t>(nodes.size());
        nodes.push_back(BvhNode{});
        nodes.push_back(BvhNode{});
        // Taken after the two pushes, which can move the array and would leave an earlier
        // reference dangling.
        BvhNode& node = nodes[e.node];
        node.bmin = bounds.bmin;
        node.left_first = left;
        node.bmax = bounds.bmax;
        node.count = 0;
        stack.push_back({left, e.first, nLeft, e.depth + 1});
        stack.push_back({left + 1, e.first + nLeft, e.count - nLeft, e.depth + 1});
    }
    return root;
}

// Appends one entry to tris and one to attrs per triangle, in the tree's order, so the two stay
// parallel and a leaf's range indexes both. Indices aren't checked against P: callers pass meshes
// that Accepts let through or triangles that HairRibbons made. A normal missing from N becomes
// zero, as do texture coordinates when there is no mesh.
void RayScene::WriteTriangles(const std::vector<uint32_t>& indices, const std::vector<uint32_t>& order,
                              const std::vector<glm::vec3>& P, const std::vector<glm::vec3>& N, const Mesh* mesh) {
    tris.reserve(tris.size() + order.size());
    attrs.reserve(attrs.size() + order.size());
    auto uvOf = [&](uint32_t v) { return mesh && v < mesh->vertices.size() ? mesh->vertices[v].uv : glm::vec2(0.0f); };
    auto normalOf = [&](uint32_t v) { return v < N.size() ? N[v] : glm::vec3(0.0f); };
    for (uint32_t t : order) {
        const uint32_t c0 = indices[3 * t], c1 = indices[3 * t + 1], c2 = indices[3 * t + 2];
        RtTri tri;
        tri.v0 = glm::vec4(P[c0], 0.0f);
        tri.e1 = glm::vec4(P[c1] - P[c0], 0.0f);
        tri.e2 = glm::vec4(P[c2] - P[c0], 0.0f);
        tris.push_back(tri);
        const glm::vec2 u0 = uvOf(c0), u1 = uvOf(c1), u2 = uvOf(c2);
        RtTriAttr a;
        // The texture coordinates fill the spare fourth components: u0 in n0 and n1, u1.x in n2,
        // then u1.y and u2 in uv.
        a.n0 = glm::vec4(normalOf(c0), u0.x);
        a.n1 = glm::vec4(normalOf(c1), u0.y);
        a.n2 = glm::vec4(normalOf(c2), u1.x);
        a.uv = glm::vec4(u1.y, u2.x, u2.y, 0.0f);
        attrs.push_back(a);
    }
}

namespace {

void TriangleBoxes(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& P, size_t t,
                   std::vector<glm::vec3>& mins, std::vector<glm::vec3>& maxs) {
    mins.resize(t);
    maxs.resize(t);
    for (size_t i = 0; i < t; ++i) {
        const glm::vec3 &a = P[indices[3 * i]], &b = P[indices[3 * i + 1]], &c = P[indices[3 * i + 2]];
        mins[i] = glm::min(a, glm::min(b, c));
        maxs[i] = glm::max(a, glm::max(b, c));
    }
}

} // namespace

// Builds straight into the shared arrays. The triangle count before the append is the offset: with
// 100 triangles stored, the leaves start at 100, so WriteTriangles has to follow before anything
// else is appended.
BlasRecord RayScene::AppendMeshBlas(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                    const std::vector<glm::vec3>& normals, const Mesh* mesh) {
    const size_t t = indices.size() / 3;
    std::vector<glm::vec3> mins, maxs;
    TriangleBoxes(indices, positions, t, mins, maxs);
    const uint32_t first = static_cast<uint32_t>(tris.size());
    std::vector<uint32_t> order;
    const uint32_t root = BuildBvh(nodes, order, mins, maxs, 4, static_cast<int>(first));
    WriteTriangles(indices, order, positions, normals, mesh);
    BlasRecord r;
    r.root = root;
    r.bmin = nodes[root].bmin;
    r.bmax = nodes[root].bmax;
    r.first_tri = first;
    r.tri_count = static_cast<uint32_t>(t);
    return r;
}

BlasRecord RayScene::MeshBlas(const Mesh& mesh) {
    auto found = static_blas.find(&mesh);
    if (found != static_blas.end()) {
        // An address can come to hold another mesh, so the serial has to match too. The triangles
        // of a dropped record stay in the arrays until Reset.
        if (found->second.mesh_serial == mesh.id) return found->second;
        static_blas.erase(found);
    }
    // Static geometry is the front of the arrays. A new mesh goes right behind it, so any deformed
    // geometry there is cut off first; static meshes therefore have to be gathered before parts
    // are deformed.
    nodes.resize(static_node_count);
    tris.resize(static_tri_count);
    attrs.resize(static_tri_count);
    std::vector<glm::vec3> P(mesh.vertices.size()), N(mesh.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        P[i] = mesh.vertices[i].position;
        N[i] = mesh.vertices[i].normal;
    }
    BlasRecord r = AppendMeshBlas(mesh.indices, P, N, &mesh);
    r.mesh_serial = mesh.id;
    static_node_count = nodes.size();
    static_tri_count = tris.size();
    // Tells KeepUnchangedGeometry that the run kept behind the static part is gone.
    ++geometry_version;
    static_blas[&mesh] = r;
    return r;
}

BlasRecord RayScene::AppendDeformedBlas(uint64_t key, const void* identity, const std::vector<uint32_t>& indices,
                                        const std::vector<glm::vec3>& positions,
                                        const std::vector<glm::vec3>& normals, const Mesh* mesh,
                                        int32_t& buildTotal) {
    const size_t t = indices.size() / 3;
    // With no triangles there is nothing to cache or refit, so the plain path writes an empty
    // root.
    if (t == 0) return AppendMeshBlas(indices, positions, normals, mesh);
    TriangleBoxes(indices, positions, t, scratch_mins, scratch_maxs);
    DynamicBvh& entry = dynamic_bvh[key];
    entry.used = true;
    bool refitted = false;
    // The cached order lists this part's triangles by number, so the tree fits only the same
    // source with the same triangle count.
    if (entry.order.size() == t && !entry.nodes.empty() && entry.identity == identity) {
        float area = 0.0f;
        // Children sit behind their parent, so walking backwards finds both child boxes already
        // updated.
        for (size_t k = entry.nodes.size(); k-- > 0;) {
            BvhNode& node = entry.nodes[k];
            glm::vec3 bmin(1e30f), bmax(-1e30f);
            if (node.count > 0) {
                for (uint32_t i = node.left_first; i < node.left_first + node.count; ++i) {
                    bmin = glm::min(bmin, scratch_mins[entry.order[i]]);
                    bmax = glm::max(bmax, scratch_maxs[entry.order[i]]);
                }
            } else {
                const BvhNode &l = entry.nodes[node.left_first], &r = entry.nodes[node.left_first + 1];
                bmin = glm::min(l.bmin, r.bmin);
                bmax = glm::max(l.bmax, r.bmax);
            }
            node.bmin = bmin;
            node.bmax = bmax;
            area += HalfArea(bmin, bmax);
        }
        // built_area stays that of the last full build, so slow drift can't creep past the limit:
        // a tree built at 10 is kept at 14 and rebuilt at 16. A NaN sum fails the test and
        // rebuilds too.
        refitted = area <= 1.5f * entry.built_area;
    }
    if (!refitted) {
        // BuildBvh appends, so the old tree has to go first for the new root to be node 0.
        entry.nodes.clear();
        BuildBvh(entry.nodes, entry.order, scratch_mins, scratch_maxs, 4, 0);
        entry.identity = identity;
        float area = 0.0f;
        for (const BvhNode& node : entry.nodes) area += HalfArea(node.bmin, node.bmax);
        entry.built_area = area;
        ++buildTotal;
    }
    const uint32_t nodeBase = static_cast<uint32_t>(nodes.size());
    const uint32_t triBase = static_cast<uint32_t>(tris.size());
    nodes.reserve(nodes.size() + entry.nodes.size());
    // Copied by value so the cached tree keeps its indices from 0. Leaves move by the triangle
    // base and inner nodes by the node base: with bases 500 and 80, a leaf start of 8 becomes 508
    // and a left child of 3 becomes 83.
    for (BvhNode node : entry.nodes) {
        node.left_first += node.count > 0 ? triBase : nodeBase;
        nodes.push_back(node);
    }
    WriteTriangles(indices, entry.order, positions, normals, mesh);
    BlasRecord r;
    r.root = nodeBase;
    r.bmin = entry.nodes[0].bmin;
    r.bmax = entry.nodes[0].bmax;
    r.first_tri = triBase;
    r.tri_count = static_cast<uint32_t>(t);
    return r;
}

// Box i belongs to instance i. Leaves point into top_index, which holds the instance numbers, so
// the instances themselves stay in place.
void RayScene::BuildTopLevel(const std::vector<Aabb>& boxes) {
    top_nodes.clear();
    if (boxes.empty()) {
        top_nodes.push_back(BvhNode{});
        top_index.clear();
        return;
    }
    std::vector<glm::vec3> mins(boxes.size()), maxs(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        mins[i] = boxes[i].min;
        maxs[i] = boxes[i].max;
    }
    BuildBvh(top_nodes, top_index, mins, maxs, 2, 0);
}

} // namespace kx
