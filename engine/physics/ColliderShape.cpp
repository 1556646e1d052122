/*
 * Builds collision shapes from meshes, sprites, point sets or plain dimensions and works out their
 * volume, centre of mass and inertia at density 1. MakeColliderShape scales the input and picks a
 * form. Convex forms become pieces, each with an outward triangle surface, and FromPieces adds
 * them up before BuildBullet makes the Bullet objects. That order matters, because BuildBullet
 * places the geometry relative to the body frame found from the mass. Triangle meshes skip the
 * mass step and go straight to BuildBullet. The pieces' surfaces are kept afterwards for
 * submersion and for listing triangles.
 */
#include "physics/ColliderShape.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>

#include <btBulletCollisionCommon.h>
#include <LinearMath/btConvexHullComputer.h>

#include "render_data/Mesh.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace kx::physics {

namespace {

constexpr float kMaxRadius = 0.05f;        // the most rounding a hull or box keeps inside
constexpr float kHullTolerance = 0.001f;   // a hull thinner than this on average has no volume
constexpr float kPi = std::numbers::pi_v<float>;

btVector3 Bt(const glm::vec3& v) { return btVector3(v.x, v.y, v.z); }
btQuaternion Bt(const glm::quat& q) { return btQuaternion(q.x, q.y, q.z, q.w); }
btTransform Bt(const Frame& f) { return btTransform(Bt(f.rotation), Bt(f.position)); }

float MinOf(const glm::vec3& v) { return std::min(v.x, std::min(v.y, v.z)); }
float MaxOf(const glm::vec3& v) { return std::max(v.x, std::max(v.y, v.z)); }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// With no points the result stays inverted (min 1e30, max -1e30), so a caller whose list may be
// empty has to test for that first.
void Bounds(const std::vector<glm::vec3>& points, glm::vec3& min, glm::vec3& max) {
    min = glm::vec3(1e30f);
    max = glm::vec3(-1e30f);
    for (const glm::vec3& p : points) {
        min = glm::min(min, p);
        max = glm::max(max, p);
    }
}

glm::mat3 Outer(const glm::vec3& a, const glm::vec3& b) {
    return glm::mat3(a * b.x, a * b.y, a * b.z);   // columns: a * b[j]
}

// Volume, centre and inertia (about the centre, density 1) of a closed outward triangle surface.
void SolidOfSurface(ConvexPiece& piece) {
    // Every triangle forms a tetrahedron with the average vertex. The signed volumes cancel
    // outside a closed surface, so the choice of origin doesn't change the sum, but one near the
    // points keeps rounding small.
    const std::vector<glm::vec3>& s = piece.surface;
    glm::vec3 origin(0.0f);
    for (const glm::vec3& p : s) origin += p;
    if (!s.empty()) origin /= static_cast<float>(s.size());
    double volume = 0.0;
    glm::dvec3 moment(0.0);
    glm::dmat3 covariance(0.0);
    for (size_t i = 0; i + 2 < s.size(); i += 3) {
        const glm::dvec3 a(s[i] - origin), b(s[i + 1] - origin), c(s[i + 2] - origin);
        // Positive when a, b, c turn outward as seen from the origin: unit vectors along x, y and
        // z give 1/6.
        const double v = glm::dot(a, glm::cross(b, c)) / 6.0;
        const glm::dvec3 sum = a + b + c;
        volume += v;
        // A tetrahedron's centroid is the mean of its four corners, and the fourth is the origin
        // here, so it adds nothing to the sum.
        moment += v * sum / 4.0;
        auto outer = [](const glm::dvec3& x) { return glm::dmat3(x * x.x, x * x.y, x * x.z); };
        // The integral of x times x transposed over a tetrahedron with one corner at the origin.
        // It stays about that origin until the shift to the centroid below.
        covariance += (v / 20.0) * (outer(a) + outer(b) + outer(c) + outer(sum));
    }
    // Stored before the sign test, so that HullPiece can tell an inward surface by its negative
    // volume.
    piece.volume = static_cast<float>(volume);
    // Written as a negation so that NaN also lands here, along with flat and inward surfaces. They
    // get the average vertex as centre and no inertia.
    if (!(volume > 0.0)) {
        piece.centre_of_mass = origin;
        piece.inertia = glm::mat3(0.0f);
        return;
    }
    const glm::dvec3 g = moment / volume;
    // Parallel-axis shift from the averaging origin to the centroid. The inertia tensor is then
    // the trace on the diagonal minus this matrix.
    const glm::dmat3 central = covariance - volume * glm::dmat3(g * g.x, g * g.y, g * g.z);
    const double trace = central[0][0] + central[1][1] + central[2][2];
    piece.centre_of_mass = origin + glm::vec3(g);
    piece.inertia = glm::mat3(glm::dmat3(trace) - central);
}

void BoxSurface(const glm::vec3& c, const glm::vec3& h, std::vector<glm::vec3>& out) {
    // Bits 0, 1 and 2 of i choose the positive side on x, y and z, so corner 5 is (+x, -y, +z).
    auto corner = [&](int i) {
        return c + glm::vec3(i & 1 ? h.x : -h.x, i & 2 ? h.y : -h.y, i & 4 ? h.z : -h.z);
    };
    // Each face as two triangles, wound outward.
    static const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& f : faces) {
        // Splits a quad along its first diagonal: face 0, 4, 6, 2 gives triangles 0, 4, 6 and 0,
        // 6, 2, both in the quad's winding.
        for (int t : {0, 2}) {
            out.push_back(corner(f[0]));
            out.push_back(corner(f[t == 0 ? 1 : 2]));
            out.push_back(corner(f[t == 0 ? 2 : 3]));
        }
    }
}

