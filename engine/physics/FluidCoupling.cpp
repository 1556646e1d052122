// What the physics world and the fluid simulation exchange once a frame after the step: the
// geometry the fluid flows around, and per floating body a fluid record and pushes.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "scene/components/Physics.h"

namespace kx {

using namespace physics;

namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The live dynamic body of an entity: its record is dynamic and in the simulation.
btRigidBody* LiveDynamic(const PhysicsWorld::Impl& m, entt::entity e, const BodySlot** slot_out = nullptr) {
    const BodyRecord* r = m.FindBody(e);
    if (!r || r->kind != BodyMotion::Dynamic || !r->in_simulation) return nullptr;
    const BodySlot* slot = m.Slot(*r);
    if (slot_out) *slot_out = slot;
    return slot ? slot->body.get() : nullptr;
}

bool FreshRecord(const PhysicsWorld::Impl& m, const FloatingRecord& c) {
    return m.fixed_steps - c.stamp <= kFreshFluidSteps;
}

bool BoxesTouch(const btVector3& a0, const btVector3& a1, const glm::vec3& b0, const glm::vec3& b1) {
    return a0.x() <= b1.x && a1.x() >= b0.x && a0.y() <= b1.y && a1.y() >= b0.y && a0.z() <= b1.z && a1.z() >= b0.z;
}

// Every body whose bounds touch the box, in the order the broad phase gives them.
std::vector<const btCollisionObject*> BodiesInBox(const PhysicsWorld::Impl& m, const glm::vec3& min,
                                                  const glm::vec3& max) {
    struct Collector final : btBroadphaseAabbCallback {
        bool process(const btBroadphaseProxy* proxy) override {
            found.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
            return true;
        }
        std::vector<const btCollisionObject*> found;
    } collector;
    if (m.world) m.world->getBroadphase()->aabbTest(Bt(min), Bt(max), collector);
    return std::move(collector.found);
}

// A leaf of a body's shape (the shape, or one child of a compound) with its world transform.
template <class F> void ForEachLeaf(const btCollisionObject& o, F&& f) {
    const btCollisionShape* shape = o.getCollisionShape();
    if (shape->isCompound()) {
        const auto* compound = static_cast<const btCompoundShape*>(shape);
        for (int i = 0; i < compound->getNumChildShapes(); ++i)
            f(*compound->getChildShape(i), o.getWorldTransform() * compound->getChildTransform(i));
    } else {
        f(*shape, o.getWorldTransform());
    }
}

std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}


} // namespace

void PhysicsWorld::SubmitFluidSample(entt::entity e, float surface_height, const glm::vec3& flow, float fluid_density,
                                     glm::vec3& normal) {
    static const bool tilt = [] {
        const auto value = platform::GetEnv("KX_FLUID_TILT");
        return !value || std::atoi(value->c_str()) != 0;
    }();
    if (!tilt) normal = glm::vec3(0.0f, 1.0f, 0.0f);
    if (!std::isfinite(surface_height) || !Finite(flow) || !std::isfinite(fluid_density) || !Finite(normal)) return;
    Impl& m = *impl_;
    const BodySlot* slot = nullptr;
    btRigidBody* body = LiveDynamic(m, e, &slot);
    if (!body) return;
    const float volume = slot->shape->volume;
    if (volume <= 0.000001f || !(body->getInvMass() > 0.0f)) return;
    const float body_density = (1.0f / body->getInvMass()) / volume;
    const float factor = fluid_density / body_density;

    const auto it = m.fluid_contacts.find(e);
    if (it != m.fluid_contacts.end() && FreshRecord(m, it->second)) {
        FloatingRecord& c = it->second;
        c.surface_height = 0.7f * c.surface_height + 0.3f * surface_height;
        c.flow = 0.7f * c.flow + 0.3f * flow;
        const glm::vec3 blended = 0.7f * c.normal + 0.3f * normal;
        const float length = glm::length(blended);
        c.normal = length > 0.0f ? blended / length : glm::vec3(0.0f, 1.0f, 0.0f);
        c.buoyancy = factor;
        c.stamp = m.fixed_steps;
        return;
    }
    m.fluid_contacts[e] = FloatingRecord{surface_height, flow, factor, m.fixed_steps, normal};
}

