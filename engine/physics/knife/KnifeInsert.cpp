// Points inserted into the knife mesh without T-junctions: snapped to a corner or an edge when
// that close, else splitting the face; new corners blend the attributes they lie between.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "physics/knife/EditMesh.h"

namespace kx::knife {

namespace {

// Finds the face a point falls in and works the point into the mesh as a vertex. InsertInner
// scores the candidates with Barycentric, returns a corner that is near enough, and otherwise
// hands over to SplitEdge or SplitFace, which replace faces by way of KillFace and AddFace and
// blend the new corners with the helpers here. kNoWeight is what Barycentric returns in all three
// weights for a triangle without usable area, so callers must allow for it before using the
// weights.
constexpr float kNoWeight = -1e30f;

// The corner between a and b at parameter t: a copy of a with its surface directions and
// texture coordinates blended.
Vertex EdgeCorner(const Vertex& a, const Vertex& b, float t) {
    Vertex c = a;
    // Opposed normals can cancel to zero length; a's own normal then stands in.
    c.normal = NormalizeOr((1.0f - t) * a.normal + t * b.normal, a.normal);
    c.uv = (1.0f - t) * a.uv + t * b.uv;
    const glm::vec3 ta(a.tangent), tb(b.tangent);
    // w is taken from a unblended: halfway between 1 and -1 it would come out as 0.
    c.tangent = glm::vec4(NormalizeOr((1.0f - t) * ta + t * tb, ta), a.tangent.w);
    c.lightmap_uv = (1.0f - t) * a.lightmap_uv + t * b.lightmap_uv;
    return c;
}

} // namespace

glm::vec3 Barycentric(const glm::vec3& point, const glm::vec3& a3, const glm::vec3& b3, const glm::vec3& c3) {
    const glm::dvec3 a(a3), e1 = glm::dvec3(b3) - a, e2 = glm::dvec3(c3) - a;
    const glm::dvec3 n = glm::cross(e1, e2);
    const double n2 = glm::dot(n, n);
    // n2 is the product of the squared edge lengths and the squared sine of their angle, so the
    // first test bounds the angle whatever the triangle's size. The negated form also turns NaN
    // away.
    if (!(n2 > glm::dot(e1, e1) * glm::dot(e2, e2) * 1e-24 && n2 > 1e-60)) return glm::vec3(kNoWeight);
    const glm::dvec3 d = glm::dvec3(point) - a;
    // For a (0,0,0), b (1,0,0), c (0,1,0) and the point (0.25,0.5,0), wb is 0.25, wc 0.5 and the
    // first weight 0.25. A point off the plane gets the weights of its projection; outside the
    // triangle some weight is negative.
    const double wc = glm::dot(glm::cross(e1, d), n) / n2;
    const double wb = glm::dot(glm::cross(d, e2), n) / n2;
    return {static_cast<float>(1.0 - wb - wc), static_cast<float>(wb), static_cast<float>(wc)};
}

float PointSegmentDistance(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, float& t) {
    const glm::vec3 ab = b - a;
    const float length2 = glm::dot(ab, ab);
    t = length2 > 0.0f ? std::clamp(glm::dot(p - a, ab) / length2, 0.0f, 1.0f) : 0.0f;
    if (!std::isfinite(t)) t = 0.0f;
    return glm::length(a + t * ab - p);
}

glm::vec3 NormalizeOr(const glm::vec3& v, const glm::vec3& fallback) {
    const float length = glm::length(v);
    return length > 1e-20f && std::isfinite(length) ? v / length : fallback;
}

Vertex InterpolateCorner(const Vertex& c0, const Vertex& c1, const Vertex& c2, const glm::vec3& w) {
    Vertex out = c0;
    out.normal = NormalizeOr(w.x * c0.normal + w.y * c1.normal + w.z * c2.normal, c0.normal);
    out.uv = w.x * c0.uv + w.y * c1.uv + w.z * c2.uv;
    const glm::vec3 t0(c0.tangent), t1(c1.tangent), t2(c2.tangent);
    out.tangent = glm::vec4(NormalizeOr(w.x * t0 + w.y * t1 + w.z * t2, t0), c0.tangent.w);
    out.lightmap_uv = w.x * c0.lightmap_uv + w.y * c1.lightmap_uv + w.z * c2.lightmap_uv;
    return out;
}

uint32_t EditMesh::SplitFace(uint32_t face, const glm::vec3& p) {
    if (face >= faces.size() || !faces[face].alive) return kNone;  // nothing to replace
    const Face f = faces[face];
    const uint32_t A = f.v[0], B = f.v[1], C = f.v[2];
    glm::vec3 w = Barycentric(p, positions[A], positions[B], positions[C]);
    if (w.x < -1e20f) w = glm::vec3(1.0f / 3.0f);
    w = glm::clamp(w, 0.0f, 1.0f);
    // Clamping can change the sum: (-0.1, 0.6, 0.5) becomes (0, 0.6, 0.5) and is divided by 1.1 to
    // add up to 1 again.
    w /= std::max(1e-12f, w.x + w.y + w.z);
    const uint32_t P = AddVertex(p);
    const uint32_t cP = static_cast<uint32_t>(corners.size());
    corners.push_back(InterpolateCorner(corners[f.corner[0]], corners[f.corner[1]], corners[f.corner[2]], w));
    KillFace(face);
    const uint32_t ca = f.corner[0], cb = f.corner[1], cc = f.corner[2];
    // Each new face keeps one old edge in its old direction and puts P third, so the winding
    // stays.
    const uint32_t v0[3] = {A, B, P}, k0[3] = {ca, cb, cP};
    const uint32_t v1[3] = {B, C, P}, k1[3] = {cb, cc, cP};
    const uint32_t v2[3] = {C, A, P}, k2[3] = {cc, ca, cP};
    AddFace(v0, k0, f, face);
    AddFace(v1, k1, f, face);
    AddFace(v2, k2, f, face);
    return P;
}

uint32_t EditMesh::SplitEdge(uint32_t a, uint32_t b, const glm::vec3& p) {
    if (a >= vertex_faces.size() || b >= vertex_faces.size() || a == b) return kNone;
    // Gathered first, because the loop below kills and adds faces and must not walk
    // vertex_faces[a] while that goes on.
    std::vector<uint32_t> on_edge;
    for (uint32_t face : vertex_faces[a]) {
        const Face& f = faces[face];
        if (f.v[0] == b || f.v[1] == b || f.v[2] == b) on_edge.push_back(face);
    }
    if (on_edge.empty()) return kNone;
    const uint32_t P = AddVertex(p);
    float t = 0.0f;
    PointSegmentDistance(p, positions[a], positions[b], t);
    std::unordered_map<uint64_t, uint32_t> made;  // (corner at a, corner at b) -> new corner
    for (uint32_t face : on_edge) {
        const Face f = faces[face];
        const int i = f.v[0] == a ? 0 : f.v[1] == a ? 1 : 2;
        const int j = f.v[0] == b ? 0 : f.v[1] == b ? 1 : 2;
        // K and N are the edge's ends in winding order. With i 0 and j 2 the edge runs from 2 to
        // 0, so K is 2, N is 0 and third is 1.
        const int K = j == (i + 1) % 3 ? i : j;
        const int N = K == i ? j : i;
        const int third = 3 - K - N;
        // Keyed from a to b and not by winding, so the two faces beside a smooth edge share one
        // new corner, while faces with differing corners at a seam each get their own.
        const uint64_t pair = (static_cast<uint64_t>(f.corner[i]) << 32) | f.corner[j];
        auto [it, added] = made.try_emplace(pair, static_cast<uint32_t>(corners.size()));
        if (added) corners.push_back(EdgeCorner(corners[f.corner[i]], corners[f.corner[j]], t));
        const uint32_t cP = it->second;
        KillFace(face);
        const uint32_t v0[3] = {f.v[K], P, f.v[third]}, k0[3] = {f.corner[K], cP, f.corner[third]};
        const uint32_t v1[3] = {P, f.v[N], f.v[third]}, k1[3] = {cP, f.corner[N], f.corner[third]};
        AddFace(v0, k0, f, face);
        AddFace(v1, k1, f, face);
    }
    return P;
}

uint32_t EditMesh::InsertInner(uint32_t face, const glm::vec3& p) {
    std::vector<uint32_t> candidates;
    if (face < faces.size() && faces[face].alive) candidates.push_back(face);
    // The face may have died since the caller picked it; live faces filed under its id stand in.
    if (const auto children = sweep_children.find(face); children != sweep_children.end())
        for (uint32_t child : children->second)
            if (faces[child].alive) candidates.push_back(child);
    uint32_t best = kNone;
    float best_score = kNoWeight;
    for (uint32_t c : candidates) {
        const Face& f = faces[c];
        const glm::vec3 w = Barycentric(p, positions[f.v[0]], positions[f.v[1]], positions[f.v[2]]);
        // The smallest weight is positive inside and grows towards the middle, so the face with
        // the largest one wins: 0.2 from (0.2, 0.3, 0.5) beats -0.01 of a face just missed. A
        // triangle without area scores kNoWeight and cannot pass the strict test.
        const float score = std::min(w.x, std::min(w.y, w.z));
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    if (best == kNone) {
        if (std::getenv("KX_KNIFE_DEBUG")) {
            Log(LogLevel::Info, "knife debug: InsertInner(%u, %.6f %.6f %.6f): %zu candidates, origin alive %d", face, p.x,
                p.y, p.z, candidates.size(), face < faces.size() ? faces[face].alive : 0);
            for (uint32_t c : candidates) {
                const Face& f = faces[c];
                const glm::vec3 &a = positions[f.v[0]], &b = positions[f.v[1]], &d = positions[f.v[2]];
                const glm::vec3 w = Barycentric(p, a, b, d);
                Log(LogLevel::Info, "  cand %u: %u %u %u bary %g %g %g area %g", c, f.v[0], f.v[1], f.v[2], w.x, w.y,
                    w.z, glm::length(glm::cross(b - a, d - a)));
            }
        }
        return kNone;
    }
    const Face f = faces[best];
    const float snap = 2.0f * epsilon;
    // Corners go before edges: a point near a corner is near two edges too, and splitting one
    // there would leave a tiny edge.
    for (uint32_t v : f.v)
        if (glm::length(p - positions[v]) <= snap) return v;
    for (int k = 0; k < 3; ++k) {
        const uint32_t a = f.v[k], b = f.v[(k + 1) % 3];
        float t = 0.0f;
        if (PointSegmentDistance(p, positions[a], positions[b], t) > snap) continue;
        const uint32_t made = SplitEdge(a, b, p);
        if (made != kNone) return made;
    }
    return SplitFace(best, p);
}

} // namespace kx::knife
