// Shattering an object at run time into convex, capped Voronoi pieces that it later breaks into.
#include "physics/Shatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "physics/Breakables.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace kx {

// A linear congruential step whose unsigned product wraps at 2^32. The top 24 bits become the
// result, because a float holds 24 bits exactly: the largest value is 16777215 / 16777216, so
// rounding can't produce 1. From state 0 the state becomes 1013904223, which shifted is 3960563
// and returns about 0.236.
float ShatterRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
}

std::uint32_t ShatterSeedOf(const std::string& name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed, so
        // a name with such bytes hashes the same on every platform.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

namespace {

// Whether the ray from p towards +x crosses the triangle (a, a + e1, a + e2).
bool RayCrosses(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const glm::vec3& p) {
    const glm::vec3 e1 = b - a;
    const glm::vec3 e2 = c - a;
    const glm::vec3 h(0.0f, -e2.z, e2.y);  // (1, 0, 0) × e2
    const float det = glm::dot(e1, h);
    // A determinant near zero means the ray runs along the triangle's plane or the triangle has
    // next to no area; dividing by it would give meaningless coordinates.
    if (std::fabs(det) < 1e-9f) return false;
    const glm::vec3 s = p - a;
    const float u = glm::dot(s, h) / det;
    const glm::vec3 q = glm::cross(s, e1);
    const float v = q.x / det;
    const float t = glm::dot(e2, q) / det;
    // Hits behind the start, or within 1e-6 of it, don't count towards the parity.
    return u >= 0.0f && v >= 0.0f && u <= 1.0f && u + v <= 1.0f && t > 1e-6f;
}

} // namespace

bool InsideTriangleSoup(const std::vector<glm::vec3>& corners, const glm::vec3& p) {
    int hits = 0;
    for (std::size_t i = 0; i + 2 < corners.size(); i += 3) hits += RayCrosses(corners[i], corners[i + 1], corners[i + 2], p);
    // From inside a closed surface the ray leaves once more than it enters, so the count is odd. A
    // cube's centre gives 1; a point to its left gives 2, or 0 when the ray misses.
    return (hits & 1) != 0;
}

namespace {

// The triangles filed by a grid over their y–z extent: a ray towards +x can only cross the
// triangles whose y–z box holds its start, so an inside test looks at those of one cell. It
// answers as InsideTriangleSoup does.
class SoupIndex {
public:
    // Keeps a reference to the corners, so the vector must outlive the index and stay unchanged.
    // Without a whole triangle the grid stays empty and Inside answers false.
    explicit SoupIndex(const std::vector<glm::vec3>& corners) : corners_(corners) {
        const std::size_t triangles = corners.size() / 3;
        if (triangles == 0) return;
        lo_ = glm::vec2(1e30f);
        hi_ = glm::vec2(-1e30f);
        for (const glm::vec3& c : corners) {
            lo_ = glm::min(lo_, glm::vec2(c.y, c.z));
            hi_ = glm::max(hi_, glm::vec2(c.y, c.z));
        }
        // About four triangles per cell if they were spread evenly: 10000 triangles give
        // sqrt(10000) / 2 = 50 cells a side, 2500 in all. The clamp keeps at least one cell and at
        // most 128 a side.
        side_ = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(triangles)) / 2.0), 1, 128);
        // The floor on the step keeps Cell from dividing by zero when the object is flat in y or
        // z.
        step_ = glm::max((hi_ - lo_) / static_cast<float>(side_), glm::vec2(1e-12f));
        cells_.resize(static_cast<std::size_t>(side_) * side_);
        for (std::size_t t = 0; t < triangles; ++t) {
            const glm::vec3 &a = corners[3 * t], &b = corners[3 * t + 1], &c = corners[3 * t + 2];
            // A triangle is filed in each cell its y–z box touches. Filing and lookup go through
            // the same Cell, which doesn't decrease as its input grows, so a point within a
            // triangle's box lands in one of that triangle's cells.
            const glm::ivec2 from = Cell(glm::min(glm::min(glm::vec2(a.y, a.z), glm::vec2(b.y, b.z)), glm::vec2(c.y, c.z)));
            const glm::ivec2 to = Cell(glm::max(glm::max(glm::vec2(a.y, a.z), glm::vec2(b.y, b.z)), glm::vec2(c.y, c.z)));
            // In these two-component vectors x stands for the object's y and y for its z, here as
            // in lo_, hi_ and Cell.
            for (int y = from.x; y <= to.x; ++y)
                for (int z = from.y; z <= to.y; ++z) cells_[z * side_ + y].push_back(static_cast<std::uint32_t>(t));
        }
    }
    bool Inside(const glm::vec3& p) const {
        // Outside the y–z extent no triangle can be hit. This has to come before Cell, which would
        // clamp such a point into a border cell.
        if (cells_.empty() || p.y < lo_.x || p.z < lo_.y || p.y > hi_.x || p.z > hi_.y) return false;
        const glm::ivec2 at = Cell(glm::vec2(p.y, p.z));
        int hits = 0;
        for (const std::uint32_t t : cells_[at.y * side_ + at.x])
            hits += RayCrosses(corners_[3 * t], corners_[3 * t + 1], corners_[3 * t + 2], p);
        return (hits & 1) != 0;
    }

