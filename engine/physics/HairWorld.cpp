/*
 * Keeps hair out of the rigid bodies of a Bullet world in two ways. The collider moves the hair's
 * spheres itself, body by body, pushing each one out and then trimming its slide by friction. The
 * pieces class moves nothing: it flattens nearby bodies into a list of records plus one shared
 * geometry array, where hull and mesh records point by offset and count. Both begin with the same
 * box query, filter objects by layer and combine friction alike. Hull faces are costly to build,
 * so they are cached per shape and rebuilt when the shape's points differ.
 */
#include "physics/HairWorld.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <btBulletDynamicsCommon.h>
#include <LinearMath/btConvexHullComputer.h>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "physics/PhysicsImpl.h"
#include "physics/SoftContact.h"

namespace kx {

namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Whether an object answers a hair on `layer` at all.
bool MeetsHair(const btCollisionObject* obj, std::uint16_t layer) {
    // Objects flagged as giving no contact response are passed over. The proxy test also protects
    // the callers, which read the proxy's box without checking it again.
    if (!obj || (obj->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE)) return false;
    const btBroadphaseProxy* proxy = obj->getBroadphaseHandle();
    return proxy && obj->getCollisionShape() && physics::LayersCollide(layer, physics::LayerOf(proxy));
}

// The friction between a hair and a body.
float FrictionWith(const btCollisionObject& obj, float friction) {
    // The geometric mean of the two: 0.2 against 0.8 gives sqrt(0.16) = 0.4. The clamp keeps a
    // negative product from turning into NaN.
    return std::sqrt(std::max(0.0f, friction * static_cast<float>(obj.getFriction())));
}

bool Overlap(const btVector3& lo, const btVector3& hi, const glm::vec3& a, const glm::vec3& b) {
    // Boxes that merely touch count as overlapping.
    return !(hi.x() < a.x || lo.x() > b.x || hi.y() < a.y || lo.y() > b.y || hi.z() < a.z || lo.z() > b.z);
}

glm::vec4 Quat(const btQuaternion& q) { return {float(q.x()), float(q.y()), float(q.z()), float(q.w())}; }

// The triangles of a concave shape within a box of its own space, into world space.
struct WorldTriangles : btTriangleCallback {
    // Both pointers must be set before the shape is walked, since the callback uses them
    // unchecked.
    const btTransform* place = nullptr;
    std::vector<glm::vec4>* out = nullptr;
    std::uint32_t count = 0;
    void processTriangle(btVector3* t, int, int) override {
        // Three entries per triangle. The zero w is filler, because the array also holds planes,
        // which need four components.
        for (int i = 0; i < 3; ++i) out->emplace_back(physics::Glm((*place) * t[i]), 0.0f);
        ++count;
    }
};

} // namespace

