/*
 * Turns a held object's meshes into a small set of triangles around the hand and rebuilds their
 * search tree only when something relevant has changed. Refresh runs first: it lists the object's
 * mesh parts as snapshots and compares them with those of the last Rebuild. Rebuild works from
 * these snapshots, choosing triangles in mesh space, placing them in the rigid frame and joining
 * the per-part caches into one tree. The capsule queries walk that tree and drop triangles by box,
 * by region and by bounding sphere before they measure an exact distance.
 */
#include "gameplay/HeldShape.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>

#include "gameplay/TriangleDistance.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

// Scale and shear go: columns (2,0,0) and (1,3,0) give x = (1,0,0), z = (0,0,1), y = (0,1,0). The
// third column plays no part, so a mirrored matrix comes out right-handed. A second column that is
// zero or parallel to the first gives the identity rotation.
glm::mat4 RigidFrame(const glm::mat4& m) {
    glm::mat4 out = m;
    glm::vec3 x(m[0]);
    const float lx = glm::length(x);
    x = lx < 1e-12f ? glm::vec3(1.0f, 0.0f, 0.0f) : x / lx;
    glm::vec3 z = glm::cross(x, glm::vec3(m[1]));
    const float lz = glm::length(z);
    if (lz < 1e-12f) {
        out[0] = glm::vec4(1, 0, 0, 0), out[1] = glm::vec4(0, 1, 0, 0), out[2] = glm::vec4(0, 0, 1, 0);
        return out;
    }
    z /= lz;
    const glm::vec3 y = glm::cross(z, x);
    out[0] = glm::vec4(x, 0.0f), out[1] = glm::vec4(y, 0.0f), out[2] = glm::vec4(z, 0.0f);
    return out;
}

bool MatricesNear(const glm::mat4& a, const glm::mat4& b, float distance, float degrees) {
    if (glm::length(glm::vec3(a[3]) - glm::vec3(b[3])) > distance) return false;
    const float cosine = std::cos(glm::radians(degrees));
    for (int i = 0; i < 3; ++i) {
        const glm::vec3 u(a[i]), v(b[i]);
        const float lu = glm::length(u), lv = glm::length(v);
        if (std::fabs(lu - lv) > 0.001f * std::max(lu, lv)) return false;
        // Columns of near zero length have no direction to compare, and the division below would
        // fail on them.
        if (lu < 1e-12f || lv < 1e-12f) continue;
        if (glm::dot(u, v) / (lu * lv) < cosine) return false;
    }
    return true;
}

namespace {

bool BoxesMeet(const glm::vec3& amin, const glm::vec3& amax, const glm::vec3& bmin, const glm::vec3& bmax) {
    return amin.x <= bmax.x && amax.x >= bmin.x && amin.y <= bmax.y && amax.y >= bmin.y && amin.z <= bmax.z &&
           amax.z >= bmin.z;
}

// Clamping the point into the box gives the box's nearest point, which is the point itself when it
// lies inside.
bool BoxWithin(const glm::vec3& min, const glm::vec3& max, const glm::vec3& point, float radius) {
    const glm::vec3 nearest = glm::clamp(point, min, max);
    return glm::dot(nearest - point, nearest - point) <= radius * radius;
}

float SegmentPointDistance(const glm::vec3& p, const glm::vec3& q, const glm::vec3& x) {
    const glm::vec3 d = q - p;
    const float l = glm::dot(d, d);
    const float t = l > 0.0f ? std::clamp(glm::dot(x - p, d) / l, 0.0f, 1.0f) : 0.0f;
    return glm::length(p + d * t - x);
}

} // namespace

// ---- the tree