private:
    glm::ivec2 Cell(const glm::vec2& q) const {
        // The clamp takes in a point exactly on the upper border, whose quotient is side_ and so
        // one past the last cell.
        return glm::clamp(glm::ivec2(glm::floor((q - lo_) / step_)), glm::ivec2(0), glm::ivec2(side_ - 1));
    }

    const std::vector<glm::vec3>& corners_;
    glm::vec2 lo_{0.0f}, hi_{0.0f}, step_{1.0f};
    int side_ = 1;
    std::vector<std::vector<std::uint32_t>> cells_;
};

} // namespace

namespace {

Vertex Blend(const Vertex& p, const Vertex& q, float f) {
    Vertex v = p;  // joints and weights stay P's
    v.position = (1.0f - f) * p.position + f * q.position;
    v.uv = (1.0f - f) * p.uv + f * q.uv;
    v.tangent = (1.0f - f) * p.tangent + f * q.tangent;
    v.lightmap_uv = (1.0f - f) * p.lightmap_uv + f * q.lightmap_uv;
    // The mix of two unit normals is shorter than one, so it is scaled back. When opposite normals
    // cancel there is no direction left and P's is used.
    const glm::vec3 n = (1.0f - f) * p.normal + f * q.normal;
    const float length = glm::length(n);
    v.normal = length > 1e-6f ? n / length : p.normal;
    return v;
}

// The signed distance to the plane, as the normal has unit length: negative inside the cell,
// positive outside.
float Side(const CellPlane& plane, const glm::vec3& p) { return glm::dot(plane.normal, p) - plane.offset; }

} // namespace

// Walks the edges in order, so the winding is kept. A polygon wholly outside comes back empty, and
// an empty one stays empty.
std::vector<Vertex> ClipPolygonByPlane(const std::vector<Vertex>& polygon, const CellPlane& plane) {
    std::vector<Vertex> out;
    out.reserve(polygon.size() + 1);
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Vertex& p = polygon[i];
        const Vertex& q = polygon[(i + 1) % polygon.size()];
        const float dp = Side(plane, p.position);
        const float dq = Side(plane, q.position);
        if (dp <= 0.0f) out.push_back(p);
        // A new corner appears just where the ends lie strictly on opposite sides, so dp - dq
        // can't be zero and a corner lying on the plane isn't added twice. With dp = -1 and dq = 3
        // the cut is at f = -1 / -4 = 0.25 of the way from p to q.
        if ((dp < 0.0f && dq > 0.0f) || (dp > 0.0f && dq < 0.0f)) out.push_back(Blend(p, q, dp / (dp - dq)));
    }
    return out;
}