// A capsule (or with no cylinder, a sphere) along Y as rings of points, wound outward.
void RoundSurface(const glm::vec3& c, float radius, float half_height, std::vector<glm::vec3>& out) {
    // Ten rings of 16 points, five for each cap. The equator comes twice, at -half_height and
    // +half_height, and the strip between those two rings is the cylinder. For a sphere they
    // coincide and the strip has no area.
    constexpr int kSegments = 16;
    constexpr int kCapRings = 4;
    std::vector<std::vector<glm::vec3>> rings;
    for (int cap = 0; cap < 2; ++cap) {
        for (int r = 0; r <= kCapRings; ++r) {
            // From the bottom pole up to the equator, then from the equator up to the top pole.
            const float a = cap == 0 ? -0.5f * kPi + 0.5f * kPi * r / kCapRings : 0.5f * kPi * r / kCapRings;
            const float y = radius * std::sin(a) + (cap == 0 ? -half_height : half_height);
            const float ring = radius * std::cos(a);
            std::vector<glm::vec3> points;
            for (int s = 0; s < kSegments; ++s) {
                const float t = 2.0f * kPi * s / kSegments;
                // The minus on z makes the points run in the direction that turns a, b, e outward
                // below. With a plus the surface would be inside out and its volume negative.
                points.push_back(c + glm::vec3(ring * std::cos(t), y, -ring * std::sin(t)));
            }
            rings.push_back(std::move(points));
        }
    }
    for (size_t r = 0; r + 1 < rings.size(); ++r) {
        for (int s = 0; s < kSegments; ++s) {
            const int n = (s + 1) % kSegments;
            const glm::vec3 a = rings[r][s], b = rings[r][n], d = rings[r + 1][s], e = rings[r + 1][n];
            // At a pole the ring shrinks nearly to a point, so the triangle with two corners there
            // is left out and the strip becomes a fan.
            if (glm::length(a - b) > 1e-7f) out.insert(out.end(), {a, b, e});
            if (glm::length(d - e) > 1e-7f) out.insert(out.end(), {a, e, d});
        }
    }
}

ConvexPiece BoxPiece(const glm::vec3& centre, const glm::vec3& half, float margin) {
    ConvexPiece p;
    p.kind = ShapeKind::Box;
    p.centre = centre;
    p.half_extents = half;
    // Bullet keeps a box's margin inside its half extents, so the margin rounds the corners
    // without making the box larger.
    p.margin = margin;
    BoxSurface(centre, half, p.surface);
    p.volume = 8.0f * half.x * half.y * half.z;
    p.centre_of_mass = centre;
    const glm::vec3 q = half * half;
    p.inertia = glm::mat3(0.0f);
    // With density 1 the volume is the mass, and half extents turn the usual 1/12 into 1/3. Half
    // extents of 1 give volume 8 and 8/3 * 2 = 5.33 on each axis.
    p.inertia[0][0] = p.volume / 3.0f * (q.y + q.z);
    p.inertia[1][1] = p.volume / 3.0f * (q.x + q.z);
    p.inertia[2][2] = p.volume / 3.0f * (q.x + q.y);
    return p;
}

ConvexPiece SpherePiece(const glm::vec3& centre, float radius) {
    ConvexPiece p;
    p.kind = ShapeKind::Sphere;
    p.centre = centre;
    p.radius = radius;
    // Bullet treats a sphere as a point with a margin, so the margin is the whole radius.
    p.margin = radius;
    RoundSurface(centre, radius, 0.0f, p.surface);
    p.volume = 4.0f / 3.0f * kPi * radius * radius * radius;
    p.centre_of_mass = centre;
    p.inertia = glm::mat3(0.4f * p.volume * radius * radius);
    return p;
}