uint32_t TriangleBvh::BuildNode(uint32_t first, uint32_t count, uint32_t depth) {
    // The node is reached by index, not by reference, because the recursive calls grow `nodes` and
    // may move it. It is appended before its children, which puts the left child at index + 1,
    // where Visit expects it.
    const uint32_t index = uint32_t(nodes.size());
    nodes.emplace_back();
    glm::vec3 bmin(1e30f), bmax(-1e30f), cmin(1e30f), cmax(-1e30f);
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t t = order[i];
        bmin = glm::min(bmin, mins[t]), bmax = glm::max(bmax, maxs[t]);
        const glm::vec3 c = 0.5f * (mins[t] + maxs[t]);
        cmin = glm::min(cmin, c), cmax = glm::max(cmax, c);
    }
    nodes[index].min = bmin, nodes[index].max = bmax;
    const glm::vec3 side = cmax - cmin;
    const int axis = side.x >= side.y && side.x >= side.z ? 0 : (side.y >= side.z ? 1 : 2);
    // When all box centres coincide no plane can part them, so the node becomes a leaf whatever
    // its count.
    if (count <= 4 || depth >= 30 || !(side[axis] > 0.0f)) {
        nodes[index].first = first, nodes[index].count = count;
        return index;
    }
    const float middle = 0.5f * (cmin[axis] + cmax[axis]);
    uint32_t lo = first, hi = first + count;
    // Partitions `order` in place around the middle. The triangle swapped in from the end is still
    // untested, so `lo` stays put for it.
    while (lo < hi) {
        const uint32_t t = order[lo];
        if (0.5f * (mins[t][axis] + maxs[t][axis]) < middle) ++lo;
        else std::swap(order[lo], order[--hi]);
    }
    uint32_t n = lo - first;
    // If one side came out empty, halving by count still makes both children smaller than their
    // parent.
    if (n == 0 || n == count) n = count / 2;
    BuildNode(first, n, depth + 1);
    const uint32_t right = BuildNode(first + n, count - n, depth + 1);
    nodes[index].right = right;
    return index;
}

// `mins` and `maxs` must already match `triangles` one for one.
void TriangleBvh::Build() {
    nodes.clear();
    order.resize(triangles.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!triangles.empty()) BuildNode(0, uint32_t(triangles.size()), 0);
    spheres.resize(triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const PlacedTriangle& t = triangles[i];
        // The sphere sits at the mean of the corners: (0,0,0), (3,0,0), (0,3,0) give centre
        // (1,1,0) and radius 2.24, the distance to the farthest corner.
        const glm::vec3 c = (t.p[0] + t.p[1] + t.p[2]) / 3.0f;
        spheres[i] = {c, std::max({glm::length(t.p[0] - c), glm::length(t.p[1] - c), glm::length(t.p[2] - c)})};
    }
}

template <typename Test>
void TriangleBvh::Visit(const Box& box, const Region& region, Test&& test) const {
    auto consider = [&](uint32_t t) {
        if (!BoxesMeet(mins[t], maxs[t], box.min, box.max)) return false;
        if (!BoxWithin(mins[t], maxs[t], region.point, region.radius)) return false;
        return test(t);
    };
    // Without nodes the triangles are tried one by one, so filled arrays can be queried before
    // Build.
    if (nodes.empty()) {
        for (uint32_t t = 0; t < triangles.size(); ++t)
            if (consider(t)) return;
        return;
    }
    uint32_t stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = nodes[stack[--top]];
        if (!BoxesMeet(node.min, node.max, box.min, box.max)) continue;
        if (node.count > 0) {
            for (uint32_t i = node.first; i < node.first + node.count; ++i)
                if (consider(order[i])) return;
            continue;
        }
        // The stack grows by one entry per level and BuildNode's inner nodes end at depth 29, so
        // at most 31 entries are in use.
        if (top + 2 > 64) continue;
        const uint32_t self = uint32_t(&node - nodes.data());
        stack[top++] = node.right;
        stack[top++] = self + 1;
    }
}

// Compares boxes only: a triangle whose box is near enough counts even if its surface is farther
// away.
bool TriangleBvh::AnyWithin(const Box& box, const glm::vec3& point, float radius) const {
    bool any = false;
    Visit(box, Region{point, radius}, [&](uint32_t) { return any = true; });
    return any;
}

bool TriangleBvh::CapsuleHits(const Box& box, const Region& region, const glm::vec3& p, const glm::vec3& q,
                              float r) const {
    const bool useSpheres = spheres.size() == triangles.size();
    bool hit = false;
    Visit(box, region, [&](uint32_t t) {
        // No point of a triangle lies outside its sphere, so this cheap test drops no triangle
        // that could hit.
        if (useSpheres && SegmentPointDistance(p, q, spheres[t].centre) > r + spheres[t].radius) return false;
        const PlacedTriangle& tri = triangles[t];
        return hit = SegmentTriangleDistanceSq(p, q, tri.p[0], tri.p[1], tri.p[2]) < r * r;
    });
    return hit;
}