// For seeds at x = 0 and x = 4 the first cell gets the normal (1, 0, 0) and offset 2, so x = 1 is
// inside at -1. The second gets (-1, 0, 0) and -2. The result can be shorter than the seed list
// minus one, so per-plane arrays must be sized from it.
std::vector<CellPlane> CellPlanes(const std::vector<glm::vec3>& seeds, std::size_t index) {
    std::vector<CellPlane> planes;
    const glm::vec3& s = seeds[index];
    for (std::size_t j = 0; j < seeds.size(); ++j) {
        if (j == index) continue;
        const glm::vec3 delta = seeds[j] - s;
        const float length = glm::length(delta);
        if (length < 1e-5f) continue;
        const glm::vec3 n = delta / length;
        planes.push_back({n, glm::dot(n, (s + seeds[j]) * 0.5f)});
    }
    return planes;
}

namespace {

// Two unit axes spanning the plane, with a × b = n, so angles growing from a to b run
// counter-clockwise seen from the normal's tip. The helper axis switches from Y to X for a steep
// normal, where the cross product with Y would nearly vanish.
void CapBasis(const glm::vec3& n, glm::vec3& a, glm::vec3& b) {
    a = glm::normalize(std::fabs(n.y) < 0.9f ? glm::cross(n, glm::vec3(0, 1, 0)) : glm::cross(n, glm::vec3(1, 0, 0)));
    b = glm::cross(n, a);
}

} // namespace

// Sorts the points by angle around their mean, then walks them once to weld and to drop corners.
// The mean divides by the count, so the list must not be empty; AddCaps passes three points or
// more.
std::vector<glm::vec3> CapOutline(std::vector<glm::vec3> points, const glm::vec3& n, float weld) {
    glm::vec3 a, b;
    CapBasis(n, a, b);
    glm::vec3 c(0.0f);
    for (const glm::vec3& p : points) c += p;
    c /= static_cast<float>(points.size());
    std::stable_sort(points.begin(), points.end(), [&](const glm::vec3& l, const glm::vec3& r) {
        return std::atan2(glm::dot(l - c, b), glm::dot(l - c, a)) < std::atan2(glm::dot(r - c, b), glm::dot(r - c, a));
    });
    std::vector<glm::vec3> outline;
    for (const glm::vec3& p : points) {
        // Neighbouring triangles each report the corners they share, so the same point arrives
        // several times. After sorting, the copies lie next to each other.
        if (!outline.empty() && glm::distance(p, outline.back()) < weld) continue;
        // Steps back while the last kept point makes a right turn or none: of (0,0), (1,0), (2,0)
        // the middle one goes, as the cross product is 0.
        while (outline.size() >= 2 &&
               glm::dot(glm::cross(outline.back() - outline[outline.size() - 2], p - outline.back()), n) <= 0.0f)
            outline.pop_back();
        outline.push_back(p);
    }
    while (outline.size() > 2 && glm::distance(outline.back(), outline.front()) < weld) outline.pop_back();
    return outline;
}

