// Ray and shape queries against the world's bodies in the simulation. Every layer can be hit
// (hitboxes too); a body filter of each query chooses.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>

namespace kx {

using namespace physics;

namespace {

constexpr float kLiftSlack = 0.003f;   // a body sunk in no deeper than this only touches
constexpr float kLiftClearance = 0.002f;

// A sensor reports overlaps but pushes nothing back, which Bullet marks by the missing contact
// response.
bool IsSensor(const btCollisionObject& o) { return !o.hasContactResponse(); }

// Which bodies a query sees.
struct BodyFilter {
    // The ignore ids count only in Solid mode and `include_sensors` only in Overlap mode; setting
    // them in another mode has no effect.
    enum Mode { Solid, StaticSolid, Overlap } mode = Solid;
    PhysicsBodyId ignore_a = kNoBody, ignore_b = kNoBody;
    // Not owned: the list has to outlive the filter and the copies the callbacks take of it.
    const std::vector<PhysicsBodyId>* ignore_more = nullptr;  // more bodies left out of Solid
    bool include_sensors = false;

    bool Ignores(PhysicsBodyId id) const {
        return id == ignore_a || id == ignore_b ||
               (ignore_more && std::find(ignore_more->begin(), ignore_more->end(), id) != ignore_more->end());
    }

    bool Accepts(const PhysicsWorld::Impl& m, const btCollisionObject& o) const {
        const PhysicsBodyId id = m.BodyIdOf(o);
        switch (mode) {
        // Unused ignore fields hold kNoBody, so without the check on `id` a body that has no id
        // would match them and vanish from the query.
        case Solid: return !IsSensor(o) && (id == kNoBody || !Ignores(id));
        // Kinematic bodies aren't static objects to Bullet, so this mode passes over them as well
        // as over dynamic ones.
        case StaticSolid: return o.isStaticObject() && !IsSensor(o);
        case Overlap: return include_sensors || !IsSensor(o);
        }
        return false;
    }
};

struct ClosestRay final : btCollisionWorld::ClosestRayResultCallback {
    ClosestRay(const PhysicsWorld::Impl& m, const BodyFilter& f, const btVector3& from, const btVector3& to)
        : ClosestRayResultCallback(from, to), world(m), filter(f) {
        m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    }
    // Takes the place of Bullet's own group and mask test, so the layers play no part and the
    // filter alone decides.
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return filter.Accepts(world, *static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }
    const PhysicsWorld::Impl& world;
    BodyFilter filter;
};

struct AllRays final : btCollisionWorld::AllHitsRayResultCallback {
    AllRays(const PhysicsWorld::Impl& m, const BodyFilter& f, const btVector3& from, const btVector3& to)
        : AllHitsRayResultCallback(from, to), world(m), filter(f) {
        // Back faces of meshes are not hit; convex shapes are.
        m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest | btTriangleRaycastCallback::kF_FilterBackfaces;
    }
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return filter.Accepts(world, *static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }
    const PhysicsWorld::Impl& world;
    BodyFilter filter;
};

// The contacts of a shape with the world, body by body in the order Bullet reports them.
struct Contacts final : btCollisionWorld::ContactResultCallback {
    Contacts(const PhysicsWorld::Impl& m, const BodyFilter& f, const btCollisionObject* self)
        : world(m), filter(f), self_(self) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        const auto* o = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        return o != self_ && filter.Accepts(world, *o);
    }
    btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper* b, int, int) override {
        // Bullet may report the pair either way round, so the other body is whichever of the two
        // isn't the probe.
        const btCollisionObject* other = a->getCollisionObject() == self_ ? b->getCollisionObject()
                                                                          : a->getCollisionObject();
        // Bullet gives a penetration as a negative distance: -0.004 is a depth of 0.004. Starting
        // from 0, the depth never becomes negative, even when the shapes only come near.
        deepest = std::max(deepest, -cp.getDistance());
        // Bullet can also report points that are close but apart; those don't count as an overlap.
        // A body with several points is listed once, at its first.
        if (cp.getDistance() <= 0.0f && seen.insert(other).second) bodies.push_back(other);
        return 0.0f;
    }
    const PhysicsWorld::Impl& world;
    BodyFilter filter;
    const btCollisionObject* self_;
    std::unordered_set<const btCollisionObject*> seen;
    std::vector<const btCollisionObject*> bodies;
    float deepest = 0.0f;
};

