/*
 * Measures pieces given as lists of drawable parts: their bounds, volume and cut area, and a
 * spread of points for a convex hull. MeasureParts runs in stages that feed each other: corners
 * are numbered by welded position, triangles join those numbers into connected sets, the sets
 * become islands with a box and a centre, and the islands are measured and summed with duplicates
 * left out. The measuring stage relies on the marks the grouping stage leaves for invalid
 * triangles. Volumes and areas are summed in double and narrowed to float at the end of
 * MeasureParts.
 */
#include "physics/CutParts.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <glm/geometric.hpp>

namespace kx {

int32_t PositionWelder::Add(const glm::vec3& position) {
    const double c = cell;
    // Rounds to the nearest multiple, so cells are centred on the grid points: with cell 0.5, 0.9
    // and 1.2 both give 2 and share an id, while 1.3 gives 3. Closeness alone doesn't join two
    // positions.
    const Cell key{std::llround(position.x / c), std::llround(position.y / c), std::llround(position.z / c)};
    // The candidate id is the list's size before the push, which keeps each id equal to its index
    // in positions.
    auto [it, added] = ids.try_emplace(key, static_cast<int32_t>(positions.size()));
    if (added) positions.push_back(position);
    return it->second;
}

// A diagonal of 2 gives 2e-5; below 0.01 the floor of 1e-7 takes over, so the cell is never zero.
float WeldCell(double diagonal) { return static_cast<float>(std::max(1e-7, 1e-5 * diagonal)); }

bool PartsBounds(const PartList& parts, glm::vec3& lo, glm::vec3& hi, size_t* count) {
    lo = glm::vec3(1e30f);
    hi = glm::vec3(-1e30f);
    size_t n = 0;
    for (const cut::MeshPart& part : parts)
        for (const Vertex& v : part.vertices) {
            lo = glm::min(lo, v.position);
            hi = glm::max(hi, v.position);
            ++n;
        }
    if (count) *count = n;
    return n > 0;
}

namespace {

struct Box {
    glm::vec3 lo{1e30f};
    glm::vec3 hi{-1e30f};
    void Add(const glm::vec3& p) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    glm::vec3 Margin() const { return 0.02f * (hi - lo) + 0.001f; }
    // This box inside `outer` grown by `margin`.
    bool Inside(const Box& outer, const glm::vec3& margin) const {
        for (int a = 0; a < 3; ++a)
            if (!(outer.lo[a] - margin[a] <= lo[a] && hi[a] <= outer.hi[a] + margin[a])) return false;
        return true;
    }
};

// volume keeps its sign, which follows the winding, until the islands are summed; centre is the
// middle of the box, a nearby reference point and not a centre of mass.
struct Island {
    double volume = 0.0;
    double area = 0.0;
    Box box;
    glm::vec3 centre{0.0f};
};

constexpr int64_t kKeyAxisMax = (int64_t(1) << 21) - 1;

// The welded key of a position: its grid cell from the box minimum, 21 bits an axis.
uint64_t CornerKey(const glm::vec3& p, const glm::vec3& lo, double cell) {
    uint64_t key = 0;
    for (int a = 0; a < 3; ++a) {
        int64_t q = 0;
        if (std::isfinite(p[a])) q = std::llround((static_cast<double>(p[a]) - lo[a]) / cell);
        q = std::clamp<int64_t>(q, 0, kKeyAxisMax);
        key = (key << 21) | static_cast<uint64_t>(q);
    }
    return key;
}

// Each vertex's corner class across the parts (numbered part after part): with welding, equal
// welded keys share one, numbered in ascending key order; without, all are class 0 of one.
struct CornerClasses {
    std::vector<size_t> first_vertex;   // per part, its first vertex's number; one past at the end
    std::vector<uint32_t> of_vertex;
    size_t count = 1;
};

CornerClasses ClassifyCorners(const PartList& parts, bool weld, const glm::vec3& lo, const glm::vec3& hi,
                              size_t vertex_count) {
    CornerClasses classes;
    // Running totals: parts of 3 and 4 vertices give 0, 3, 7, so a part's entry plus a local index
    // is the vertex's number across the parts.
    classes.first_vertex.assign(parts.size() + 1, 0);
    for (size_t p = 0; p < parts.size(); ++p)
        classes.first_vertex[p + 1] = classes.first_vertex[p] + parts[p].vertices.size();
    classes.of_vertex.assign(vertex_count, 0);
    if (!weld) return classes;
    const double cell = std::max(1e-7, 1e-5 * static_cast<double>(glm::length(hi - lo)));
    std::vector<uint64_t> keys(vertex_count);
    size_t k = 0;
    for (const cut::MeshPart& part : parts)
        for (const Vertex& v : part.vertices) keys[k++] = CornerKey(v.position, lo, cell);
    // Sorting makes the numbering independent of vertex order: keys 9, 4, 9 reduce to 4, 9 and
    // give classes 1, 0, 1.
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (size_t i = 0; i < vertex_count; ++i)
        classes.of_vertex[i] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), keys[i]) - sorted.begin());
    classes.count = sorted.size();
    return classes;
}