namespace {

// The object's meshes as the cut reads them, with every triangle's corners and their bounds.
struct ShatterInput {
    // The renderer's entries (a mesh may be null), held apart from the registry, which moves
    // components about while the pieces are made.
    std::vector<MeshPart> parts;
    bool cast_shadows = true;
    std::vector<glm::vec3> corners;
    // The bounds start inverted so that the first corner sets both.
    glm::vec3 min{1e30f};
    glm::vec3 max{-1e30f};
};

// Expands the index lists into plain positions across all parts, so the inside test sees the
// object as one surface. Positions stay in the object's own space, where the cutting is done too.
ShatterInput CollectCorners(const MeshRenderer& renderer) {
    ShatterInput in;
    in.parts = renderer.parts;
    in.cast_shadows = renderer.cast_shadows;
    for (const MeshPart& part : renderer.parts) {
        if (!part.mesh) continue;
        const std::vector<Vertex>& vertices = part.mesh->vertices;
        for (const std::uint32_t index : part.mesh->indices) {
            if (index >= vertices.size()) continue;
            const glm::vec3& p = vertices[index].position;
            in.corners.push_back(p);
            in.min = glm::min(in.min, p);
            in.max = glm::max(in.max, p);
        }
    }
    return in;
}

// Returns exactly `pieces` seeds: when no try lands inside, the last candidate stands. The draws
// depend on nothing but the seed and the geometry, so the same input breaks the same way.
std::vector<glm::vec3> PickSeeds(const ShatterInput& in, const SoupIndex& soup, int pieces, std::uint32_t seed,
                                 bool thin) {
    const glm::vec3 extent = in.max - in.min;
    std::vector<glm::vec3> seeds;
    std::uint32_t state = seed;
    for (int i = 0; i < pieces; ++i) {
        glm::vec3 candidate(0.0f);
        for (int attempt = 0; attempt < kSeedTries; ++attempt) {
            // Drawn into named values because the order in which call arguments are evaluated
            // isn't fixed; a changed order would change the pieces a seed gives.
            const float r1 = ShatterRandom(state);
            const float r2 = ShatterRandom(state);
            const float r3 = ShatterRandom(state);
            // Keeps the seed 5% of the extent away from the box's sides: a draw of 0 gives 0.05, a
            // draw near 1 gives 0.95.
            candidate = in.min + extent * glm::vec3(0.05f + 0.9f * r3, 0.05f + 0.9f * r2, 0.05f + 0.9f * r1);
            // In a thin object random points would hardly ever fall inside, so the first candidate
            // is taken.
            if (thin || soup.Inside(candidate)) break;
        }
        seeds.push_back(candidate);
    }
    return seeds;
}

// One cell's share of the meshes while it is cut: per mesh its vertices and indices, per cell
// plane the points of the cut that lie on it.
struct PieceBuild {
    std::vector<std::vector<Vertex>> vertices;
    std::vector<std::vector<std::uint32_t>> indices;
    std::vector<std::vector<glm::vec3>> cap_points;
};

// Triangulates a convex polygon from its first corner, keeping its winding. Base 10 with four
// corners gives (10, 11, 12) and (10, 12, 13); fewer than three corners add nothing.
void AppendFan(std::vector<std::uint32_t>& indices, std::size_t base, std::size_t count) {
    for (std::size_t k = 1; k + 1 < count; ++k) {
        indices.push_back(static_cast<std::uint32_t>(base));
        indices.push_back(static_cast<std::uint32_t>(base + k));
        indices.push_back(static_cast<std::uint32_t>(base + k + 1));
    }
}

// Cuts each triangle down to the part inside all planes and appends it with vertices of its own,
// shared with no other triangle. Points of the cut are noted per plane, for AddCaps to close the
// opening.
void CutMesh(const Mesh& mesh, const std::vector<CellPlane>& planes, float tolerance, std::size_t slot,
             PieceBuild& build) {
    std::vector<Vertex>& out = build.vertices[slot];
    const std::vector<Vertex>& vertices = mesh.vertices;
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const std::uint32_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        if (a >= vertices.size() || b >= vertices.size() || c >= vertices.size()) continue;
        std::vector<Vertex> polygon{vertices[a], vertices[b], vertices[c]};
        for (const CellPlane& plane : planes) {
            // Wholly inside the plane the clip would give the polygon back: skip the copy.
            if (std::all_of(polygon.begin(), polygon.end(), [&](const Vertex& v) { return Side(plane, v.position) <= 0.0f; }))
                continue;
            polygon = ClipPolygonByPlane(polygon, plane);
            if (polygon.size() < 3) break;
        }
        if (polygon.size() < 3) continue;
        const std::size_t base = out.size();
        for (const Vertex& v : polygon) {
            out.push_back(v);
            // Clipped corners meet their plane only up to rounding, hence the tolerance. A corner
            // where two planes meet is noted for both, so both caps reach it.
            for (std::size_t k = 0; k < planes.size(); ++k)
                if (std::fabs(Side(planes[k], v.position)) < tolerance) build.cap_points[k].push_back(v.position);
        }
        AppendFan(build.indices[slot], base, polygon.size());
    }
}