ConvexPiece CapsulePiece(const glm::vec3& centre, float radius, float half_height) {
    ConvexPiece p;
    p.kind = ShapeKind::Capsule;
    p.centre = centre;
    p.radius = radius;
    p.half_height = half_height;
    p.margin = radius;
    RoundSurface(centre, radius, half_height, p.surface);
    // SolidOfSurface overwrites volume, centre and inertia, so it runs on a temporary piece. Only
    // the faceted volume is kept, which SubmergedVolume needs for its correction, while the piece
    // itself gets the exact formulas.
    ConvexPiece drawn;
    drawn.surface = p.surface;
    SolidOfSurface(drawn);
    p.surface_volume = drawn.volume;
    const float r2 = radius * radius, height = 2.0f * half_height;
    const float cylinder = kPi * r2 * height;
    const float ball = 4.0f / 3.0f * kPi * r2 * radius;
    p.volume = cylinder + ball;
    p.centre_of_mass = centre;
    const float axial = cylinder * r2 / 2.0f + ball * 2.0f * r2 / 5.0f;
    // The ball's share is two half balls pushed apart by the cylinder, hence the terms in height.
    // At height 0 both this and the axial value come down to the ball's 2/5 * r2.
    const float across = cylinder * (r2 / 4.0f + height * height / 12.0f) +
                         ball * (2.0f * r2 / 5.0f + height * height / 4.0f + 3.0f * height * radius / 8.0f);
    p.inertia = glm::mat3(0.0f);
    p.inertia[0][0] = across;
    p.inertia[1][1] = axial;
    p.inertia[2][2] = across;
    return p;
}

// The convex hull of the points with `radius` of rounding kept inside; false when the points
// span no volume.
bool HullPiece(const std::vector<glm::vec3>& points, float radius, ConvexPiece& out) {
    // `out` is written only on success, so a caller can pass an unset piece and rely on the return
    // value. Fewer than four points can't enclose a volume.
    if (points.size() < 4) return false;
    btConvexHullComputer hull;
    // This first hull is not shrunk: it gives the true surface, from which mass and bounds come. A
    // negative return means that no hull was made.
    if (hull.compute(&points[0].x, sizeof(glm::vec3), static_cast<int>(points.size()), 0.0f, 0.0f) < 0.0f ||
        hull.vertices.size() < 4 || hull.faces.size() < 4)
        return false;
    ConvexPiece p;
    p.kind = ShapeKind::Hull;
    for (int f = 0; f < hull.faces.size(); ++f) {
        // Fans each face from its first vertex, walking the edge loop until it is back at the
        // start. A face of five corners gives three triangles.
        const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
        const btVector3& a = hull.vertices[first->getSourceVertex()];
        const btConvexHullComputer::Edge* edge = first->getNextEdgeOfFace();
        btVector3 b = hull.vertices[edge->getSourceVertex()];
        for (edge = edge->getNextEdgeOfFace(); edge != first; edge = edge->getNextEdgeOfFace()) {
            const btVector3& c = hull.vertices[edge->getSourceVertex()];
            p.surface.insert(p.surface.end(), {glm::vec3(a.x(), a.y(), a.z()), glm::vec3(b.x(), b.y(), b.z()),
                                               glm::vec3(c.x(), c.y(), c.z())});
            b = c;
        }
    }
    SolidOfSurface(p);
    // An inward surface made SolidOfSurface stop early without centre or inertia, so after turning
    // every triangle round the whole calculation has to run again.
    if (p.volume < 0.0f) {
        for (size_t i = 0; i + 2 < p.surface.size(); i += 3) std::swap(p.surface[i + 1], p.surface[i + 2]);
        SolidOfSurface(p);
    }
    float area = 0.0f;
    for (size_t i = 0; i + 2 < p.surface.size(); i += 3)
        area += 0.5f * glm::length(glm::cross(p.surface[i + 1] - p.surface[i], p.surface[i + 2] - p.surface[i]));
    // For a slab, half the area is about one face, so volume over half the area is its mean
    // thickness. A 1 x 1 slab 0.0005 thick has 0.0005 against about 0.001 and is refused, as is a
    // NaN volume.
    if (!(p.volume > 0.5f * area * kHullTolerance)) return false;

    // The collision hull: the faces moved in by the rounding, which Bullet adds back outside.
    btConvexHullComputer shrunk;
    // The last argument limits the shrinking to half the distance from the centre to the nearest
    // face, so `applied` can be less than the radius asked for.
    const float applied = radius > 0.0f ? shrunk.compute(&points[0].x, sizeof(glm::vec3),
                                                         static_cast<int>(points.size()), radius, 0.5f)
                                        : -1.0f;
    if (applied > 0.0f && shrunk.vertices.size() >= 4) {
        // The margin has to be the amount really taken off, or the rounded hull would end up
        // larger or smaller than the surface.
        p.margin = applied;
        for (int i = 0; i < shrunk.vertices.size(); ++i)
            p.hull_points.emplace_back(shrunk.vertices[i].x(), shrunk.vertices[i].y(), shrunk.vertices[i].z());
    } else {
        // When no rounding is wanted or the shrunk hull fails, the full hull is used with no
        // margin, so the outer size stays the same.
        p.margin = 0.0f;
        for (int i = 0; i < hull.vertices.size(); ++i)
            p.hull_points.emplace_back(hull.vertices[i].x(), hull.vertices[i].y(), hull.vertices[i].z());
    }
    out = std::move(p);
    return true;
}

