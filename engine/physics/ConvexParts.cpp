/*
 * Decides whether one convex hull fits a closed triangle mesh well enough and, if not, cuts its
 * box into smaller boxes whose hulls hug it more closely. ConvexParts checks the input and the
 * hull ratio, builds a ConvexPartsMesh that samples the surface, then hands the box and sample
 * numbers to a ConvexPartsSplitter. The splitter asks the mesh for each trial half's point cloud,
 * compares hull volumes and recurses, collecting the leaves in its parts. The mesh borrows the
 * positions and the splitter borrows the mesh, so the lender must outlive the borrower.
 */
#include "physics/ConvexParts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <LinearMath/btConvexHullComputer.h>

namespace kx {

namespace {

constexpr int32_t kWholeThinning = 8;  // whole-hull points from the positions: at most 512
constexpr int32_t kPartThinning = 5;   // part points: at most 125
constexpr int kMostLatticeSteps = 64;

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

float Component(const glm::vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
float& Component(glm::vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// trunc(t) as a cell index in 0 .. n − 1, NaN counting as 0.
int ClampedCell(float t, int n) {
    if (!(t > 0.0f)) return 0;
    if (t >= static_cast<float>(n)) return n - 1;
    return std::min(static_cast<int>(t), n - 1);
}

void Bounds(const std::vector<glm::vec3>& points, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(1e30f);
    hi = glm::vec3(-1e30f);
    for (const glm::vec3& p : points) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
}

bool Within(const glm::vec3& p, const glm::vec3& lo, const glm::vec3& hi) {
    return p.x >= lo.x && p.y >= lo.y && p.z >= lo.z && p.x <= hi.x && p.y <= hi.y && p.z <= hi.z;
}

double Milliseconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

void PrintReport(size_t triangles, size_t samples, float volume, float whole_hull,
                 const std::vector<std::vector<glm::vec3>>& parts, std::chrono::steady_clock::time_point start) {
    std::vector<float> volumes;
    double sum = 0.0;
    for (const std::vector<glm::vec3>& part : parts) {
        volumes.push_back(HullVolume(part));
        sum += volumes.back();
    }
    const double ms = Milliseconds(start);
    std::printf("ConvexParts: %zu tris (%zu points), volume %.5f, hull %.5f, %zu parts (%.5f), %.2f ms\n", triangles,
                samples, volume, whole_hull, parts.size(), sum, ms);
    for (size_t i = 0; i < parts.size(); ++i) {
        glm::vec3 lo, hi;
        Bounds(parts[i], lo, hi);
        std::printf("  part %zu pts (%.3f %.3f %.3f)-(%.3f %.3f %.3f) vol %.5f\n", parts[i].size(), lo.x, lo.y, lo.z,
                    hi.x, hi.y, hi.z, volumes[i]);
    }
    std::fflush(stdout);
}

} // namespace

// ---- hulls and thinning

float HullVolume(const std::vector<glm::vec3>& points) {
    if (points.size() < 4) return 0.0f;
    for (const glm::vec3& p : points)
        if (!Finite(p) || std::fabs(p.x) > 1e18f || std::fabs(p.y) > 1e18f || std::fabs(p.z) > 1e18f) return 0.0f;
    btConvexHullComputer hull;
    // The points are read in place with a stride of one vec3; the two zeros ask for no shrinking,
    // so this is the plain hull.
    hull.compute(&points[0].x, static_cast<int>(sizeof(glm::vec3)), static_cast<int>(points.size()), 0.0f, 0.0f);
    const int count = hull.vertices.size();
    if (count < 4 || hull.faces.size() < 4) return 0.0f;
    double cx = 0.0, cy = 0.0, cz = 0.0;
    for (int i = 0; i < count; ++i) {
        cx += hull.vertices[i].x();
        cy += hull.vertices[i].y();
        cz += hull.vertices[i].z();
    }
    cx /= count;
    cy /= count;
    cz /= count;
    // Corners are taken relative to the centroid in double, so a small hull far from the origin
    // doesn't lose its volume to rounding.
    const auto rel = [&](int v, double out[3]) {
        out[0] = hull.vertices[v].x() - cx;
        out[1] = hull.vertices[v].y() - cy;
        out[2] = hull.vertices[v].z() - cz;
    };
    // The tetrahedra from the hull's centroid to each face's fan of triangles.
    double volume = 0.0;
    // Walks the edges round each face. For a square with corners v0 to v3 it adds (v0, v1, v2) and
    // (v0, v2, v3), then stops because the next edge is the first again. The guard bounds the walk
    // by the corner count, which no face can exceed.
    for (int f = 0; f < hull.faces.size(); ++f) {
        const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
        double a[3], b[3], c[3];
        rel(first->getSourceVertex(), a);
        const btConvexHullComputer::Edge* edge = first->getNextEdgeOfFace();
        for (int guard = 0; edge != first && guard < count; ++guard) {
            const btConvexHullComputer::Edge* next = edge->getNextEdgeOfFace();
            if (next == first) break;
            rel(edge->getSourceVertex(), b);
            rel(next->getSourceVertex(), c);
            volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
            edge = next;
        }
    }
    volume = std::fabs(volume);
    return std::isfinite(volume) ? static_cast<float>(volume) : 0.0f;
}

std::vector<glm::vec3> ThinPointsByGrid(const std::vector<glm::vec3>& points, int32_t n) {
    n = std::max(n, 1);
    if (points.size() <= static_cast<size_t>(2) * n * n) return points;
    glm::vec3 lo, hi;
    Bounds(points, lo, hi);
    const glm::vec3 centre = 0.5f * (lo + hi);
    // The floor keeps a flat axis from dividing by zero; its points then share cell 0 on that
    // axis.
    const glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-6f));
    std::vector<int64_t> kept(static_cast<size_t>(n) * n * n, -1);
    std::vector<float> far(kept.size(), -1.0f);
    for (size_t i = 0; i < points.size(); ++i) {
        const glm::vec3 t = (points[i] - lo) / extent * static_cast<float>(n);
        const size_t cell = (static_cast<size_t>(ClampedCell(t.z, n)) * n + ClampedCell(t.y, n)) * n + ClampedCell(t.x, n);
        // Scaling by the extent lets a thin axis count as much as a long one, so the ends of both
        // tend to survive.
        const glm::vec3 d = (points[i] - centre) / extent;
        const float distance2 = d.x * d.x + d.y * d.y + d.z * d.z;
        if (kept[cell] < 0 || distance2 > far[cell]) {
            kept[cell] = static_cast<int64_t>(i);
            far[cell] = distance2;
        }
    }
    std::vector<glm::vec3> out;
    for (int64_t i : kept)
        if (i >= 0) out.push_back(points[static_cast<size_t>(i)]);
    return out;
}

// ---- the sampled mesh

ConvexPartsMesh::ConvexPartsMesh(const std::vector<glm::vec3>& positions, const std::vector<uint32_t>& indices)
    : positions_(positions) {
    const size_t count = positions.size();
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        if (indices[t] >= count || indices[t + 1] >= count || indices[t + 2] >= count) continue;
        triangles_.push_back({indices[t], indices[t + 1], indices[t + 2], glm::vec3(0.0f), glm::vec3(0.0f)});
    }
    // The order matters: the grid needs the bounds and the triangle boxes, and the sample keys
    // count from the lower bound.
    MeasureBounds();
    FillGrid();
    TakeSamples();
}

