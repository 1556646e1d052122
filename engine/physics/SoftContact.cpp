/*
 * Pushes single spheres out of rigid collision shapes and grades soft bodies by how large they
 * look on screen. SoftNearby gathers candidates by broad-phase box only, so a body it lists may
 * still not touch and needs SoftContact. That call runs one recursive test which branches on the
 * kind of shape: compounds recurse into their children, boxes are solved directly, other convex
 * shapes go to Bullet's GJK/EPA solver, and concave ones are visited triangle by triangle along
 * the sphere's path. Each branch answers with a world-space displacement, and no state is kept
 * between calls.
 */
#include "physics/SoftContact.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <glm/geometric.hpp>

namespace kx {

namespace {

// The closest point to p on the triangle (a, b, c).
btVector3 ClosestOnTriangle(const btVector3& p, const btVector3& a, const btVector3& b, const btVector3& c) {
    // The dot products rule out the corners and edges in turn, which leaves the interior for the
    // last line. va, vb and vc are the unscaled weights of a, b and c; a weight at or below zero
    // puts p beyond the opposite edge.
    const btVector3 ab = b - a, ac = c - a, ap = p - a;
    const btScalar d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const btVector3 bp = p - b;
    const btScalar d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const btScalar vc = d1 * d4 - d3 * d2;
    // With a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,-1,0): d1 = 4, d3 = -12 and vc = -64,
    // so the answer lies 4/16 of the way along ab, at (1,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const btVector3 cp = p - c;
    const btScalar d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const btScalar vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const btScalar va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const btScalar denom = 1 / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// The deepest contact of a sphere (local space) with the triangles near it.
// A particle that crossed a triangle during the substep (from `from`) is put back on the side it
// came from, so a fast particle can't pass through a surface that has no inside.
struct NearestTriangle : btTriangleCallback {
    btVector3 centre, from;
    btScalar radius;
    // Starts at the radius and shrinks to the nearest distance so far, so a triangle at or beyond
    // the radius never counts as a hit.
    btScalar best;
    btVector3 normal{0, 1, 0};
    bool hit = false, crossed = false;
    // The fraction of the path at which the earliest crossing lies. Real crossings fall within 0
    // to 1, so 2 loses to the first one found.
    btScalar crossing = 2;
    btVector3 crossed_at{0, 0, 0}, crossed_side{0, 0, 0};
    NearestTriangle(const btVector3& p, const btVector3& f, btScalar r) : centre(p), from(f), radius(r), best(r) {}
    void processTriangle(btVector3* t, int, int) override {
        btVector3 n = (t[1] - t[0]).cross(t[2] - t[0]);
        if (n.length2() > 1e-18f) {
            n.normalize();
            // Signed distances of the path's two ends from the triangle's plane. With a = 0.3 and
            // b = -0.1 the path meets the plane at s = 0.3 / 0.4 = 0.75.
            const btScalar a = (from - t[0]).dot(n), b = (centre - t[0]).dot(n);
            if ((a > 0) != (b > 0) && std::fabs(a - b) > 1e-9f) {
                const btScalar s = a / (a - b);
                const btVector3 q = from + (centre - from) * s;
                // Meeting the plane is not enough: q must lie on the triangle itself, to within
                // 1e-5. Triangles arrive in no useful order, so the smallest s is kept as the
                // surface struck first.
                if (s < crossing && (ClosestOnTriangle(q, t[0], t[1], t[2]) - q).length2() < 1e-10f) {
                    crossing = s;
                    crossed = true;
                    crossed_side = a > 0 ? n : -n;
                    crossed_at = q + crossed_side * radius;
                }
            }
        }
        const btVector3 q = ClosestOnTriangle(centre, t[0], t[1], t[2]);
        const btVector3 d = centre - q;
        const btScalar l = d.length();
        if (l >= best) return;
        btVector3 out;
        if (l > 1e-7f) {
            out = d / l;
        } else {
            // On the triangle: out to the side it came from.
            out = (t[1] - t[0]).cross(t[2] - t[0]);
            if (out.length2() < 1e-12f) return;
            out.normalize();
            if ((from - t[0]).dot(out) < 0) out = -out;
        }
        best = l;
        normal = out;
        hit = true;
    }
};

// How far to move a sphere at p (world) out of the shape, as a correction, or false for no contact.
bool Contact(const btCollisionShape* shape, const btTransform& tr, const btVector3& p, const btVector3& from, float r,
             btVector3& correction, btVector3* side) {
    if (shape->isCompound()) {
        const auto* compound = static_cast<const btCompoundShape*>(shape);
        bool any = false;
        btVector3 at = p;
        // Each child is tested from where the earlier ones pushed the sphere, so overlapping
        // children don't add the same push twice. When several children report a crossing, `side`
        // holds the last one's.
        for (int i = 0; i < compound->getNumChildShapes(); ++i) {
            btVector3 push;
            if (Contact(compound->getChildShape(i), tr * compound->getChildTransform(i), at, from, r, push, side)) {
                at += push;
                any = true;
            }
        }
        correction = at - p;
        return any;
    }
    if (shape->getShapeType() == BOX_SHAPE_PROXYTYPE) {
        // A box, as the convex case finds it (its core grown by its margin), without the search.
        const auto* box = static_cast<const btBoxShape*>(shape);
        const btVector3 core = box->getHalfExtentsWithoutMargin();
        // With a core half extent of 0.45, a margin of 0.05 and r = 0.1, reach is 0.15. A centre
        // at 0.55 is 0.10 from the core, so it moves 0.05 to 0.60, one radius off the real face at
        // 0.5.
        const btScalar reach = box->getMarginNonVirtual() + r;
        const btVector3 local = tr.invXform(p);
        btVector3 nearest = local;
        nearest.setMax(-core);
        nearest.setMin(core);
        const btVector3 out = local - nearest;
        const btScalar len = out.length();
        btVector3 normal;
        btScalar depth;
        if (len > 1e-7f) {
            if (len >= reach) return false;
            normal = out / len;
            depth = reach - len;
        } else {
            // The centre is inside the core, so there is no outward direction to measure. It
            // leaves through the face with the smallest gap, crossing that gap and then the full
            // reach.
            int axis = 0;
            btScalar least = core[0] - std::fabs(local[0]);
            for (int i = 1; i < 3; ++i)
                if (core[i] - std::fabs(local[i]) < least) least = core[i] - std::fabs(local[i]), axis = i;
            normal = btVector3(0, 0, 0);
            normal[axis] = local[axis] < 0 ? -1 : 1;
            depth = least + reach;
        }
        correction = tr.getBasis() * (normal * depth);
        return true;
    }
    if (shape->isConvex()) {
        btGjkEpaSolver2::sResults res;
        const btScalar d =
            btGjkEpaSolver2::SignedDistance(p, r, static_cast<const btConvexShape*>(shape), tr, res);
        if (d >= 0 || res.normal.length2() < 1e-18f) return false;
        correction = -d * res.normal.normalized();
        return true;
    }
    if (shape->isConcave()) {
        const btVector3 local = tr.invXform(p), start = tr.invXform(from);
        NearestTriangle nearest(local, start, r);
        const btVector3 grow(r, r, r);
        // The box spans both ends of the path, not just the end point; otherwise a surface jumped
        // over in one substep would not be visited at all.
        btVector3 lo = local, hi = local;
        lo.setMin(start);
        hi.setMax(start);
        static_cast<const btConcaveShape*>(shape)->processAllTriangles(&nearest, lo - grow, hi + grow);
        // A crossing outranks the nearest contact: once the centre is through the surface, the
        // nearest normal points to the far side and would push it farther through.
        if (nearest.crossed) {
            correction = tr.getBasis() * (nearest.crossed_at - local);
            if (side) *side = tr.getBasis() * nearest.crossed_side;
            return true;
        }
        if (!nearest.hit) return false;
        correction = tr.getBasis() * (nearest.normal * (r - nearest.best));
        return true;
    }
    return false;
}

} // namespace

void SoftNearby(btDiscreteDynamicsWorld& world, const btVector3& lo, const btVector3& hi,
                std::vector<const btCollisionObject*>& out) {
    struct Gather : btBroadphaseAabbCallback {
        std::vector<const btCollisionObject*>* out;
        bool process(const btBroadphaseProxy* proxy) override {
            out->push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
            return true;
        }
    } gather;
    gather.out = &out;
    out.clear();
    world.getBroadphase()->aabbTest(lo, hi, gather);
}

bool SoftContact(const btCollisionShape* shape, const btTransform& tr, const btVector3& p, const btVector3& from, float r,
                 btVector3& correction, btVector3* side) {
    return Contact(shape, tr, p, from, r, correction, side);
}


// The thresholds depend on the current level so that a size hovering near one doesn't flicker. At
// 0.13 a full cloth stays full, while a reduced one stays reduced until it reaches 0.15.
int ClothLod(float size, int current) {
    if (size >= (current > 0 ? 0.15f : 0.12f)) return 0;
    if (size >= (current == 2 ? 0.05f : 0.04f)) return 1;
    return 2;
}

float SoftScreenSize(float tan_half_fov, float ortho_half_height, const glm::vec3& eye, const glm::vec3& centre,
                     float radius) {
    // In perspective, the half height visible at the centre's distance: tan 0.7 at 10 m gives 7,
    // so a radius of 0.7 scores 0.1. The lower bounds keep the division finite when the eye sits
    // on the centre.
    const float h = ortho_half_height > 0.0f ? ortho_half_height
                                             : std::max(0.01f, glm::distance(eye, centre)) * tan_half_fov;
    return radius / std::max(1e-4f, h);
}

} // namespace kx