// Mass, centre and principal axes of the pieces together.
void SolidOfPieces(ColliderShape& shape) {
    float volume = 0.0f;
    glm::vec3 moment(0.0f);
    for (const ConvexPiece& p : shape.pieces) {
        volume += p.volume;
        moment += p.volume * p.centre_of_mass;
    }
    shape.volume = volume;
    // Pieces without volume leave the centre at the shape's origin rather than dividing by zero.
    shape.centre_of_mass = volume > 0.0f ? moment / volume : glm::vec3(0.0f);
    glm::mat3 inertia(0.0f);
    for (const ConvexPiece& p : shape.pieces) {
        const glm::vec3 d = p.centre_of_mass - shape.centre_of_mass;
        // Moves each piece's own inertia to the common centre by the parallel-axis rule, with
        // volume standing for mass.
        inertia += p.inertia + p.volume * (glm::mat3(glm::dot(d, d)) - Outer(d, d));
    }
    glm::quat principal(1.0f, 0.0f, 0.0f, 0.0f);
    glm::vec3 diagonal(inertia[0][0], inertia[1][1], inertia[2][2]);
    // A single box, sphere or capsule is already aligned to its axes. Leaving its rotation at
    // exactly identity lets BuildBullet use the shape without a compound around it.
    const bool primitive = shape.pieces.size() == 1 && shape.pieces[0].kind != ShapeKind::Hull;
    if (!primitive) {
        // glm indexes columns first and Bullet's constructor takes rows, hence the swapped order.
        // Diagonalizing leaves the principal moments in m and the axes in the rotation.
        btMatrix3x3 m(inertia[0][0], inertia[1][0], inertia[2][0], inertia[0][1], inertia[1][1], inertia[2][1],
                      inertia[0][2], inertia[1][2], inertia[2][2]);
        btMatrix3x3 rotation;
        m.diagonalize(rotation, 1e-7f, 32);
        btQuaternion q;
        rotation.getRotation(q);
        principal = glm::normalize(glm::quat(q.w(), q.x(), q.y(), q.z()));
        diagonal = glm::vec3(m[0][0], m[1][1], m[2][2]);
    }
    // Rounding can push a tiny moment just below zero, so each one is held at zero or more.
    shape.principal_inertia = glm::max(diagonal, glm::vec3(0.0f));
    shape.body_frame = Frame{shape.centre_of_mass, principal};
}

std::shared_ptr<ColliderShape> FromPieces(ShapeKind kind, std::vector<ConvexPiece> pieces, float convex_radius) {
    auto shape = std::make_shared<ColliderShape>();
    shape->kind = kind;
    shape->convex_radius = convex_radius;
    shape->pieces = std::move(pieces);
    std::vector<glm::vec3> all;
    for (const ConvexPiece& p : shape->pieces) all.insert(all.end(), p.surface.begin(), p.surface.end());
    // Bounds come from the full surfaces, not the shrunk hull points, and are in the shape's own
    // space rather than the body frame.
    Bounds(all, shape->bounds_min, shape->bounds_max);
    SolidOfPieces(*shape);
    shape->BuildBullet();
    return shape;
}

// Several convex parts as one compound; null unless at least two of them make hulls.
std::shared_ptr<ColliderShape> CompoundOfParts(const std::vector<std::vector<glm::vec3>>& parts, const glm::vec3& s) {
    std::vector<ConvexPiece> pieces;
    for (const std::vector<glm::vec3>& part : parts) {
        std::vector<glm::vec3> points;
        points.reserve(part.size());
        for (const glm::vec3& p : part) points.push_back(p * s);
        // One bad point in a part gives up the whole compound, and MakeColliderShape then goes on
        // with its other sources.
        for (const glm::vec3& p : points)
            if (!Finite(p)) return nullptr;
        if (points.empty()) continue;
        glm::vec3 min, max;
        Bounds(points, min, max);
        // The rounding follows each part's own thinnest side: a part 0.08 thick has half extent
        // 0.04 and gets 0.02.
        const float radius = std::max(0.0f, std::min(0.5f * MinOf((max - min) * 0.5f), kMaxRadius));
        ConvexPiece piece;
        // Parts too flat for a hull are dropped without failing the others, which is why the count
        // is tested only after the loop.
        if (HullPiece(points, radius, piece)) pieces.push_back(std::move(piece));
    }
    if (pieces.size() < 2) return nullptr;
    return FromPieces(ShapeKind::Compound, std::move(pieces), 0.0f);
}

} // namespace

ColliderShape::ColliderShape() = default;
ColliderShape::~ColliderShape() = default;