struct ClosestCast final : btCollisionWorld::ClosestConvexResultCallback {
    ClosestCast(const PhysicsWorld::Impl& m, const BodyFilter& f, const btVector3& from, const btVector3& to)
        : ClosestConvexResultCallback(from, to), world(m), filter(f) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return filter.Accepts(world, *static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }
    const PhysicsWorld::Impl& world;
    BodyFilter filter;
};

std::uint8_t KindCode(const PhysicsWorld::Impl& m, const btCollisionObject& o) {
    const PhysicsBodyId id = m.BodyIdOf(o);
    // The order of the tests matters. The inner body is kinematic, and on the hitbox layer while
    // the player's collision is off, so it is recognised first.
    if (id != kNoBody && id == m.player.inner_body) return kHitPlayer;
    // Comes before the tests for static and kinematic, since a trigger can be either of them too.
    if (IsSensor(o)) return kHitTrigger;
    // A body outside the world has no broadphase handle to read a layer from.
    if (o.getBroadphaseHandle() && LayerOf(o.getBroadphaseHandle()) == kHitboxLayer) return kHitHitbox;
    if (o.isStaticObject()) return kHitStatic;
    if (o.isKinematicObject()) return kHitKinematic;
    return kHitDynamic;
}

entt::entity EntityOf(const PhysicsWorld::Impl& m, const btCollisionObject& o) {
    const PhysicsBodyId id = m.BodyIdOf(o);
    // The inner body is added for the character itself, so its entity comes from the player's
    // state.
    if (id != kNoBody && id == m.player.inner_body) return m.player.entity;
    return m.EntityOfBody(id);
}

// The ray from the origin over the distance along the unit direction; false when it has no length.
bool RayOf(const glm::vec3& origin, const glm::vec3& direction, float max_distance, btVector3& from, btVector3& to) {
    const float length = glm::length(direction);
    // Written as negated comparisons so that NaN fails them too. The squared length rules out
    // directions shorter than 0.000001, which couldn't be normalised reliably.
    if (!(max_distance > 0.0f) || !(length * length >= 1e-12f) || !std::isfinite(length) ||
        !std::isfinite(max_distance))
        return false;
    from = Bt(origin);
    // The direction's own length doesn't matter: from the origin along (0, 0, 2) over 10, the ray
    // ends at (0, 0, 10).
    to = Bt(origin + direction / length * max_distance);
    return true;
}

std::optional<RayHit> Closest(const PhysicsWorld::Impl& m, const BodyFilter& filter, const glm::vec3& origin,
                              const glm::vec3& direction, float max_distance, bool with_normal) {
    btVector3 from, to;
    if (!m.world || !RayOf(origin, direction, max_distance, from, to)) return std::nullopt;
    ClosestRay ray(m, filter, from, to);
    m.world->rayTest(from, to, ray);
    if (!ray.hasHit()) return std::nullopt;
    RayHit hit;
    hit.entity = m.EntityOfBody(m.BodyIdOf(*ray.m_collisionObject));
    hit.point = Glm(from.lerp(to, ray.m_closestHitFraction));
    // The ray is exactly `max_distance` long, so the fraction scales straight to a distance: 0.25
    // of 40 is 10.
    hit.distance = max_distance * ray.m_closestHitFraction;
    // Without `with_normal` the hit keeps the normal it was constructed with.
    if (with_normal) hit.normal = glm::normalize(Glm(ray.m_hitNormalWorld));
    return hit;
}

} // namespace

std::optional<RayHit> PhysicsWorld::RayCast(const glm::vec3& origin, const glm::vec3& direction, float max_distance,
                                            entt::entity ignore) const {
    const Impl& m = *impl_;
    BodyFilter filter;
    // The player's own body never blocks this ray; StepRope depends on that when it casts towards
    // the player.
    filter.ignore_a = m.player.inner_body;
    if (const BodyRecord* r = m.FindBody(ignore)) filter.ignore_b = r->body;
    return Closest(m, filter, origin, direction, max_distance, true);
}

std::optional<RayHit> PhysicsWorld::RayCastAny(const glm::vec3& origin, const glm::vec3& direction,
                                               float max_distance) const {
    // The default filter ignores no body, so unlike RayCast this one can hit the player. Sensors
    // are still passed through.
    return Closest(*impl_, BodyFilter{}, origin, direction, max_distance, true);
}