void ConvexPartsMesh::MeasureBounds() {
    Bounds(positions_, lo_, hi_);
    for (Triangle& t : triangles_) {
        const glm::vec3 &a = positions_[t.a], &b = positions_[t.b], &c = positions_[t.c];
        t.lo = glm::min(a, glm::min(b, c));
        t.hi = glm::max(a, glm::max(b, c));
    }
}

int ConvexPartsMesh::GridCell(float value, float lo, float size) const {
    return ClampedCell((value - lo) / size, kGrid);
}

void ConvexPartsMesh::FillGrid() {
    cell_y_ = std::max((hi_.y - lo_.y) / kGrid, 1e-6f);
    cell_z_ = std::max((hi_.z - lo_.z) / kGrid, 1e-6f);
    grid_.assign(kGrid * kGrid, {});
    for (uint32_t t = 0; t < triangles_.size(); ++t) {
        const Triangle& tri = triangles_[t];
        // A triangle is filed in each cell its y–z box touches, so Inside can search a single cell
        // for the triangles its ray may hit.
        const int j0 = GridCell(tri.lo.y, lo_.y, cell_y_), j1 = GridCell(tri.hi.y, lo_.y, cell_y_);
        const int k0 = GridCell(tri.lo.z, lo_.z, cell_z_), k1 = GridCell(tri.hi.z, lo_.z, cell_z_);
        for (int k = k0; k <= k1; ++k)
            for (int j = j0; j <= j1; ++j) grid_[static_cast<size_t>(k) * kGrid + j].push_back(t);
    }
}