void TriangleBvh::Clearance(const Box& box, const Region& region, const glm::vec3& p, const glm::vec3& q,
                            float thickness, float& best, float limit) const {
    const bool useSpheres = spheres.size() == triangles.size();
    Visit(box, region, [&](uint32_t t) {
        // The reach shrinks as `best` falls, so later triangles are dropped sooner. With best
        // 0.05, limit 0.03 and thickness 0.01 it is 0.04.
        const float reach = std::min(best, limit) + thickness;
        if (useSpheres && SegmentPointDistance(p, q, spheres[t].centre) > reach + spheres[t].radius) return false;
        const PlacedTriangle& tri = triangles[t];
        const float d = std::sqrt(SegmentTriangleDistanceSq(p, q, tri.p[0], tri.p[1], tri.p[2]));
        best = std::min(best, d - thickness);
        return false;
    });
}

// ---- the held shape

void HeldShape::GatherMeshEntities(const Scene& scene, entt::entity entity) {
    const auto& registry = scene.registry;
    std::unordered_multimap<entt::entity, entt::entity> children;
    for (entt::entity e : registry.view<Parent>()) children.emplace(registry.get<Parent>(e).parent, e);
    std::vector<entt::entity> gathered{entity};
    // The list grows while it is walked, level by level, hence the index instead of an iterator.
    // The cap also ends the walk if the parent links form a loop.
    for (size_t i = 0; i < gathered.size() && gathered.size() < kHeldShapeEntityCap; ++i) {
        auto [from, to] = children.equal_range(gathered[i]);
        for (auto it = from; it != to && gathered.size() < kHeldShapeEntityCap; ++it) gathered.push_back(it->second);
    }
    mesh_entities.clear();
    for (entt::entity e : gathered)
        if (registry.all_of<MeshRenderer, Transform>(e) && !registry.all_of<Skin>(e)) mesh_entities.push_back(e);
}

// Compares by position, so the same parts in another order count as a change. `previous` is
// replaced only in Rebuild, so slow drift adds up until it passes the tolerance. A hidden part's
// matrix is ignored.
bool HeldShape::SameAsPrevious() const {
    if (snapshots.size() != previous.size()) return false;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const MeshSnapshot &a = snapshots[i], &b = previous[i];
        if (a.entity != b.entity || a.part != b.part || a.mesh != b.mesh || a.vertex_count != b.vertex_count ||
            a.index_count != b.index_count || a.visible != b.visible)
            return false;
        if (a.visible && !MatricesNear(a.matrix, b.matrix, 0.0002f, 0.05f)) return false;
    }
    return true;
}

bool HeldShape::Refresh(const Scene& scene, entt::entity entity, const glm::mat4& rigidInverse, double seconds) {
    snapshots.clear();
    if (!scene.registry.valid(entity)) {
        held = entt::null;
        return true;
    }
    // The subtree is gathered again after half a second, or at once if the clock went back.
    // Gathered at 10.0, it serves until 10.5, so a newly attached child may appear that much
    // later.
    const bool fresh = entity == held && seconds >= gathered_at && seconds <= gathered_at + 0.5;
    if (!fresh) {
        if (entity != held) {
            caches.clear();
            previous.clear();
            bvh = TriangleBvh{};
        }
        held = entity;
        gathered_at = seconds;
        GatherMeshEntities(scene, entity);
    }
    for (entt::entity e : mesh_entities) {
        if (!scene.registry.valid(e)) continue;
        const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
        if (!renderer || renderer->parts.empty()) continue;
        // Measured in the rigid frame, the matrix stays the same while the whole object moves with
        // the hand.
        const glm::mat4 m = rigidInverse * scene.WorldMatrix(e);
        for (size_t p = 0; p < renderer->parts.size(); ++p) {
            const Mesh* mesh = renderer->parts[p].mesh.get();
            MeshSnapshot s;
            s.entity = e, s.part = p, s.mesh = mesh, s.matrix = m;
            s.vertex_count = mesh ? mesh->vertices.size() : 0;
            s.index_count = mesh ? mesh->indices.size() : 0;
            s.visible = mesh && renderer->visible;
            snapshots.push_back(s);
        }
    }
    return !SameAsPrevious();
}

// The reference holds only until the next call, which may grow `caches` and move its elements.
MeshTriangleCache& HeldShape::CacheFor(const MeshSnapshot& snapshot) {
    for (MeshTriangleCache& c : caches)
        if (c.entity == snapshot.entity && c.part == snapshot.part) return c;
    MeshTriangleCache& c = caches.emplace_back();
    c.entity = snapshot.entity, c.part = snapshot.part;
    return c;
}