void ColliderShape::BuildBullet() {
    // Safe to call again after body_frame changes. The shapes go before the triangle array, since
    // a mesh shape refers to that array without owning it.
    root_ = nullptr;
    owned_.clear();
    triangles_.reset();
    // Bullet puts a body's origin at its centre of mass with the principal axes as its axes, so
    // geometry has to be moved from shape space into that frame.
    shape_in_body = Inverse(body_frame);
    const Frame& to_body = shape_in_body;

    if (kind == ShapeKind::Mesh) {
        // The array reads mesh_points and mesh_indices in place, so neither vector may be resized
        // or replaced while this Bullet shape is in use. Both must be filled before this call.
        auto array = std::make_unique<btTriangleIndexVertexArray>(
            static_cast<int>(mesh_indices.size() / 3), mesh_indices.data(), static_cast<int>(3 * sizeof(int)),
            static_cast<int>(mesh_points.size()), &mesh_points[0].x, static_cast<int>(sizeof(glm::vec3)));
        owned_.push_back(std::make_unique<btBvhTriangleMeshShape>(array.get(), true));
        triangles_ = std::move(array);
        root_ = owned_.back().get();
        return;
    }

    // Each piece as a Bullet shape, and where it sits in the body frame.
    auto make = [&](const ConvexPiece& p, btTransform& place) -> btCollisionShape* {
        place.setIdentity();
        std::unique_ptr<btCollisionShape> s;
        if (p.kind == ShapeKind::Hull) {
            auto hull = std::make_unique<btConvexHullShape>();
            // Hull points are moved into the body frame one by one, so `place` stays identity.
            // Passing false puts off the bounding box, which makes the single recalculation after
            // the loop necessary.
            for (const glm::vec3& point : p.hull_points) hull->addPoint(Bt(to_body * point), false);
            hull->recalcLocalAabb();
            hull->setMargin(p.margin);
            s = std::move(hull);
        } else {
            // Bullet's box, sphere and capsule are centred on their own origin, so their offset
            // and rotation have to travel in `place`.
            place = Bt(to_body * Frame{p.centre, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)});
            if (p.kind == ShapeKind::Box) {
                s = std::make_unique<btBoxShape>(Bt(p.half_extents));
                s->setMargin(p.margin);
            } else if (p.kind == ShapeKind::Sphere) {
                s = std::make_unique<btSphereShape>(p.radius);
            } else {
                // Bullet's capsule height leaves out the caps, so only the cylinder's length is
                // passed.
                s = std::make_unique<btCapsuleShape>(p.radius, 2.0f * p.half_height);
            }
        }
        // owned_ keeps the shape alive, as the compound and root_ hold plain pointers.
        owned_.push_back(std::move(s));
        return owned_.back().get();
    };

    if (pieces.size() == 1) {
        btTransform place;
        btCollisionShape* s = make(pieces[0], place);
        // The absolute value of w is used because q and -q are the same rotation.
        const bool at_origin = place.getOrigin().length2() < 1e-12f &&
                               std::fabs(std::fabs(place.getRotation().w()) - 1.0f) < 1e-7f;
        if (at_origin) {
            root_ = s;
            return;
        }
        // A shape can't carry an offset itself, so one that is off the body's origin goes into a
        // compound of one child, without the tree that several children get.
        auto compound = std::make_unique<btCompoundShape>(false, 1);
        compound->addChildShape(place, s);
        owned_.push_back(std::move(compound));
        root_ = owned_.back().get();
        return;
    }
    auto compound = std::make_unique<btCompoundShape>(true, static_cast<int>(pieces.size()));
    for (const ConvexPiece& p : pieces) {
        btTransform place;
        btCollisionShape* s = make(p, place);
        compound->addChildShape(place, s);
    }
    owned_.push_back(std::move(compound));
    root_ = owned_.back().get();
}

std::shared_ptr<ColliderShape> ColliderShape::Copy() const {
    // Mesh shapes are not copied, so the caller has to expect null.
    if (kind == ShapeKind::Mesh) return nullptr;
    auto copy = std::make_shared<ColliderShape>();
    copy->kind = kind;
    copy->convex_radius = convex_radius;
    copy->bounds_min = bounds_min;
    copy->bounds_max = bounds_max;
    copy->pieces = pieces;
    copy->mirrored = mirrored;
    copy->volume = volume;
    copy->centre_of_mass = centre_of_mass;
    copy->principal_inertia = principal_inertia;
    copy->body_frame = body_frame;
    // The copy gets Bullet objects of its own, so changing it in place, as OffsetCentreOfMass
    // does, leaves the source as it was.
    copy->BuildBullet();
    return copy;
}

// The size is compared bit by bit: +0 and -0 count as different, while a NaN matches the same NaN.
bool ShapeInputs::Same(const ShapeInputs& o) const {
    return mesh == o.mesh && sprite == o.sprite && std::memcmp(&size, &o.size, sizeof size) == 0 && kind == o.kind &&
           hull_points == o.hull_points && convex_parts == o.convex_parts;
}

namespace {

// The relative rounding within which two sizes build the same shape.
constexpr float kSameSize = 1e-5f;

// The tolerance is relative, so 2 and 2.00001 match but 2 and 2.0001 don't. Zero matches only
// zero, opposite signs never match, which keeps mirrored sizes apart, and NaN fails through the
// negated test.
bool NearlySame(const glm::vec3& a, const glm::vec3& b) {
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(a[i] - b[i]) <= kSameSize * std::max(std::fabs(a[i]), std::fabs(b[i])))) return false;
    return true;
}

} // namespace

// The snapshot below records mesh parts only, so a shape that also depends on a sprite, hull
// points or convex parts could not be checked for changes.
bool KeptShape::CanKeep(const ShapeInputs& inputs) {
    return !inputs.sprite && !inputs.hull_points && !inputs.convex_parts;
}