// The corners of the cell's face on plane k that lie inside the object. The cut surface only
// meets a face along its rim on the surface; where three cells meet inside the object the face
// has corners no surface triangle reaches, and without them the cap would leave a hole.
void AddInteriorCorners(const ShatterInput& in, const SoupIndex& soup, const std::vector<CellPlane>& planes,
                        PieceBuild& build) {
    // The box is slightly larger than the object, so face corners made by the box itself lie
    // outside a closed surface and fail the inside test below.
    const glm::vec3 lo = in.min - glm::vec3(1e-3f), hi = in.max + glm::vec3(1e-3f);
    // The square is centred on the plane's point nearest the origin, which may be far from the
    // object. The second term, twice the distance of the box's centre from the origin, makes the
    // square cover the box even so.
    const float reach = 4.0f * glm::length(hi - lo) + glm::length(hi + lo);
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const glm::vec3& n = planes[k].normal;
        glm::vec3 a, b;
        CapBasis(n, a, b);
        const glm::vec3 o = n * planes[k].offset;
        std::vector<Vertex> face(4);
        face[0].position = o + reach * (-a - b);
        face[1].position = o + reach * (a - b);
        face[2].position = o + reach * (a + b);
        face[3].position = o + reach * (-a + b);
        for (int axis = 0; axis < 3 && face.size() >= 3; ++axis) {
            glm::vec3 e(0.0f);
            e[axis] = 1.0f;
            face = ClipPolygonByPlane(face, {e, hi[axis]});
            // The lower bound as a plane: for lo = -2 it is normal -e with offset 2, so a
            // coordinate of -3 gives 3 - 2 = 1 and is cut off.
            if (face.size() >= 3) face = ClipPolygonByPlane(face, {-e, -lo[axis]});
        }
        for (std::size_t j = 0; j < planes.size() && face.size() >= 3; ++j)
            if (j != k) face = ClipPolygonByPlane(face, planes[j]);
        if (face.size() < 3) continue;
        for (const Vertex& v : face)
            if (soup.Inside(v.position)) build.cap_points[k].push_back(v.position);
    }
}

// Caps go into the first mesh slot and thus get the first part's material, even when that part has
// no mesh of its own. The plane's normal points out of the cell and the outline runs
// counter-clockwise around it, so the cap faces outwards.
void AddCaps(const std::vector<CellPlane>& planes, float tolerance, PieceBuild& build) {
    if (build.vertices.empty()) return;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        if (build.cap_points[k].size() <= 2) continue;
        const glm::vec3& n = planes[k].normal;
        const std::vector<glm::vec3> outline = CapOutline(build.cap_points[k], n, 10.0f * tolerance);
        if (outline.size() < 3) continue;
        glm::vec3 a, b;
        CapBasis(n, a, b);
        const std::size_t base = build.vertices[0].size();
        for (const glm::vec3& p : outline) {
            Vertex v;
            v.position = p;
            v.normal = n;
            // A flat projection in object units, so the texture keeps one scale across caps of
            // different sizes.
            v.uv = glm::vec2(glm::dot(p, a), glm::dot(p, b));
            v.tangent = glm::vec4(0.0f);
            v.lightmap_uv = glm::vec2(-1.0f);
            build.vertices[0].push_back(v);
        }
        AppendFan(build.indices[0], base, outline.size());
    }
}

// Makes the piece entity from the cell's meshes; false when none of them holds a triangle.
bool MakePiece(Scene& scene, entt::entity object, const ShatterInput& source, const std::string& name,
               PieceBuild& build) {
    glm::vec3 lo(1e30f), hi(-1e30f);
    std::size_t total = 0;
    for (const std::vector<Vertex>& list : build.vertices) {
        total += list.size();
        for (const Vertex& v : list) {
            lo = glm::min(lo, v.position);
            hi = glm::max(hi, v.position);
        }
    }
    // Refuses an empty cell and also one holding a single triangle.
    if (total <= 3) return false;
    // The vertices are moved to lie around the middle of their box and the transform takes up the
    // shift, so the piece stays in place under its parent but has its origin at its own centre.
    const glm::vec3 centre = (lo + hi) * 0.5f;
    MeshRenderer renderer;
    renderer.cast_shadows = source.cast_shadows;
    renderer.visible = false;
    for (std::size_t m = 0; m < build.vertices.size(); ++m) {
        // Slots without triangles are left out, so a piece can have fewer parts than the object;
        // the material is therefore looked up by slot m, not by the part's new position.
        if (build.indices[m].empty()) continue;
        for (Vertex& v : build.vertices[m]) v.position -= centre;
        ComputeTangents(build.vertices[m], build.indices[m]);
        auto mesh = std::make_shared<Mesh>(std::move(build.vertices[m]), std::move(build.indices[m]));
        renderer.parts.push_back(MeshPart{std::move(mesh), source.parts[m].material});
    }
    if (renderer.parts.empty()) return false;
    Transform transform;
    transform.position = centre;
    const entt::entity piece = scene.CreateEntity(name, transform);
    scene.registry.emplace<Parent>(piece, Parent{object});
    scene.registry.emplace<MeshRenderer>(piece, std::move(renderer));
    scene.registry.emplace<BreakablePiece>(piece);
    return true;
}