void PhysicsWorld::ApplyFluidForce(entt::entity e, const glm::vec3& impulse, const glm::vec3& angular_impulse,
                                   const glm::vec3& flow) {
    Impl& m = *impl_;
    if (!Finite(impulse) || !Finite(angular_impulse) || !Finite(flow)) return;
    if (e == m.player.entity && e != entt::null) return;
    btRigidBody* body = LiveDynamic(m, e);
    if (!body) return;
    glm::vec3 j = impulse;
    const auto it = m.fluid_contacts.find(e);
    const bool floating = it != m.fluid_contacts.end() && FreshRecord(m, it->second);
    if (floating) j.y = std::min(j.y, 0.0f);   // the lift comes from buoyancy

    // No push speeds a body past the flow: the change of speed stays within how much slower
    // than the flow the body moves along the push (plus 1 m/s).
    const float inverse_mass = body->getInvMass();
    const float h = glm::length(j);
    if (h > 0.0f) {
        const glm::vec3 v = Glm(body->getLinearVelocity());
        const float w = -glm::dot(v - flow, j / h);
        const float limit = std::min(std::max(w, 0.0f), glm::length(v)) + 1.0f;
        if (h * inverse_mass > limit) j *= limit / (h * inverse_mass);
    }
    body->applyCentralImpulse(Bt(j));
    if (!floating) body->applyTorqueImpulse(Bt(angular_impulse));
    body->activate(true);
}

void PhysicsWorld::FluidCollidersInBox(const glm::vec3& min, const glm::vec3& max,
                                       std::vector<FluidCollider>& out) const {
    const Impl& m = *impl_;
    for (const btCollisionObject* o : BodiesInBox(m, min, max)) {
        if (o->isStaticObject() || !o->hasContactResponse()) continue;
        const entt::entity e = m.EntityOfBody(m.BodyIdOf(*o));
        if (e == entt::null) continue;
        ForEachLeaf(*o, [&](const btCollisionShape& leaf, const btTransform& at) {
            btVector3 lo, hi;
            leaf.getAabb(at, lo, hi);
            if (!BoxesTouch(lo, hi, min, max)) return;
            FluidCollider c;
            c.entity = e;
            c.centre = Glm(at.getOrigin());
            c.rotation = Glm(at.getRotation());
            switch (leaf.getShapeType()) {
            case SPHERE_SHAPE_PROXYTYPE: {
                const float r = static_cast<const btSphereShape&>(leaf).getRadius();
                c.shape = FluidColliderShape::Sphere;
                c.extents = glm::vec3(r);
                break;
            }
            case BOX_SHAPE_PROXYTYPE:
                c.shape = FluidColliderShape::Box;
                c.extents = Glm(static_cast<const btBoxShape&>(leaf).getHalfExtentsWithMargin());
                break;
            case CAPSULE_SHAPE_PROXYTYPE: {
                const auto& capsule = static_cast<const btCapsuleShape&>(leaf);
                c.shape = FluidColliderShape::Capsule;
                c.extents = glm::vec3(capsule.getRadius(), capsule.getHalfHeight(), 0.0f);
                break;
            }
            default: {
                btVector3 local_min, local_max;
                leaf.getAabb(btTransform::getIdentity(), local_min, local_max);
                c.shape = FluidColliderShape::Box;
                c.extents = glm::abs(Glm(local_max - local_min) * 0.5f);
                c.centre = Glm(at * ((local_max + local_min) * 0.5f));
                break;
            }
            }
            out.push_back(c);
        });
    }
    // The player's character as an upright capsule of its shape's bounds.
    if (const Character* c = m.player.character.get()) {
        const glm::vec3 lo = c->position + c->Shape()->bounds_min, hi = c->position + c->Shape()->bounds_max;
        if (lo.x <= max.x && hi.x >= min.x && lo.y <= max.y && hi.y >= min.y && lo.z <= max.z && hi.z >= min.z) {
            const glm::vec3 half = (hi - lo) * 0.5f;
            const float r = std::max(half.z, half.x);
            out.push_back({m.player.entity, FluidColliderShape::Capsule, (lo + hi) * 0.5f, glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                           glm::vec3(r, std::max(0.0f, half.y - r), 0.0f)});
        }
    }
    const glm::vec3 middle = (min + max) * 0.5f;
    std::stable_sort(out.begin(), out.end(), [&](const FluidCollider& a, const FluidCollider& b) {
        return glm::length(a.centre - middle) < glm::length(b.centre - middle);
    });
}