// Records what the shape was built from without keeping the meshes alive. A part with no mesh is
// recorded too, so positions in the list still line up in Fits.
KeptShape::KeptShape(const ShapeInputs& inputs, std::shared_ptr<ColliderShape> shape)
    : size_(inputs.size), kind_(inputs.kind), shape_(std::move(shape)) {
    if (!inputs.mesh) return;
    parts_.reserve(inputs.mesh->parts.size());
    for (const MeshPart& part : inputs.mesh->parts) {
        Part kept;
        kept.mesh = part.mesh.get();
        kept.alive = part.mesh;
        if (part.mesh) {
            kept.revision = part.mesh->revision;
            kept.vertices = part.mesh->vertices.size();
            kept.indices = part.mesh->indices.size();
        }
        parts_.push_back(std::move(kept));
    }
}

bool KeptShape::Fits(const ShapeInputs& inputs) const {
    if (!CanKeep(inputs) || inputs.kind != kind_ || !NearlySame(inputs.size, size_)) return false;
    const std::size_t count = inputs.mesh ? inputs.mesh->parts.size() : 0;
    if (count != parts_.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const Part& kept = parts_[i];
        const Mesh* mesh = inputs.mesh->parts[i].mesh.get();
        if (mesh != kept.mesh) return false;
        if (!mesh) continue;
        // A new mesh can be given the address of a freed one, so equal pointers prove nothing once
        // the old mesh has expired. The revision and the two counts then show whether a living
        // mesh was changed.
        if (kept.alive.expired() || mesh->revision != kept.revision || mesh->vertices.size() != kept.vertices ||
            mesh->indices.size() != kept.indices)
            return false;
    }
    return true;
}

// Returns a shape or the reason for refusing one. Kinds that the input can't supply turn into a
// box where possible, so a mesh shape asked of a sprite or of no points at all still gives a
// result.
ShapeResult MakeColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& s, BodyShape kind,
                              const std::vector<glm::vec3>* hull_points,
                              const std::vector<std::vector<glm::vec3>>* convex_parts) {
    // Convex parts first.
    if (kind == BodyShape::Convex && convex_parts && convex_parts->size() > 1)
        if (auto compound = CompoundOfParts(*convex_parts, s)) return {compound, {}};

    // The points (and, from a mesh, triangles) to build from.
    std::vector<glm::vec3> points;
    std::vector<int> indices;
    if (mesh) {
        for (const MeshPart& part : mesh->parts) {
            if (!part.mesh) continue;
            // Indices count from each part's own first vertex. After a part of 8 vertices, index 2
            // of the next part becomes 10.
            const size_t base = points.size();
            for (const Vertex& v : part.mesh->vertices) points.push_back(v.position * s);
            const size_t count = part.mesh->vertices.size();
            const std::vector<uint32_t>& idx = part.mesh->indices;
            for (size_t i = 0; i + 2 < idx.size(); i += 3) {
                // A triangle that names a vertex the part doesn't have is left out.
                if (idx[i] >= count || idx[i + 1] >= count || idx[i + 2] >= count) continue;
                for (int k = 0; k < 3; ++k) indices.push_back(static_cast<int>(base + idx[i + k]));
            }
        }
    } else if (sprite) {
        // A sprite is treated as a slab reaching half a unit to each side of its plane before
        // scaling. Parallel axes have no normal, which leaves it flat.
        const glm::vec3 n = glm::cross(sprite->axis_u, sprite->axis_v);
        const float nl = glm::length(n);
        const glm::vec3 normal = nl > 0.0f ? n / nl : glm::vec3(0.0f);
        for (int i = 0; i < 8; ++i) {
            const glm::vec3 corner = sprite->center + (i & 1 ? 0.5f : -0.5f) * sprite->size.x * sprite->axis_u +
                                     (i & 2 ? 0.5f : -0.5f) * sprite->size.y * sprite->axis_v +
                                     (i & 4 ? 0.5f : -0.5f) * normal;
            points.push_back(corner * s);
        }
        // A sprite adds points but no triangles, so a mesh shape would have nothing to build from.
        if (kind == BodyShape::Mesh) kind = BodyShape::Box;
    }
    // Tested after scaling, so a bad scale or an overflow is caught as well as a bad vertex.
    for (const glm::vec3& p : points)
        if (!Finite(p)) return {nullptr, "its points are not all finite numbers"};

    // With no points these stay as a cube of side 1 around the origin.
    glm::vec3 min(-0.5f), max(0.5f);
    if (!points.empty()) {
        Bounds(points, min, max);
    } else if (kind == BodyShape::Mesh || kind == BodyShape::Convex) {
        kind = BodyShape::Box;
    }
    // Flat input still gets some thickness: a 2 x 0 x 2 plane has half extents 1, 0.01, 1, and its
    // rounding is then 0.005.
    const glm::vec3 half = glm::max((max - min) * 0.5f, glm::vec3(0.01f));
    const glm::vec3 centre = (max + min) * 0.5f;
    const float radius = std::min(0.5f * MinOf(half), kMaxRadius);

    switch (kind) {
    case BodyShape::Mesh: {
        // Triangles without area (two corners in one place) can't be collided with.
        std::vector<int> kept;
        for (size_t i = 0; i + 2 < indices.size(); i += 3) {
            const glm::vec3 a = points[indices[i]], b = points[indices[i + 1]], c = points[indices[i + 2]];
            const glm::vec3 n = glm::cross(b - a, c - a);
            // The squared length of n is four times the squared area, so triangles of about 5e-7
            // or less are dropped.
            if (glm::dot(n, n) > 1e-12f) kept.insert(kept.end(), {indices[i], indices[i + 1], indices[i + 2]});
        }
        indices = std::move(kept);
        if (indices.empty()) return {nullptr, "a mesh shape needs at least one triangle with an area"};
        auto shape = std::make_shared<ColliderShape>();
        shape->kind = ShapeKind::Mesh;
        shape->bounds_min = min;
        shape->bounds_max = max;
        // An odd number of negative scales turns every triangle inside out, so two corners are
        // swapped to turn it back. Two negatives amount to a rotation and need no swap.
        shape->mirrored = s.x * s.y * s.z < 0.0f;
        if (shape->mirrored)
            for (size_t i = 0; i + 2 < indices.size(); i += 3) std::swap(indices[i + 1], indices[i + 2]);
        shape->mesh_points = std::move(points);
        shape->mesh_indices = std::move(indices);
        shape->BuildBullet();
        return {shape, {}};
    }
    case BodyShape::Convex: {
        std::vector<glm::vec3> source;
        // Given hull points replace the mesh's or sprite's points when there are at least four,
        // but the rounding still comes from the bounds above.
        if (hull_points && hull_points->size() > 3) {
            for (const glm::vec3& p : *hull_points) source.push_back(p * s);
            for (const glm::vec3& p : source)
                if (!Finite(p)) return {nullptr, "its hull points are not all finite numbers"};
        } else {
            source = std::move(points);
        }
        ConvexPiece piece;
        if (HullPiece(source, radius, piece)) {
            // Read first because the piece is moved from on the next line.
            const float margin = piece.margin;
            return {FromPieces(ShapeKind::Hull, {std::move(piece)}, margin), {}};
        }
        return {MakeBoxShape(glm::vec3(0.0f), half, 0.0f), {}};
    }
    case BodyShape::Sphere:
        // The largest half extent becomes the radius, so half extents 1, 2, 0.5 give a sphere of
        // radius 2.
        return {FromPieces(ShapeKind::Sphere, {SpherePiece(centre, MaxOf(half))}, 0.0f), {}};
    case BodyShape::Capsule: {
        // Half extents 0.3, 0.9, 0.2 give radius 0.3 and a half cylinder of 0.6. Input wider than
        // it is tall keeps a cylinder of half height 0.01.
        const float r = std::max(half.x, half.z);
        return {FromPieces(ShapeKind::Capsule, {CapsulePiece(centre, r, std::max(0.01f, half.y - r))}, 0.0f), {}};
    }
    case BodyShape::Box:
    default:
        return {MakeBoxShape(centre, half, radius), {}};
    }
}