// Packs x, y, z from the high bits down: cube (1, 2, 3) gives 1 << 42 | 2 << 21 | 3. The spacing
// is at least 1/48 of the longest side, so indices stay near 48 at most, far below the 21-bit
// limit.
uint64_t ConvexPartsMesh::SampleKey(const glm::vec3& point) const {
    const auto q = [&](float c, float lo) {
        const float t = (c - lo) / spacing_;
        const uint64_t cell = t > 0.0f && t < 4e9f ? static_cast<uint64_t>(t) : 0u;
        return cell & 0x1FFFFFu;
    };
    return (q(point.x, lo_.x) << 42) | (q(point.y, lo_.y) << 21) | q(point.z, lo_.z);
}

// Large triangles need points between their corners. With a longest side of 48 the spacing is 1,
// and a triangle whose longest edge is 10 gets n = 10 and 66 lattice points, of which add keeps
// those falling in cubes not yet taken.
void ConvexPartsMesh::TakeSamples() {
    const glm::vec3 extent = hi_ - lo_;
    spacing_ = std::max(std::max(extent.x, std::max(extent.y, extent.z)) / 48.0f, 1e-5f);
    std::unordered_set<uint64_t> seen;
    const auto add = [&](const glm::vec3& p) {
        if (seen.insert(SampleKey(p)).second) samples_.push_back(p);
    };
    for (const Triangle& t : triangles_) {
        const glm::vec3 &a = positions_[t.a], &b = positions_[t.b], &c = positions_[t.c];
        add(a);
        add(b);
        add(c);
        const float longest = std::max(glm::length(b - a), std::max(glm::length(c - b), glm::length(a - c)));
        const float steps = longest / spacing_;
        const int n = steps >= kMostLatticeSteps ? kMostLatticeSteps : steps > 0.0f ? static_cast<int>(steps) : 0;
        if (n < 2) continue;
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n - j; ++k)
                add(a + (b - a) * (static_cast<float>(j) / n) + (c - a) * (static_cast<float>(k) / n));
    }
}