void HairWorldCollider::Collide(std::vector<glm::vec3>& x, const std::vector<glm::vec3>& from,
                                const std::vector<glm::vec3>& was, const std::vector<float>& r,
                                const std::vector<float>& w, float friction, float) {
    // With no vertices the box below would stay inverted, its low corner above its high one.
    if (x.empty()) return;
    // Every move of the sub-step is met whole, from where the vertex was to where it is.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    float reach = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        lo = glm::min(lo, glm::min(x[i], was[i])), hi = glm::max(hi, glm::max(x[i], was[i]));
        reach = std::max(reach, r[i]);
    }
    // One query serves the whole hair, so the box grows by the largest radius.
    lo -= glm::vec3(reach), hi += glm::vec3(reach);
    SoftNearby(world_, physics::Bt(lo), physics::Bt(hi), nearby_);
    for (const btCollisionObject* obj : nearby_) {
        if (!MeetsHair(obj, layer_)) continue;
        const float mu = FrictionWith(*obj, friction);
        const btBroadphaseProxy* proxy = obj->getBroadphaseHandle();
        const glm::vec3 bmin = physics::Glm(proxy->m_aabbMin), bmax = physics::Glm(proxy->m_aabbMax);
        // Only surfaces without an inside (meshes) look at the way a vertex came.
        const btCollisionShape& shape = *obj->getCollisionShape();
        const bool swept = shape.isConcave() || shape.isCompound();
        for (size_t i = 0; i < x.size(); ++i) {
            // Roots have zero inverse mass and are placed by the hair's owner, so contacts leave
            // them alone.
            if (w[i] <= 0.0f) continue;
            // Read afresh for each body, so a later body sees where the earlier ones pushed the
            // vertex. The result therefore depends on the order of the bodies.
            const glm::vec3 p = x[i];
            const float ri = std::max(r[i], 1e-5f);
            // For meshes and compounds the whole path is tested against the body's box. A vertex
            // that passed right through in one sub-step would otherwise be rejected here by its
            // end point alone.
            const glm::vec3 start = swept ? was[i] : p;
            const glm::vec3 move_lo = glm::min(p, start) - glm::vec3(ri), move_hi = glm::max(p, start) + glm::vec3(ri);
            if (glm::any(glm::lessThan(move_hi, bmin)) || glm::any(glm::greaterThan(move_lo, bmax))) continue;
            btVector3 push, side(0, 0, 0);
            if (!SoftContact(obj->getCollisionShape(), obj->getWorldTransform(), physics::Bt(p), physics::Bt(was[i]), ri, push,
                             &side))
                continue;
            const glm::vec3 c = physics::Glm(push);
            const float depth = glm::length(c);
            // Written as a negation so that a NaN depth is skipped too; an infinite push is caught
            // by the second test.
            if (!(depth > 0.0f) || !Finite(c)) continue;
            // The slide runs along the surface: a crossed triangle's own, else across the push.
            const glm::vec3 n = side.length2() > 0.5f ? physics::Glm(side) : c / depth;
            x[i] += c;
            // Measured from `from`, which already includes the root's carry, so friction resists
            // the hair's own motion and not the ride with the root.
            const glm::vec3 moved = x[i] - from[i];
            const glm::vec3 slide = moved - glm::dot(moved, n) * n;
            const float sl = glm::length(slide);
            // Friction takes away at most mu times the depth, and no more than the slide itself.
            // With mu 0.5 and depth 0.002 the limit is 0.001: a slide of 0.004 shrinks to 0.003,
            // one of 0.0005 stops entirely.
            if (sl > 0.0f) x[i] -= slide * (std::min(sl, mu * depth) / sl);
        }
    }
}

// Each plane is an outward unit normal with its offset in w, so a point p lies outside a face when
// dot(normal, p) > w. Both outputs stay empty for fewer than four points or a hull of fewer than
// four faces.
void HullFacesOf(const std::vector<glm::vec3>& points, std::vector<glm::vec4>& planes, std::vector<glm::vec3>& triangles) {
    planes.clear();
    triangles.clear();
    if (points.size() < 4) return;
    btConvexHullComputer hull;
    hull.compute(&points[0].x, int(sizeof(glm::vec3)), int(points.size()), 0.0f, 0.0f);
    if (hull.faces.size() < 4) return;
    glm::vec3 centre(0.0f);
    for (int v = 0; v < hull.vertices.size(); ++v) centre += physics::Glm(hull.vertices[v]);
    centre /= float(std::max(1, hull.vertices.size()));
    for (int f = 0; f < hull.faces.size(); ++f) {
        std::vector<glm::vec3> corners;
        const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
        const btConvexHullComputer::Edge* edge = first;
        // Walks the ring of edges round one face. The corner count bounds the loop should the ring
        // fail to return to its first edge.
        do {
            corners.push_back(physics::Glm(hull.vertices[edge->getSourceVertex()]));
            edge = edge->getNextEdgeOfFace();
        } while (edge != first && corners.size() <= size_t(hull.vertices.size()));
        if (corners.size() < 3) continue;
        // Newell's normal, turned away from the hull's centre.
        glm::vec3 normal(0.0f), mid(0.0f);
        for (size_t i = 0; i < corners.size(); ++i) {
            const glm::vec3 &a = corners[i], &b = corners[(i + 1) % corners.size()];
            normal += glm::vec3((a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y));
            mid += a;
        }
        mid /= float(corners.size());
        // A face of almost no area has no usable direction, and normalizing it could divide by
        // zero.
        if (glm::dot(normal, normal) < 1e-20f) continue;
        normal = glm::normalize(normal);
        if (glm::dot(normal, mid - centre) < 0.0f) normal = -normal;
        planes.emplace_back(normal, glm::dot(normal, mid));
        // A fan from the first corner: a face with corners 0, 1, 2, 3 becomes (0, 1, 2) and (0, 2,
        // 3).
        for (size_t i = 1; i + 1 < corners.size(); ++i) triangles.insert(triangles.end(), {corners[0], corners[i], corners[i + 1]});
    }
}