std::shared_ptr<ColliderShape> MakeBoxShape(const glm::vec3& centre, const glm::vec3& half_extents, float convex_radius) {
    return FromPieces(ShapeKind::Box, {BoxPiece(centre, half_extents, convex_radius)}, convex_radius);
}

std::shared_ptr<ColliderShape> MakeRoundShape(float radius, float half_height) {
    // A negative half height asks for a sphere, while zero still makes a capsule, just without a
    // cylinder.
    if (half_height < 0.0f) return FromPieces(ShapeKind::Sphere, {SpherePiece(glm::vec3(0.0f), radius)}, 0.0f);
    return FromPieces(ShapeKind::Capsule, {CapsulePiece(glm::vec3(0.0f), radius, half_height)}, 0.0f);
}

std::shared_ptr<ColliderShape> MakePlayerCapsule(float height) {
    const float radius = 0.3f;
    // The origin is at the feet: a height of 1.8 puts the centre at 0.9 and the half cylinder at
    // 0.6, so the lowest point is at 0. Below a height of 0.6 only a ball of radius 0.3 remains.
    return FromPieces(ShapeKind::Capsule, {CapsulePiece(glm::vec3(0.0f, 0.5f * height, 0.0f), radius,
                                                        std::max(0.0f, 0.5f * height - radius))},
                      0.0f);
}

void OffsetCentreOfMass(ColliderShape& shape, const glm::vec3& offset) {
    // Only the mass moves and the geometry stays where it was. The body frame moves along with it,
    // so the Bullet shapes have to be rebuilt at the end.
    shape.centre_of_mass += offset;
    shape.body_frame.position += offset;
    // The inertia about the moved centre grows as the parallel-axis rule says; the principal
    // axes are kept (an offset along one of them keeps them principal).
    const glm::vec3 d = glm::inverse(shape.body_frame.rotation) * offset;
    // The offset is taken in the principal axes here. Volume 2 moved by 0.5 along y adds 0.5 to
    // the x and z moments and nothing to y.
    shape.principal_inertia += shape.volume * glm::vec3(d.y * d.y + d.z * d.z, d.x * d.x + d.z * d.z,
                                                        d.x * d.x + d.y * d.y);
    shape.BuildBullet();
}