namespace {

// Two words folded into one through their 128-bit product, each first xored with a constant of
// its own (so a zero word doesn't wipe out the other).
std::uint64_t Fold(std::uint64_t a, std::uint64_t b, std::uint64_t ka, std::uint64_t kb) {
    using Wide = unsigned __int128;
    const Wide p = static_cast<Wide>(a ^ ka) * static_cast<Wide>(b ^ kb);
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// One body's share of the signature: its id, its shape and its pose (the origin and the basis as
// they are, so no rotation is derived from it), folded in pairs side by side and mixed together.
std::uint64_t BodyHash(const btCollisionObject& o) {
    const btTransform& t = o.getWorldTransform();
    const btVector3& p = t.getOrigin();
    const btMatrix3x3& r = t.getBasis();
    const auto pair = [](float a, float b) {
        std::uint32_t x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return (std::uint64_t{x} << 32) | y;
    };
    const std::uint64_t id = static_cast<std::uint32_t>(o.getUserIndex());
    const auto shape = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o.getCollisionShape()));
    const std::uint64_t h = Fold(id, shape, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull) +
                            Fold(pair(p.x(), p.y()), pair(p.z(), r[0][0]), 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull) +
                            Fold(pair(r[0][1], r[0][2]), pair(r[1][0], r[1][1]), 0x1d8e4e27c47d124full, 0x9e3779b97f4a7c15ull) +
                            Fold(pair(r[1][2], r[2][0]), pair(r[2][1], r[2][2]), 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull);
    return Mix(h);
}

} // namespace

// An order-independent sum over the static, solid bodies whose broad-phase bounds touch the box,
// with their number mixed in. The broad phase's objects are gathered first and hashed after,
// each fetched a few ahead: the bodies lie all over memory, and one at a time the walk waits on
// every one of them.
std::uint64_t PhysicsWorld::StaticBodiesSignature(const glm::vec3& min, const glm::vec3& max) const {
    struct Gatherer final : btBroadphaseAabbCallback {
        explicit Gatherer(std::vector<const btCollisionObject*>& out) : found(out) { found.clear(); }
        bool process(const btBroadphaseProxy* proxy) override {
            found.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
            return true;
        }
        std::vector<const btCollisionObject*>& found;
    };
    thread_local std::vector<const btCollisionObject*> objects;   // kept between calls: no allocation
    const Impl& m = *impl_;
    Gatherer gatherer(objects);
    if (m.world) m.world->getBroadphase()->aabbTest(Bt(min), Bt(max), gatherer);
    constexpr size_t kAhead = 8;
    std::uint64_t sum = 0, count = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i + kAhead < objects.size()) {
            const char* next = reinterpret_cast<const char*>(objects[i + kAhead]);
            for (size_t line = 0; line < 256; line += 64) __builtin_prefetch(next + line);
        }
        const btCollisionObject& o = *objects[i];
        if (!o.isStaticObject() || !o.hasContactResponse()) continue;
        sum += BodyHash(o);
        ++count;
    }
    return Mix(sum ^ Mix(count + 0x9e3779b97f4a7c15ull));
}

void PhysicsWorld::ShapesInBox(const glm::vec3& min, const glm::vec3& max, std::vector<glm::vec3>& out) const {
    const Impl& m = *impl_;
    std::vector<glm::vec3> triangles;
    for (const btCollisionObject* o : BodiesInBox(m, min, max)) {
        if (!o->isStaticObject() || !o->hasContactResponse()) continue;
        const BodySlot* slot = m.bodies.Find(m.BodyIdOf(*o));
        if (!slot) continue;
        // The shape's triangles in its own frame, placed where the body is.
        const Frame pose = m.PoseOf(*slot->body, *slot->shape);
        triangles.clear();
        SurfaceTriangles(*slot->shape, triangles);
        for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
            const glm::vec3 a = pose * triangles[i], b = pose * triangles[i + 1], c = pose * triangles[i + 2];
            const glm::vec3 lo = glm::min(a, glm::min(b, c)), hi = glm::max(a, glm::max(b, c));
            if (lo.x > max.x || hi.x < min.x || lo.y > max.y || hi.y < min.y || lo.z > max.z || hi.z < min.z) continue;
            out.insert(out.end(), {a, b, c});
        }
    }
}

} // namespace kx