std::vector<RayHit> PhysicsWorld::RayCastAll(const glm::vec3& origin, const glm::vec3& direction, float max_distance,
                                             bool include_player) const {
    const Impl& m = *impl_;
    btVector3 from, to;
    if (!m.world || !RayOf(origin, direction, max_distance, from, to)) return {};
    BodyFilter filter;
    if (!include_player) filter.ignore_a = m.player.inner_body;
    AllRays ray(m, filter, from, to);
    m.world->rayTest(from, to, ray);
    // Bullet keeps fractions, normals and objects in parallel arrays, in no order of distance.
    // Sorting indices leaves the arrays matched, and the stable sort keeps Bullet's order for
    // equal fractions.
    std::vector<int> order(static_cast<size_t>(ray.m_hitFractions.size()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return ray.m_hitFractions[a] < ray.m_hitFractions[b]; });
    std::vector<RayHit> hits;
    std::unordered_set<const btCollisionObject*> seen;
    for (int i : order) {
        const btCollisionObject* o = ray.m_collisionObjects[i];
        // Going from near to far, the first hit of a body is its nearest and later ones are
        // dropped. Hits A 0.6, B 0.2 and A 0.3 give B at 0.2, then A at 0.3.
        if (!seen.insert(o).second) continue;
        const float f = ray.m_hitFractions[i];
        hits.push_back({EntityOf(m, *o), Glm(from.lerp(to, f)), glm::normalize(Glm(ray.m_hitNormalWorld[i])),
                        max_distance * f, KindCode(m, *o)});
    }
    return hits;
}

std::optional<RayHit> PhysicsWorld::RaycastStatic(const glm::vec3& origin, const glm::vec3& direction,
                                                  float max_distance) const {
    BodyFilter filter;
    filter.mode = BodyFilter::StaticSolid;
    return Closest(*impl_, filter, origin, direction, max_distance, false);
}

std::vector<OverlapHit> PhysicsWorld::OverlapSphere(const glm::vec3& centre, float radius, bool include_triggers) const {
    const Impl& m = *impl_;
    if (!m.world || !(radius > 0.0f) || !std::isfinite(radius)) return {};
    btSphereShape sphere(radius);
    // A local object that is never added to the world: contactTest only needs its shape and place,
    // and nothing has to be removed afterwards.
    btCollisionObject probe;
    probe.setCollisionShape(&sphere);
    probe.setWorldTransform(btTransform(btQuaternion::getIdentity(), Bt(centre)));
    BodyFilter filter;
    filter.mode = BodyFilter::Overlap;
    filter.include_sensors = include_triggers;
    Contacts contacts(m, filter, &probe);
    m.world->contactTest(&probe, contacts);
    std::vector<OverlapHit> out;
    for (const btCollisionObject* o : contacts.bodies) out.push_back({EntityOf(m, *o), KindCode(m, *o)});
    return out;
}