// Counts the triangles the ray meets ahead of the point. In the gap of a U-shaped piece the ray
// crosses the far arm twice, an even count, so the point is outside; from within that arm it
// crosses once. Winding plays no part.
bool ConvexPartsMesh::Inside(const glm::vec3& point) const {
    if (!Within(point, lo_, hi_)) return false;
    // The ray is shifted by tiny, unequal amounts in y and z so that it seldom runs exactly
    // through an edge shared by two triangles, where one crossing could be counted twice.
    const float y = point.y + (hi_.y - lo_.y) * 1.2345e-5f + 1e-7f;
    const float z = point.z + (hi_.z - lo_.z) * 2.3456e-5f + 1e-7f;
    const std::vector<uint32_t>& cell =
        grid_[static_cast<size_t>(GridCell(z, lo_.z, cell_z_)) * kGrid + GridCell(y, lo_.y, cell_y_)];
    int crossings = 0;
    for (uint32_t t : cell) {
        const Triangle& tri = triangles_[t];
        if (tri.hi.x < point.x || y < tri.lo.y || y > tri.hi.y || z < tri.lo.z || z > tri.hi.z) continue;
        const glm::vec3 &a = positions_[tri.a], &b = positions_[tri.b], &c = positions_[tri.c];
        const float ey = b.y - a.y, ez = b.z - a.z, fy = c.y - a.y, fz = c.z - a.z;
        const float det = fz * ey - fy * ez;
        // det is twice the triangle's signed area seen along x; near zero the triangle is edge-on
        // and has no single crossing.
        if (std::fabs(det) < 1e-20f) continue;
        const float u = ((y - a.y) * fz - (z - a.z) * fy) / det;
        const float w = ((z - a.z) * ey - (y - a.y) * ez) / det;
        if (u < 0.0f || w < 0.0f || u + w > 1.0f) continue;
        if (a.x + (b.x - a.x) * u + (c.x - a.x) * w > point.x) ++crossings;
    }
    return (crossings & 1) != 0;
}

void ConvexPartsMesh::Gather(ConvexPartsRegion& region, const std::vector<uint32_t>& parent_samples) const {
    region.samples.clear();
    region.points.clear();
    // The margin of one spacing lets both halves keep samples beside the cutting plane, so neither
    // hull has to stop at the last sample before it.
    const glm::vec3 lo = region.lo - glm::vec3(spacing_), hi = region.hi + glm::vec3(spacing_);
    for (uint32_t s : parent_samples) {
        if (s >= samples_.size() || !Within(samples_[s], lo, hi)) continue;
        region.samples.push_back(s);
        region.points.push_back(samples_[s]);
    }
    if (region.samples.empty()) return;
    // Bits 0, 1 and 2 of i pick the upper x, y and z: i = 5 is (hi.x, lo.y, hi.z). Corners in the
    // solid stand for material at the cut, where there is no surface to sample.
    for (int i = 0; i < 8; ++i) {
        const glm::vec3 corner((i & 1) ? region.hi.x : region.lo.x, (i & 2) ? region.hi.y : region.lo.y,
                               (i & 4) ? region.hi.z : region.lo.z);
        if (Inside(corner)) region.points.push_back(corner);
    }
}

// ---- the splitter

ConvexPartsSplitter::ConvexPartsSplitter(const ConvexPartsMesh& mesh, int32_t depth_limit, float volume)
    : mesh_(mesh), depth_limit_(depth_limit), smallest_cell_(std::max(2.0f * mesh.Spacing(), 0.01f)),
      least_gain_(0.04f * volume) {}

bool ConvexPartsSplitter::BestHalves(const glm::vec3& lo, const glm::vec3& hi, const std::vector<uint32_t>& samples,
                                     Halves& best) const {
    for (int axis = 0; axis < 3; ++axis) {
        // Keeps each half at least smallest_cell_ thick: a spacing of 0.02 makes that 0.04, so an
        // axis shorter than 0.08 isn't cut.
        if (Component(hi, axis) - Component(lo, axis) < 2.0f * smallest_cell_) continue;
        const float middle = 0.5f * (Component(lo, axis) + Component(hi, axis));
        Halves pair;
        pair.axis = axis;
        pair.first.lo = pair.second.lo = lo;
        pair.first.hi = pair.second.hi = hi;
        Component(pair.first.hi, axis) = middle;
        Component(pair.second.lo, axis) = middle;
        for (ConvexPartsRegion* child : {&pair.first, &pair.second}) {
            mesh_.Gather(*child, samples);
            // Scored on the same thinned points that FileLeaf would store, while child->points
            // stays full for further splitting.
            child->hull_volume = HullVolume(ThinPointsByGrid(child->points, kPartThinning));
        }
        pair.cost = pair.first.hull_volume + pair.second.hull_volume;
        if (best.cost < 0.0f || pair.cost < best.cost) best = std::move(pair);
    }
    return best.cost >= 0.0f;
}