void HeldShape::ChooseTriangles(MeshTriangleCache& cache, const Mesh& mesh) {
    cache.triangles.clear();
    // Bounds with min above max count as unset and skip this early exit. The centre and radius are
    // in mesh space and must be set before the call.
    if (mesh.bounds_min.x <= mesh.bounds_max.x && !BoxWithin(mesh.bounds_min, mesh.bounds_max, cache.center, cache.radius))
        return;
    const uint32_t vertices = uint32_t(mesh.vertices.size());
    for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const uint32_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        if (a >= vertices || b >= vertices || c >= vertices) continue;
        const glm::vec3 &pa = mesh.vertices[a].position, &pb = mesh.vertices[b].position, &pc = mesh.vertices[c].position;
        if (BoxWithin(glm::min(pa, glm::min(pb, pc)), glm::max(pa, glm::max(pb, pc)), cache.center, cache.radius))
            cache.triangles.push_back(uint32_t(i));
    }
}

void HeldShape::PlaceTriangles(MeshTriangleCache& cache, const Mesh& mesh, const glm::mat4& matrix) {
    cache.matrix = matrix;
    cache.placed.clear(), cache.mins.clear(), cache.maxs.clear();
    for (uint32_t first : cache.triangles) {
        PlacedTriangle t;
        for (int k = 0; k < 3; ++k)
            t.p[k] = glm::vec3(matrix * glm::vec4(mesh.vertices[mesh.indices[first + k]].position, 1.0f));
        cache.placed.push_back(t);
        cache.mins.push_back(glm::min(t.p[0], glm::min(t.p[1], t.p[2])));
        cache.maxs.push_back(glm::max(t.p[0], glm::max(t.p[1], t.p[2])));
    }
}

bool HeldShape::Rebuild(const glm::vec3& handCentre, float handRadius) {
    // A cache no snapshot claims below, because its part is hidden, gone, too big or squashed
    // flat, is dropped at the end.
    for (MeshTriangleCache& c : caches) c.used = false;
    const size_t before = caches.size();
    bool changed = false;
    for (const MeshSnapshot& s : snapshots) {
        if (!s.visible || s.vertex_count < 1 || s.index_count < 3 || s.index_count > kHeldShapeIndexCap) continue;
        const float shortest = std::min({glm::length(glm::vec3(s.matrix[0])), glm::length(glm::vec3(s.matrix[1])),
                                         glm::length(glm::vec3(s.matrix[2]))});
        if (shortest < 1e-6f) continue;
        MeshTriangleCache& cache = CacheFor(s);
        cache.used = true;
        const glm::vec3 centre(glm::inverse(s.matrix) * glm::vec4(handCentre, 1.0f));
        // Dividing by the shortest axis makes the mesh-space ball wide enough under uneven scale:
        // hand radius 0.10 and axes 2, 1, 0.5 give 0.14 / 0.5 = 0.28. The 0.04 margin covers both
        // tolerances, 0.02 of centre shift plus 0.02 of radius change, so a kept choice still
        // holds the hand's whole reach.
        const float radius = (handRadius + 0.04f) / shortest, tolerance = 0.02f / shortest;
        const bool sameMesh = cache.mesh == s.mesh && cache.vertex_count == s.vertex_count && cache.index_count == s.index_count;
        const bool near = glm::length(centre - cache.center) <= tolerance && std::fabs(radius - cache.radius) <= tolerance;
        if (sameMesh && near) {
            // The chosen triangles still serve; a changed matrix only needs them placed again.
            if (MatricesNear(s.matrix, cache.matrix, 2e-5f, 0.002f)) continue;
        } else {
            cache.mesh = s.mesh, cache.vertex_count = s.vertex_count, cache.index_count = s.index_count;
            cache.center = centre, cache.radius = radius;
            ChooseTriangles(cache, *s.mesh);
        }
        PlaceTriangles(cache, *s.mesh, s.matrix);
        changed = true;
    }
    caches.erase(std::remove_if(caches.begin(), caches.end(), [](const MeshTriangleCache& c) { return !c.used; }),
                 caches.end());
    // A new cache has already set `changed`, so a differing count here means that some were
    // dropped.
    changed = changed || caches.size() != before;
    previous = snapshots;
    if (!changed) return false;
    bvh = TriangleBvh{};
    for (const MeshTriangleCache& c : caches) {
        bvh.triangles.insert(bvh.triangles.end(), c.placed.begin(), c.placed.end());
        bvh.mins.insert(bvh.mins.end(), c.mins.begin(), c.mins.end());
        bvh.maxs.insert(bvh.maxs.end(), c.maxs.begin(), c.maxs.end());
    }
    bvh.Build();
    return true;
}

} // namespace kx