const HairWorldPieces::HullFaces& HairWorldPieces::FacesOf(const btConvexHullShape& hull) {
    std::vector<glm::vec3> points(size_t(hull.getNumPoints()));
    const btVector3 scale = hull.getLocalScaling();
    // The scale is applied here, so rescaling a shape changes its points and renews its cached
    // faces.
    for (int i = 0; i < hull.getNumPoints(); ++i) points[size_t(i)] = physics::Glm(hull.getUnscaledPoints()[i] * scale);
    // The first sight of a shape creates an empty entry, which the comparison below then fills.
    HullFaces& faces = hulls_[&hull];
    // A shape made anew where an old one was is known by its points.
    if (faces.points != points || (faces.planes.empty() && !points.empty())) {
        faces.points = points;
        HullFacesOf(points, faces.planes, faces.triangles);
    }
    return faces;
}

void HairWorldPieces::AddHull(const btConvexHullShape& hull, const btTransform& place, GpuHairBody& body) {
    const HullFaces& faces = FacesOf(hull);
    const glm::quat turn = physics::Glm(place.getRotation());
    const glm::vec3 origin = physics::Glm(place.getOrigin());
    body.a = glm::vec4(origin, float(hull.getMargin()));
    body.b = glm::vec4(0.0f, 0.0f, 0.0f, float(GpuHairBody::Hull));
    // Taken before anything is appended: x is where the planes start, y their count, z the
    // triangle count. The triangles follow directly, so they start at x + y.
    body.info = glm::uvec4(std::uint32_t(geometry_.size()), std::uint32_t(faces.planes.size()),
                           std::uint32_t(faces.triangles.size() / 3), 0u);
    for (const glm::vec4& plane : faces.planes) {
        const glm::vec3 n = turn * glm::vec3(plane);
        // Turning keeps the offset and moving adds dot(n, origin): the plane x = 1 on an unturned
        // body at x = 5 gets the offset 6.
        geometry_.emplace_back(n, plane.w + glm::dot(n, origin));
    }
    for (const glm::vec3& corner : faces.triangles) geometry_.emplace_back(origin + turn * corner, 0.0f);
}

bool HairWorldPieces::AddMeshTriangles(const btCollisionShape& shape, const btTransform& place, const glm::vec3& lo,
                                       const glm::vec3& hi, GpuHairBody& body) {
    btVector3 local_lo, local_hi;
    const btVector3 half = physics::Bt((hi - lo) * 0.5f), mid = physics::Bt((hi + lo) * 0.5f);
    // The world box is carried into the shape's space as an enclosing box. On a turned body it is
    // larger than the original, so some gathered triangles may lie outside lo..hi.
    btTransformAabb(half, 0.0f, place.inverse() * btTransform(btQuaternion::getIdentity(), mid), local_lo, local_hi);
    WorldTriangles gather;
    gather.place = &place;
    gather.out = &geometry_;
    const std::uint32_t first = std::uint32_t(geometry_.size());
    // The cast relies on the caller having checked isConcave().
    static_cast<const btConcaveShape&>(shape).processAllTriangles(&gather, local_lo, local_hi);
    if (gather.count == 0) return false;
    body.b = glm::vec4(0.0f, 0.0f, 0.0f, float(GpuHairBody::Mesh));
    body.info = glm::uvec4(first, 0u, gather.count, 0u);
    return true;
}