// A leaf whose hull has no volume, such as a flat one, is dropped, so there can be fewer parts
// than leaves.
void ConvexPartsSplitter::FileLeaf(const std::vector<glm::vec3>& points) {
    std::vector<glm::vec3> thinned = ThinPointsByGrid(points, kPartThinning);
    if (thinned.size() >= 4 && HullVolume(thinned) > 0.0f) parts.push_back(std::move(thinned));
}

bool ConvexPartsSplitter::Split(const glm::vec3& lo, const glm::vec3& hi, const std::vector<uint32_t>& samples,
                                const std::vector<glm::vec3>& points, float volume, int32_t depth) {
    Halves best;
    const bool have = depth < depth_limit_ && BestHalves(lo, hi, samples, best);
    // When nothing could be halved, best.cost is still −1 and this value means nothing; the test
    // of have below guards it.
    const float gain = volume - best.cost;
    // Halving has to save over 10 % of the halves' own volume or over 4 % of the piece's. For a
    // piece of volume 1, going from 2.0 to 1.9 saves 0.1, under the first limit of 0.19 but over
    // the second of 0.04, so it splits. With 23 or more parts already filed, a region is filed
    // whole.
    if (have && parts.size() + 2 <= kMostParts && (gain > 0.1f * best.cost || gain > least_gain_)) {
        for (ConvexPartsRegion* child : {&best.first, &best.second})
            if (!child->points.empty())
                Split(child->lo, child->hi, child->samples, child->points, child->hull_volume, depth + 1);
        return true;
    }
    // The root files nothing, which is why ConvexParts can pass it an empty point list.
    if (depth == 0) return false;
    FileLeaf(points);
    return true;
}

// ---- the decomposition

std::vector<std::vector<glm::vec3>> ConvexParts(const std::vector<glm::vec3>& positions,
                                                const std::vector<uint32_t>& indices,
                                                const std::vector<glm::vec3>& hull_points, float volume,
                                                int32_t depth_limit) {
    if (positions.empty() || indices.size() < 12 || !(volume > 0.0f) || !std::isfinite(volume)) return {};
    // Non-finite positions would make every box and cell meaningless: one hull it is.
    for (const glm::vec3& p : positions)
        if (!Finite(p)) return {};
    const std::vector<glm::vec3> whole =
        hull_points.size() >= 4 ? hull_points : ThinPointsByGrid(positions, kWholeThinning);
    const float whole_hull = HullVolume(whole);
    // A hull up to 30 % larger than the piece is accepted: volume 1.0 with hull 1.25 returns
    // empty, 1.5 goes on. A hull that couldn't be built has volume 0 and also returns here.
    if (whole_hull <= 1.3f * volume) return {};

    const ConvexPartsMesh mesh(positions, indices);
    glm::vec3 lo = mesh.Min(), hi = mesh.Max();
    // The root box is made slightly larger than the mesh, so its own corners fall outside the
    // bounds, where Inside answers false at once.
    const glm::vec3 widen = glm::max((hi - lo) * 1e-4f, glm::vec3(1e-6f));
    lo -= widen;
    hi += widen;
    std::vector<uint32_t> root(mesh.Samples().size());
    for (uint32_t i = 0; i < root.size(); ++i) root[i] = i;

    const auto start = std::chrono::steady_clock::now();
    ConvexPartsSplitter splitter(mesh, depth_limit, volume);
    const bool split = splitter.Split(lo, hi, root, {}, whole_hull, 0);
    if (std::getenv("KX_CONVEX_PARTS_LOG"))
        PrintReport(indices.size() / 3, mesh.Samples().size(), volume, whole_hull, splitter.parts, start);
    // One part would be no better than the single hull, so the caller gets at least two parts or
    // none.
    if (!split || splitter.parts.size() < 2) return {};
    // A member of a local object isn't moved implicitly on return; without std::move the lists
    // would be copied.
    return std::move(splitter.parts);
}

} // namespace kx