// The corner classes joined by every valid triangle.
DisjointSets JoinTriangleCorners(const PartList& parts, const CornerClasses& classes) {
    DisjointSets sets(classes.count);
    for (size_t p = 0; p < parts.size(); ++p) {
        const cut::MeshPart& part = parts[p];
        const size_t n = part.vertices.size();
        const size_t base = classes.first_vertex[p];
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const uint32_t a = part.indices[t], b = part.indices[t + 1], c = part.indices[t + 2];
            if (a >= n || b >= n || c >= n) continue;
            // Two joins are enough to link all three corners. Groups are ignored here; the island
            // key separates them later.
            sets.Join(classes.of_vertex[base + a], classes.of_vertex[base + b]);
            sets.Join(classes.of_vertex[base + a], classes.of_vertex[base + c]);
        }
    }
    return sets;
}

// Islands by (group, root of the first corner); different groups never share one. Each island
// gets its box and centre; `triangle_island` each part's triangles' island (SIZE_MAX: invalid).
std::vector<Island> GatherMeasuredIslands(const PartList& parts, const CornerClasses& classes, DisjointSets& sets,
                                          std::vector<std::vector<size_t>>& triangle_island) {
    std::unordered_map<uint64_t, size_t> island_of;
    std::vector<Island> islands;
    triangle_island.assign(parts.size(), {});
    for (size_t p = 0; p < parts.size(); ++p) {
        const cut::MeshPart& part = parts[p];
        const size_t n = part.vertices.size();
        std::vector<size_t>& of = triangle_island[p];
        // A triangle skipped below keeps SIZE_MAX, which lets MeasureIslands pass it over without
        // checking its indices again.
        of.assign(part.indices.size() / 3, SIZE_MAX);
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const uint32_t a = part.indices[t], b = part.indices[t + 1], c = part.indices[t + 2];
            if (a >= n || b >= n || c >= n) continue;
            // The group fills the high 32 bits and the root class the low 32. Without welding the
            // root is 0 for each triangle, so the group alone decides.
            const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(part.group)) << 32) |
                                 sets.Find(classes.of_vertex[classes.first_vertex[p] + a]);
            auto [it, added] = island_of.try_emplace(key, islands.size());
            if (added) islands.emplace_back();
            of[t / 3] = it->second;
            // Taken after emplace_back, which may move the islands and would leave an earlier
            // reference dangling.
            Island& island = islands[it->second];
            island.box.Add(part.vertices[a].position);
            island.box.Add(part.vertices[b].position);
            island.box.Add(part.vertices[c].position);
        }
    }
    // Centres need the finished boxes, and an island can span several parts, so measuring has to
    // be a separate pass.
    for (Island& island : islands) island.centre = 0.5f * (island.box.lo + island.box.hi);
    return islands;
}

// Each island's signed volume about its centre and the area of its cap triangles.
void MeasureIslands(const PartList& parts, const std::vector<std::vector<size_t>>& triangle_island,
                    std::vector<Island>& islands) {
    for (size_t p = 0; p < parts.size(); ++p) {
        const cut::MeshPart& part = parts[p];
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const size_t i = triangle_island[p][t / 3];
            if (i == SIZE_MAX) continue;
            Island& island = islands[i];
            const glm::vec3& p0 = part.vertices[part.indices[t]].position;
            const glm::vec3& p1 = part.vertices[part.indices[t + 1]].position;
            const glm::vec3& p2 = part.vertices[part.indices[t + 2]].position;
            // A closed body has the same volume about any point; a near one keeps the products
            // small and the rounding with them.
            const glm::vec3 a = p0 - island.centre, b = p1 - island.centre, c = p2 - island.centre;
            island.volume += glm::dot(a, glm::cross(b, c)) / 6.0f;
            if (part.cap) island.area += 0.5 * glm::length(glm::cross(p2 - p0, p1 - p0));
        }
    }
}