namespace {

// The earliest fraction at which the body's convex pieces, cast straight down from `height`
// above its pose to its pose, hit what the filter accepts; 1 for no hit, -1 when the body has
// no convex piece to cast.
float CastDown(const PhysicsWorld::Impl& m, const BodyFilter& filter, const btRigidBody& body, float height) {
    const btTransform at = body.getWorldTransform();
    // Differs from the body's pose in height alone, so the sweep is a pure translation and each
    // piece keeps its rotation.
    btTransform raised = at;
    raised.setOrigin(at.getOrigin() + btVector3(0, height, 0));
    float earliest = 1.0f;
    bool cast_any = false;
    auto cast = [&](const btConvexShape& shape, const btTransform& child) {
        // Set even when the sweep hits nothing, which is how 1 (clear all the way) stays apart
        // from -1 (nothing could be cast).
        cast_any = true;
        // A piece of a compound has its own transform inside the body, so both ends of its sweep
        // include it.
        const btTransform from = raised * child, to = at * child;
        ClosestCast sweep(m, filter, from.getOrigin(), to.getOrigin());
        m.world->convexSweepTest(&shape, from, to, sweep);
        if (sweep.hasHit() && sweep.m_closestHitFraction < earliest) earliest = sweep.m_closestHitFraction;
    };
    const btCollisionShape* shape = body.getCollisionShape();
    // Bullet sweeps convex shapes only, so a compound is cast child by child and children that
    // aren't convex are left out.
    if (shape->isCompound()) {
        const auto* compound = static_cast<const btCompoundShape*>(shape);
        for (int i = 0; i < compound->getNumChildShapes(); ++i)
            if (compound->getChildShape(i)->isConvex())
                cast(*static_cast<const btConvexShape*>(compound->getChildShape(i)), compound->getChildTransform(i));
    } else if (shape->isConvex()) {
        cast(*static_cast<const btConvexShape*>(shape), btTransform::getIdentity());
    }
    return cast_any ? earliest : -1.0f;
}

// How deep the body sinks into what the filter accepts, at its pose.
float Sinking(const PhysicsWorld::Impl& m, const BodyFilter& filter, const btRigidBody& body) {
    btCollisionObject probe;
    // Bullet's setter takes a pointer that isn't const; the probe only borrows the shape for this
    // test.
    probe.setCollisionShape(const_cast<btCollisionShape*>(body.getCollisionShape()));
    probe.setWorldTransform(body.getWorldTransform());
    Contacts contacts(m, filter, &probe);
    m.world->contactTest(&probe, contacts);
    return contacts.deepest;
}

} // namespace

float PhysicsWorld::StaticLift(entt::entity e, float height) const {
    const Impl& m = *impl_;
    const BodyRecord* record = m.FindBody(e);
    if (!record || !(height > 0.0f) || !m.world) return 0.0f;
    const BodySlot* slot = m.Slot(*record);
    if (!slot || !slot->body->getCollisionShape()) return 0.0f;
    BodyFilter filter;
    filter.mode = BodyFilter::StaticSolid;
    // A body that merely rests on the ground is at most 3 mm deep and gets no lift. Without this
    // test the cast below would raise it by the clearance each time.
    if (!(Sinking(m, filter, *slot->body) > kLiftSlack)) return 0.0f;
    // Cast the body down from `height` above onto what it sank into: the earliest hit counts.
    const float earliest = CastDown(m, filter, *slot->body, height);
    // Leaves out three results: 1 when nothing was hit, 0 when the raised body already overlaps,
    // and -1 when no piece could be cast.
    if (!(earliest < 1.0f) || !(earliest > 0.0f)) return 0.0f;
    // The fraction tells how far down the body came before it stopped. With a height of 0.5 and an
    // earliest hit at 0.9 it stopped 0.05 above its pose, so the lift is 0.052.
    return (1.0f - earliest) * height + kLiftClearance;
}

float PhysicsWorld::SweepBody(entt::entity e, float height, const std::vector<entt::entity>& ignore) const {
    const Impl& m = *impl_;
    const BodyRecord* record = m.FindBody(e);
    if (!record || !(height > 0.0f) || !std::isfinite(height) || !m.world) return 0.0f;
    const BodySlot* slot = m.Slot(*record);
    if (!slot || !slot->body->getCollisionShape()) return 0.0f;
    std::vector<PhysicsBodyId> left_out;
    // Entities without a body have nothing to leave out and are skipped.
    for (const entt::entity other : ignore)
        if (const BodyRecord* r = m.FindBody(other)) left_out.push_back(r->body);
    BodyFilter filter;
    // The body itself stays in the world at the very pose the probe takes; without this it would
    // be found sunk into itself.
    filter.ignore_a = record->body;
    filter.ignore_more = &left_out;
    const float deepest = Sinking(m, filter, *slot->body);
    if (!(deepest > kLiftSlack)) return 0.0f;
    const float earliest = CastDown(m, filter, *slot->body, height);
    // Only the lack of a convex piece ends here; a hit at 0 or no hit goes on to the limit by
    // depth.
    if (earliest < 0.0f) return 0.0f;
    // A cast that starts overlapping as well never hits: the body is deeper in than the cast
    // reaches. Either way it rises no further than it was in.
    const float cast_rise = earliest < 1.0f ? (1.0f - earliest) * height : height;
    // The smaller of the two wins. With a height of 1, a hit at 0.95 and a depth of 0.03, the cast
    // allows 0.05 but the depth limits the rise to 0.032.
    return std::min(cast_rise, deepest + kLiftClearance);
}

} // namespace kx