namespace {

// The solid below the plane of a closed outward surface: each triangle is clipped to the part
// below, and the tetrahedra from a point of the plane add up (the cap on the plane adds none).
SubmergedPart SubmergedOfSurface(const std::vector<glm::vec3>& surface, const glm::vec3& point, const glm::vec3& n) {
    double volume = 0.0;
    glm::dvec3 moment(0.0);
    auto tetra = [&](const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
        const glm::dvec3 pa(a - point), pb(b - point), pc(c - point);
        const double v = glm::dot(pa, glm::cross(pb, pc)) / 6.0;
        volume += v;
        moment += v * (pa + pb + pc) / 4.0;
    };
    for (size_t i = 0; i + 2 < surface.size(); i += 3) {
        const glm::vec3 t[3] = {surface[i], surface[i + 1], surface[i + 2]};
        float d[3];
        int below = 0;
        for (int k = 0; k < 3; ++k) {
            // The sign tells the side, and a corner exactly on the plane counts as above.
            d[k] = glm::dot(t[k] - point, n);
            if (d[k] < 0.0f) ++below;
        }
        if (below == 0) continue;
        if (below == 3) {
            tetra(t[0], t[1], t[2]);
            continue;
        }
        // The clipped polygon, in the triangle's winding.
        glm::vec3 poly[4];
        // One corner below leaves a triangle and two leave a quad, so four places are enough.
        int count = 0;
        for (int k = 0; k < 3; ++k) {
            const int next = (k + 1) % 3;
            if (d[k] < 0.0f) poly[count++] = t[k];
            if ((d[k] < 0.0f) != (d[next] < 0.0f)) {
                // The signs differ here, so the divisor is never zero. Distances -1 and 3 put the
                // cut a quarter of the way along the edge.
                const float f = d[k] / (d[k] - d[next]);
                poly[count++] = t[k] + f * (t[next] - t[k]);
            }
        }
        for (int k = 1; k + 1 < count; ++k) tetra(poly[0], poly[k], poly[k + 1]);
    }
    SubmergedPart part;
    if (volume > 0.0) {
        part.volume = static_cast<float>(volume);
        part.centre = point + glm::vec3(moment / volume);
    }
    return part;
}

SubmergedPart SubmergedOfSphere(const glm::vec3& centre, float r, const glm::vec3& point, const glm::vec3& n) {
    // The normal must have length 1, as this height is compared with the radius. A centre 0.5
    // above the plane with radius 1 leaves a cap 0.5 deep.
    const float above = glm::dot(centre - point, n);
    const float h = std::clamp(r - above, 0.0f, 2.0f * r);   // depth of the cap below the plane
    SubmergedPart part;
    if (h <= 0.0f) return part;
    part.volume = kPi * h * h * (3.0f * r - h) / 3.0f;
    // The distance from the sphere's centre to the cap's centroid: 3/8 of the radius for a half
    // ball, and 0 when the whole sphere is under.
    part.centre = centre - n * (3.0f * (2.0f * r - h) * (2.0f * r - h) / (4.0f * (3.0f * r - h)));
    return part;
}

} // namespace

SubmergedPart SubmergedVolume(const ColliderShape& shape, const glm::vec3& plane_point, const glm::vec3& plane_normal) {
    float volume = 0.0f;
    glm::vec3 moment(0.0f);
    // The plane and the resulting centre are in the shape's own space, like the surfaces, not in
    // the body frame. A mesh shape has no pieces, so it gives no volume.
    for (const ConvexPiece& p : shape.pieces) {
        SubmergedPart part;
        if (p.kind == ShapeKind::Sphere) {
            part = SubmergedOfSphere(p.centre, p.radius, plane_point, plane_normal);
        } else {
            part = SubmergedOfSurface(p.surface, plane_point, plane_normal);
            // A capsule's surface is drawn with flat faces: scale to its true volume.
            if (p.kind == ShapeKind::Capsule && p.surface_volume > 0.0f) part.volume *= p.volume / p.surface_volume;
        }
        volume += part.volume;
        moment += part.volume * part.centre;
    }
    SubmergedPart all;
    if (volume > 0.0f) {
        all.volume = volume;
        all.centre = moment / volume;
    }
    return all;
}

void SurfaceTriangles(const ColliderShape& shape, std::vector<glm::vec3>& out) {
    // Triangles are appended and `out` is not cleared. Mesh triangles come in the winding
    // corrected for mirroring, and pieces give their full surfaces, not the shrunk hulls.
    if (shape.kind == ShapeKind::Mesh) {
        for (int i : shape.mesh_indices) out.push_back(shape.mesh_points[static_cast<size_t>(i)]);
        return;
    }
    for (const ConvexPiece& p : shape.pieces) out.insert(out.end(), p.surface.begin(), p.surface.end());
}

} // namespace kx::physics