// Largest first; an island inside one kept before it, or around one while at least half its
// volume (the same body modelled twice), is not counted again.
void SumDistinctIslands(std::vector<Island>& islands, double& total_volume, double& total_area) {
    // The stable sort keeps input order among equal volumes, so which twin is kept is predictable.
    // The pointers in kept stay valid because the list isn't changed after this.
    std::stable_sort(islands.begin(), islands.end(),
                     [](const Island& x, const Island& y) { return std::fabs(x.volume) > std::fabs(y.volume); });
    std::vector<const Island*> kept;
    total_volume = 0.0;
    total_area = 0.0;
    for (const Island& island : islands) {
        bool dropped = false;
        for (const Island* k : kept) {
            // Containment is judged by boxes. If a kept island of volume 1.0 has its box inside
            // this one's, a volume of 0.6 here is dropped as a twin, while 0.4 is counted as a
            // body of its own.
            if (island.box.Inside(k->box, k->box.Margin()) ||
                (k->box.Inside(island.box, island.box.Margin()) &&
                 std::fabs(island.volume) >= 0.5 * std::fabs(k->volume))) {
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        kept.push_back(&island);
        total_volume += std::fabs(island.volume);
        total_area += island.area;
    }
}

} // namespace

void MeasureParts(const PartList& parts, bool weld, float& volume, float& cut_area) {
    volume = 0.0f;
    cut_area = 0.0f;
    glm::vec3 lo, hi;
    size_t vertex_count = 0;
    if (!PartsBounds(parts, lo, hi, &vertex_count)) return;
    const CornerClasses classes = ClassifyCorners(parts, weld, lo, hi, vertex_count);
    DisjointSets sets = JoinTriangleCorners(parts, classes);
    std::vector<std::vector<size_t>> triangle_island;
    std::vector<Island> islands = GatherMeasuredIslands(parts, classes, sets, triangle_island);
    MeasureIslands(parts, triangle_island, islands);
    double total_volume = 0.0, total_area = 0.0;
    SumDistinctIslands(islands, total_volume, total_area);
    volume = static_cast<float>(total_volume);
    cut_area = static_cast<float>(total_area);
}

// Keeping the outermost vertex of each cell favours the extremes a hull is made of. Empty cells
// give nothing, so n = 4 returns at most 64 points.
std::vector<glm::vec3> HullSamplePoints(const PartList& parts, int32_t n) {
    std::vector<glm::vec3> points;
    glm::vec3 lo, hi;
    if (!PartsBounds(parts, lo, hi)) return points;
    n = std::max(n, 2);
    const size_t cells = static_cast<size_t>(n) * n * n;
    std::vector<float> best(cells, -1.0f);
    std::vector<const glm::vec3*> chosen(cells, nullptr);
    const glm::vec3 extent = glm::max(glm::vec3(1e-6f), hi - lo);
    const glm::vec3 centre = 0.5f * (lo + hi);
    for (const cut::MeshPart& part : parts)
        for (const Vertex& v : part.vertices) {
            const glm::vec3& p = v.position;
            int c[3];
            for (int a = 0; a < 3; ++a) {
                const float f = (p[a] - lo[a]) / extent[a] * static_cast<float>(n);
                c[a] = std::clamp(std::isfinite(f) ? static_cast<int>(f) : 0, 0, n - 1);
            }
            const size_t cell = (static_cast<size_t>(c[2]) * n + c[1]) * n + c[0];
            const glm::vec3 r = (p - centre) / extent;
            const float score = glm::dot(r, r);
            // The first of equally far vertices stays, and a NaN score fails the test, so such a
            // vertex is never chosen.
            if (score > best[cell]) {
                best[cell] = score;
                chosen[cell] = &p;
            }
        }
    for (const glm::vec3* p : chosen)
        if (p) points.push_back(*p);
    return points;
}

// Sums over all groups without welding or dropping duplicates, and the sign follows the winding. A
// closed unit cube wound outwards gives 1 about any point; with one face missing it gives 5/6
// about its centre but 1 about a point in the open face.
double SignedVolumeAbout(const PartList& parts, const glm::vec3& reference) {
    double sum = 0.0;
    for (const cut::MeshPart& part : parts) {
        const size_t n = part.vertices.size();
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const uint32_t i0 = part.indices[t], i1 = part.indices[t + 1], i2 = part.indices[t + 2];
            if (i0 >= n || i1 >= n || i2 >= n) continue;
            const glm::vec3 a = part.vertices[i0].position - reference;
            const glm::vec3 b = part.vertices[i1].position - reference;
            const glm::vec3 c = part.vertices[i2].position - reference;
            sum += glm::dot(a, glm::cross(b, c)) / 6.0f;
        }
    }
    return sum;
}

} // namespace kx