// Pads to two digits: 3 gives "_Piece03". The longest int still fits the buffer.
std::string PieceName(const std::string& base, int number) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "_Piece%02d", number);
    return base + suffix;
}

} // namespace

// Returns the number of pieces made; 0 means that none was and the object is unchanged. Each
// seed's cell is cut, capped and turned into a child entity in turn.
int ShatterObject(Scene& scene, entt::entity entity, int pieces, std::uint32_t seed) {
    if (!scene.registry.valid(entity) || pieces < 2) return 0;
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(entity);
    if (!renderer || renderer->parts.empty()) return 0;
    pieces = std::min(pieces, kMaxShatterPieces);
    // From here on the copy is used, not `renderer`: adding pieces emplaces MeshRenderers, which
    // can move the one it points to.
    const ShatterInput in = CollectCorners(*renderer);
    const glm::vec3 extent = in.max - in.min;
    const float diagonal = in.corners.empty() ? 0.0f : glm::length(extent);
    // Twelve corners are four triangles, the fewest that close a solid. A box without volume is
    // refused only when tiny as well; a larger flat object goes on as thin.
    if (in.corners.size() < 12 || (extent.x * extent.y * extent.z <= 0.0f && diagonal < 0.001f)) return 0;
    const std::string base = scene.registry.all_of<NameComponent>(entity) &&
                                     !scene.registry.get<NameComponent>(entity).name.empty()
                                 ? scene.registry.get<NameComponent>(entity).name
                                 : std::string("Breakable");
    // Checked before any cutting: 64 cells of 63 planes over 200000 triangles already allow some
    // 806 million plane tests.
    if (in.corners.size() / 3 > kMaxShatterTriangles) {
        Log(LogLevel::Warn, "'%s' has %zu triangles, more than the %zu that shatter: it is left whole",
            base.c_str(), in.corners.size() / 3, kMaxShatterTriangles);
        return 0;
    }
    // A pane of 1 by 1 by 0.005 has a diagonal of about 1.41 and a limit of 0.028, so it is thin:
    // its seeds needn't lie inside and its faces get no interior corners.
    const bool thin = std::min({extent.x, extent.y, extent.z}) < 0.02f * diagonal;
    const SoupIndex soup(in.corners);
    const std::vector<glm::vec3> seeds = PickSeeds(in, soup, pieces, seed, thin);
    // Scales with the object: a diagonal of 2 gives 0.0002 for lying on a plane, and ten times
    // that, 0.002, for welding a cap's points.
    const float tolerance = std::max(diagonal, 0.001f) * 1e-4f;
    int made = 0;
    for (std::size_t s = 0; s < seeds.size(); ++s) {
        const std::vector<CellPlane> planes = CellPlanes(seeds, s);
        PieceBuild build;
        build.vertices.resize(in.parts.size());
        build.indices.resize(in.parts.size());
        build.cap_points.resize(planes.size());
        for (std::size_t m = 0; m < in.parts.size(); ++m)
            if (in.parts[m].mesh && in.parts[m].mesh->indices.size() >= 3)
                CutMesh(*in.parts[m].mesh, planes, tolerance, m, build);
        if (!thin) AddInteriorCorners(in, soup, planes, build);
        AddCaps(planes, tolerance, build);
        // The number advances only when a piece was made, so the names run on without gaps.
        if (MakePiece(scene, entity, in, PieceName(base, made), build)) ++made;
    }
    scene.UpdateWorldTransforms();
    return made;
}

} // namespace kx