// Fills the record for one simple shape, with its kind in b.w. False means the piece must be
// dropped, as for a convex type without a case here or a mesh with no triangles nearby.
bool HairWorldPieces::AddPiece(const btCollisionShape& shape, const btTransform& place, const glm::vec3& lo,
                               const glm::vec3& hi, GpuHairBody& body) {
    const glm::vec3 origin = physics::Glm(place.getOrigin());
    switch (shape.getShapeType()) {
    case SPHERE_SHAPE_PROXYTYPE:
        body.a = glm::vec4(origin, float(static_cast<const btSphereShape&>(shape).getRadius()));
        body.b = glm::vec4(0.0f, 0.0f, 0.0f, float(GpuHairBody::Sphere));
        return true;
    case CAPSULE_SHAPE_PROXYTYPE: {
        const auto& capsule = static_cast<const btCapsuleShape&>(shape);
        btVector3 axis(0, 0, 0);
        // Half the length of the middle segment without the caps, along the capsule's own axis;
        // the two ends then lie at origin - half and origin + half.
        axis[capsule.getUpAxis()] = capsule.getHalfHeight();
        const glm::vec3 half = physics::Glm(place.getBasis() * axis);
        body.a = glm::vec4(origin - half, float(capsule.getRadius()));
        body.b = glm::vec4(origin + half, float(GpuHairBody::Capsule));
        return true;
    }
    case BOX_SHAPE_PROXYTYPE: {
        // The core grown by the margin, as the CPU's contact takes a box.
        const auto& box = static_cast<const btBoxShape&>(shape);
        body.a = glm::vec4(origin, float(box.getMarginNonVirtual()));
        body.b = glm::vec4(physics::Glm(box.getHalfExtentsWithoutMargin()), float(GpuHairBody::Box));
        body.turn = Quat(place.getRotation());
        return true;
    }
    case CONVEX_HULL_SHAPE_PROXYTYPE:
        AddHull(static_cast<const btConvexHullShape&>(shape), place, body);
        // A hull that produced no planes is refused.
        return body.info.x + body.info.y <= geometry_.size() && body.info.y > 0;
    default:
        return shape.isConcave() && AddMeshTriangles(shape, place, lo, hi, body);
    }
}

// An object's pieces near the hair, in the order the CPU's contact takes them, the last marked.
void HairWorldPieces::AddObject(const btCollisionObject& obj, const glm::vec3& lo, const glm::vec3& hi, float mu) {
    const btBroadphaseProxy* proxy = obj.getBroadphaseHandle();
    GpuHairBody body;
    body.friction = glm::vec4(mu, 0.0f, 0.0f, 0.0f);
    body.lo = glm::vec4(physics::Glm(proxy->m_aabbMin), 0.0f);
    body.hi = glm::vec4(physics::Glm(proxy->m_aabbMax), 0.0f);
    const size_t first = bodies_.size();
    const btCollisionShape& shape = *obj.getCollisionShape();
    const auto add = [&](const btCollisionShape& piece, const btTransform& place) {
        // Every piece starts from a copy of the object's shared friction and bounds.
        GpuHairBody b = body;
        const size_t geometry = geometry_.size();
        if (AddPiece(piece, place, lo, hi, b)) bodies_.push_back(b);
        else geometry_.resize(geometry);
    };
    if (shape.isCompound()) {
        const auto& compound = static_cast<const btCompoundShape&>(shape);
        for (int i = 0; i < compound.getNumChildShapes(); ++i) {
            const btTransform place = obj.getWorldTransform() * compound.getChildTransform(i);
            btVector3 child_lo, child_hi;
            compound.getChildShape(i)->getAabb(place, child_lo, child_hi);
            // Children are culled one by one, so a large compound contributes just the parts near
            // the hair.
            if (Overlap(child_lo, child_hi, lo, hi)) add(*compound.getChildShape(i), place);
        }
    } else {
        add(shape, obj.getWorldTransform());
    }
    // Without the size test, an object that added nothing would mark the previous object's last
    // piece, or read the back of an empty list.
    if (bodies_.size() > first) bodies_.back().info.w = 1u;
}

void HairWorldPieces::Gather(btDiscreteDynamicsWorld& world, std::uint16_t layer, const glm::vec3& centre, float reach,
                             float friction) {
    // Cleared together, since the records hold offsets into the geometry.
    bodies_.clear();
    geometry_.clear();
    const glm::vec3 lo = centre - glm::vec3(reach), hi = centre + glm::vec3(reach);
    SoftNearby(world, physics::Bt(lo), physics::Bt(hi), nearby_);
    for (const btCollisionObject* obj : nearby_)
        if (MeetsHair(obj, layer)) AddObject(*obj, lo, hi, FrictionWith(*obj, friction));
}

} // namespace kx
