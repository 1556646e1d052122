#include "physics/Character.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>

#include "physics/ColliderShape.h"
#include "physics/PhysicsImpl.h"

namespace kx::physics {

namespace {

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kMaxGroundSpeedForStick = 0.1f;   // m/s away from the ground that still sticks
constexpr float kFloatAbovePadding = 0.002f;      // m above the padding that a supported walk settles
// A contact this many paddings away counts as touched: the sweeps stop a little short.
constexpr float kTouching = 2.5f;

bool IsSensor(const btCollisionObject& o) { return !o.hasContactResponse(); }

glm::vec3 Horizontal(const glm::vec3& v) { return v - kUp * glm::dot(v, kUp); }

glm::vec3 PointVelocity(const btCollisionObject& o, const glm::vec3& point) {
    const btRigidBody* body = btRigidBody::upcast(&o);
    if (!body || o.isStaticObject()) return glm::vec3(0.0f);
    return Glm(body->getVelocityInLocalPoint(Bt(point) - body->getCenterOfMassPosition()));
}

// Which bodies the character meets: what the moving layer collides with, never a sensor (only
// sensors for the overlap test), never an ignored body.
struct Filter {
    const void* mark;
    PhysicsBodyId ignore_a, ignore_b;
    bool sensors_only = false;

    bool Accepts(const btCollisionObject& o) const {
        if (sensors_only) return IsSensor(o);
        if (IsSensor(o)) return false;
        if (o.getBroadphaseHandle() && !LayersCollide(kMovingLayer, LayerOf(o.getBroadphaseHandle()))) return false;
        if (o.getUserPointer() != mark) return true;
        const PhysicsBodyId id = static_cast<PhysicsBodyId>(o.getUserIndex());
        return id != ignore_a && id != ignore_b;
    }
};

struct ContactGather final : btCollisionWorld::ContactResultCallback {
    ContactGather(const Filter& f, const btCollisionObject* self, std::size_t most)
        : filter(f), self_(self), most_(most) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        const auto* o = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        return o != self_ && filter.Accepts(*o);
    }
    btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                             const btCollisionObjectWrapper* b, int, int) override {
        if (contacts.size() >= most_) return 0.0f;
        const bool self_is_a = a->getCollisionObject() == self_;
        const btCollisionObject* other = self_is_a ? b->getCollisionObject() : a->getCollisionObject();
        CharacterContact c;
        c.object = other;
        // Bullet's normal points from B toward A.
        c.normal = glm::normalize(Glm(self_is_a ? cp.m_normalWorldOnB : -cp.m_normalWorldOnB));
        c.point = Glm(self_is_a ? cp.getPositionWorldOnB() : cp.getPositionWorldOnA());
        c.distance = cp.getDistance();
        if (!std::isfinite(c.normal.x) || !std::isfinite(c.distance)) return 0.0f;
        contacts.push_back(c);
        return 0.0f;
    }
    Filter filter;
    const btCollisionObject* self_;
    std::size_t most_;
    std::vector<CharacterContact> contacts;
};

struct SweepCallback final : btCollisionWorld::ClosestConvexResultCallback {
    SweepCallback(const Filter& f, const btVector3& from, const btVector3& to)
        : ClosestConvexResultCallback(from, to), filter(f), direction((to - from).normalized()) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return filter.Accepts(*static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool normal_in_world) override {
        const btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                            : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
        // What the motion leaves behind or runs along is no obstacle.
        if (n.dot(direction) > -1e-4f) return 1.0f;
        return ClosestConvexResultCallback::addSingleResult(r, true);
    }
    Filter filter;
    btVector3 direction;
};

struct RayCallback final : btCollisionWorld::ClosestRayResultCallback {
    RayCallback(const Filter& f, const btVector3& from, const btVector3& to)
        : ClosestRayResultCallback(from, to), filter(f) {}
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        return filter.Accepts(*static_cast<const btCollisionObject*>(proxy->m_clientObject));
    }
    Filter filter;
};

// Removes what of `v` runs into the plane beyond `target` (the speed allowed toward it, negative
// to approach). On a surface too steep to walk, a push that would lift the character is replaced
// by a horizontal wall: steep ground can be slid down, never walked up.
glm::vec3 ProjectOut(glm::vec3 v, const glm::vec3& n, float target, bool steep) {
    const float along = glm::dot(v, n);
    if (along >= target) return v;
    glm::vec3 out = v + n * (target - along);
    if (steep && n.y > 0.0f && out.y > std::max(v.y, 0.0f) + 1e-6f) {
        const glm::vec3 h = Horizontal(n);
        const float length = glm::length(h);
        if (length < 1e-6f) return out;
        const glm::vec3 wall = h / length;
        const float into = glm::dot(v, wall);
        out = into < target ? v + wall * (target - into) : v;
    }
    return out;
}

} // namespace

struct Character::Sweep {
    float fraction = 1.0f;
    glm::vec3 point{0.0f}, normal{0.0f};
    const btCollisionObject* object = nullptr;
};

Character::Character(btCollisionWorld& world, const void* mark, std::shared_ptr<ColliderShape> shape,
                     const glm::vec3& at, const CharacterSettings& s)
    : position(at), settings(s), world_(world), mark_(mark), shape_(std::move(shape)),
      probe_(std::make_unique<btCollisionObject>()) {
    probe_->setCollisionShape(shape_->bullet());
    MakeReach();
}

Character::~Character() = default;

void Character::MakeReach() {
    reach_.reset();
    reach_growth_ = 0.0f;
    const btCollisionShape* own = shape_->bullet();
    if (own->getShapeType() != CAPSULE_SHAPE_PROXYTYPE) return;
    const auto* capsule = static_cast<const btCapsuleShape*>(own);
    reach_growth_ = settings.predictive_distance;
    reach_ = std::make_unique<btCapsuleShape>(capsule->getRadius() + reach_growth_, 2.0f * capsule->getHalfHeight());
}

bool Character::IsSlopeTooSteep(const glm::vec3& normal) const {
    return glm::dot(normal, kUp) < settings.max_slope_cos;
}

glm::vec3 Character::ShapeCentre(const glm::vec3& at) const { return at + shape_->body_frame.position; }

std::vector<CharacterContact> Character::GatherContacts(const glm::vec3& at) const {
    probe_->setCollisionShape(reach_ ? reach_.get() : shape_->bullet());
    probe_->setWorldTransform(btTransform(btQuaternion::getIdentity(), Bt(ShapeCentre(at))));
    ContactGather gather(Filter{mark_, ignore_a_, ignore_b_}, probe_.get(), settings.max_hits);
    gather.m_closestDistanceThreshold = reach_ ? 0.0f : settings.predictive_distance;
    world_.contactTest(probe_.get(), gather);
    probe_->setCollisionShape(shape_->bullet());
    auto beyond = std::remove_if(gather.contacts.begin(), gather.contacts.end(), [&](CharacterContact& c) {
        c.distance += reach_growth_;
        return c.distance > settings.predictive_distance;
    });
    gather.contacts.erase(beyond, gather.contacts.end());
    for (CharacterContact& c : gather.contacts) {
        c.dynamic = !c.object->isStaticOrKinematicObject();
        c.is_static = c.object->isStaticObject();
        c.had_collision = c.distance < kTouching * settings.padding;
        c.velocity = PointVelocity(*c.object, c.point);
        c.body = c.object->getUserPointer() == mark_ ? static_cast<PhysicsBodyId>(c.object->getUserIndex()) : kNoBody;
    }
    return std::move(gather.contacts);
}

glm::vec3 Character::SolveVelocity(const glm::vec3& v_in, const std::vector<CharacterContact>& contacts, float dt,
                                   bool push_bodies, bool recover) const {
    glm::vec3 v = v_in;
    std::vector<char> steep(contacts.size());
    for (std::size_t i = 0; i < contacts.size(); ++i)
        steep[i] = SurfaceIsSteep(contacts[i].point, contacts[i].normal, -contacts[i].normal);
    for (int iteration = 0; iteration < settings.constraint_iterations; ++iteration) {
        bool changed = false;
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            const CharacterContact& c = contacts[i];
            // Toward the contact no faster than closes the gap down to the padding; out of what
            // the character sank into (not out of a dynamic body, which gets pushed instead).
            const float gap = c.distance - settings.padding;
            float target = -std::max(gap, 0.0f) / dt;
            if (gap < 0.0f && !c.dynamic) target = recover ? -gap * settings.penetration_recovery / dt : 0.0f;
            // A dynamic body coming at the character is held by its inner body, not dodged.
            glm::vec3 body_velocity = c.velocity;
            if (c.dynamic) body_velocity -= c.normal * std::max(0.0f, glm::dot(body_velocity, c.normal));
            const glm::vec3 relative = v - body_velocity;
            const glm::vec3 solved = ProjectOut(relative, c.normal, target, steep[i] != 0);
            if (solved != relative) {
                v = solved + body_velocity;
                changed = true;
            }
        }
        if (!changed) break;
    }
    if (!push_bodies) return v;
    // Dynamic bodies in the way take the push the character can give.
    for (const CharacterContact& c : contacts) {
        if (!c.dynamic) continue;
        btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(c.object));
        if (!body || !(body->getInvMass() > 0.0f)) continue;
        // Only the character's own move into the body pushes it (what falls on it, its inner
        // body holds), and no faster than the body already goes.
        const float gap = std::max(c.distance - settings.padding, 0.0f);
        const float into = -(glm::dot(v_in, c.normal) + gap / dt) + std::min(0.0f, glm::dot(c.velocity, c.normal));
        if (into <= 0.0f) continue;
        const float impulse = std::min(settings.mass * into, settings.max_strength * dt);
        body->activate(true);
        body->applyImpulse(Bt(-c.normal * impulse), Bt(c.point) - body->getCenterOfMassPosition());
    }
    return v;
}

bool Character::SweepFirst(const glm::vec3& from, const glm::vec3& displacement, Sweep& out) const {
    if (glm::dot(displacement, displacement) < 1e-12f) return false;
    const btConvexShape* convex = static_cast<const btConvexShape*>(shape_->bullet());
    const btVector3 a = Bt(ShapeCentre(from)), b = Bt(ShapeCentre(from + displacement));
    SweepCallback sweep(Filter{mark_, ignore_a_, ignore_b_}, a, b);
    world_.convexSweepTest(convex, btTransform(btQuaternion::getIdentity(), a),
                           btTransform(btQuaternion::getIdentity(), b), sweep, 0.0f);
    if (!sweep.hasHit()) return false;
    out.fraction = sweep.m_closestHitFraction;
    out.point = Glm(sweep.m_hitPointWorld);
    out.normal = glm::normalize(Glm(sweep.m_hitNormalWorld));
    out.object = sweep.m_hitCollisionObject;
    return std::isfinite(out.normal.x) && std::isfinite(out.fraction);
}

// A hit whose normal looks walkable may be the edge of a step: the face the motion runs into
// decides, found with a short level ray just below the hit point.
bool Character::SurfaceIsSteep(const glm::vec3& point, const glm::vec3& normal, const glm::vec3& motion) const {
    if (IsSlopeTooSteep(normal)) return true;
    if (point.y < position.y + settings.padding + 0.005f) return false;
    glm::vec3 toward = Horizontal(motion);
    if (glm::dot(toward, toward) < 1e-10f) toward = -Horizontal(normal);
    const float length = glm::length(toward);
    if (length < 1e-5f) return false;
    toward /= length;
    const glm::vec3 from = point - toward * 0.1f - kUp * 0.01f;
    RayCallback ray(Filter{mark_, ignore_a_, ignore_b_}, Bt(from), Bt(from + toward * 0.15f));
    world_.rayTest(Bt(from), Bt(from + toward * 0.15f), ray);
    return ray.hasHit() && IsSlopeTooSteep(glm::normalize(Glm(ray.m_hitNormalWorld)));
}

void Character::Slide(glm::vec3& at, glm::vec3 displacement, glm::vec3& v) const {
    glm::vec3 planes[8];
    int plane_count = 0;
    for (int i = 0; i < settings.collision_iterations; ++i) {
        const float travel = glm::length(displacement);
        if (travel < 1e-6f) break;
        Sweep hit;
        if (!SweepFirst(at, displacement, hit)) {
            at += displacement;
            break;
        }
        const glm::vec3 direction = displacement / travel;
        const float approach = std::max(-glm::dot(direction, hit.normal), 0.1f);
        const float advance = std::max(0.0f, hit.fraction * travel - settings.padding / approach);
        at += direction * advance;
        const bool steep = SurfaceIsSteep(hit.point, hit.normal, displacement);
        const glm::vec3 body_velocity = PointVelocity(*hit.object, hit.point);
        glm::vec3 rest = displacement * (1.0f - hit.fraction);
        rest = ProjectOut(rest, hit.normal, 0.0f, steep);
        v = ProjectOut(v - body_velocity, hit.normal, 0.0f, steep) + body_velocity;
        // Into a corner: along the crease of the planes met so far.
        for (int p = 0; p < plane_count; ++p) {
            if (glm::dot(rest, planes[p]) >= 0.0f) continue;
            const glm::vec3 crease = glm::cross(planes[p], hit.normal);
            const float length = glm::length(crease);
            rest = length > 1e-4f ? crease * (glm::dot(rest, crease) / (length * length)) : glm::vec3(0.0f);
        }
        if (plane_count < 8) planes[plane_count++] = hit.normal;
        displacement = rest;
    }
}

// The touching contact that carries the character best: walkable before steep, then the flattest.
const CharacterContact* Character::BestSupport(const std::vector<CharacterContact>& contacts) const {
    const CharacterContact* best = nullptr;
    float best_score = -2.0f;
    for (const CharacterContact& c : contacts) {
        if (!c.had_collision || c.point.y - position.y >= settings.support_height) continue;
        const float score = glm::dot(c.normal, kUp) + (IsSlopeTooSteep(c.normal) ? 0.0f : 2.0f);
        if (score <= best_score) continue;
        best_score = score;
        best = &c;
    }
    return best;
}

void Character::SetGround(const std::vector<CharacterContact>& contacts) {
    const CharacterContact* ground = BestSupport(contacts);
    ground_object_ = ground ? ground->object : nullptr;
    ground_normal_ = ground ? ground->normal : kUp;
    ground_distance_ = ground ? ground->distance : 0.0f;
    if (ground) {
        ground_point_ = ground->point;
        ground_state_ = IsSlopeTooSteep(ground->normal) ? GroundState::OnSteepGround : GroundState::OnGround;
        return;
    }
    const bool touching =
        std::any_of(contacts.begin(), contacts.end(), [](const CharacterContact& c) { return c.had_collision; });
    ground_state_ = touching ? GroundState::NotSupported : GroundState::InAir;
}

void Character::UpdateGroundVelocity() {
    // What it stood on may have moved or gone since the last substep: the contacts are found
    // again, and the ground is the supporting one that is still there.
    ground_velocity_ = glm::vec3(0.0f);
    if (!ground_object_) return;
    contacts_ = GatherContacts(position);
    const CharacterContact* ground = BestSupport(contacts_);
    ground_object_ = ground ? ground->object : nullptr;
    if (!ground) return;
    ground_point_ = ground->point;
    ground_velocity_ = PointVelocity(*ground->object, ground_point_);
}

void Character::Move(float dt, const glm::vec3& gravity) {
    contacts_ = GatherContacts(position);
    // Climbing out of what it sank into is this substep's move, never speed it keeps: kept, it
    // would throw the character up out of a floor it was set into.
    const glm::vec3 moving = SolveVelocity(velocity, contacts_, dt, true, true);
    velocity = SolveVelocity(velocity, contacts_, dt, false, false);
    Slide(position, moving * dt, velocity);
    contacts_ = GatherContacts(position);
    SetGround(contacts_);
    // The character's weight rests on a dynamic body below it.
    if (ground_object_ && !ground_object_->isStaticOrKinematicObject())
        if (btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(ground_object_));
            body && body->getInvMass() > 0.0f) {
            body->activate(true);
            body->applyImpulse(Bt(gravity * (settings.mass * dt)), Bt(ground_point_) - body->getCenterOfMassPosition());
        }
}

bool Character::CanWalkStairs(const glm::vec3& v) const {
    if (!IsSupported()) return false;
    for (const CharacterContact& c : contacts_)
        if (c.had_collision && glm::dot(c.normal, v - c.velocity) < 0.0f &&
            SurfaceIsSteep(c.point, c.normal, Horizontal(v)))
            return true;
    return false;
}

bool Character::WalkStairs(float dt, const glm::vec3& step_up, const glm::vec3& step_forward,
                           const glm::vec3& forward_test) {
    glm::vec3 up = step_up;
    Sweep hit;
    if (SweepFirst(position, up, hit)) {
        if (hit.fraction < 1e-6f) return false;
        up *= std::max(0.0f, hit.fraction - settings.padding / glm::length(up));
    }
    const glm::vec3 up_position = position + up;
    glm::vec3 ahead = up_position, ignored_velocity = step_forward / dt;
    Slide(ahead, step_forward, ignored_velocity);
    if (glm::dot(ahead - up_position, ahead - up_position) < 1e-6f) return false;

    // Down by what it went up and the padding the climb started above the ground with.
    const glm::vec3 down = -up - kUp * (2.0f * settings.padding);
    if (!SweepFirst(ahead, down, hit)) return false;   // nothing under it: not a stair
    // The top of the step must be walkable, here or a little further on, and no higher than a
    // step up (a sphere resting on an edge a little higher would otherwise creep up it).
    const float highest = position.y + glm::length(step_up);
    auto walkable_below = [&](const glm::vec3& from, Sweep& found) {
        if (!SweepFirst(from, down, found)) return false;
        glm::vec3 top_normal = found.normal;
        float top = found.point.y;
        RayCallback ray(Filter{mark_, ignore_a_, ignore_b_}, Bt(found.point + kUp * 0.05f),
                        Bt(found.point - kUp * 0.05f));
        world_.rayTest(Bt(found.point + kUp * 0.05f), Bt(found.point - kUp * 0.05f), ray);
        if (ray.hasHit()) {
            top_normal = glm::normalize(Glm(ray.m_hitNormalWorld));
            top = ray.m_hitPointWorld.y();
        }
        return top <= highest && !IsSlopeTooSteep(top_normal);
    };
    if (!walkable_below(ahead, hit)) {
        if (glm::dot(forward_test, forward_test) < 1e-10f) return false;
        glm::vec3 test = up_position, test_velocity = forward_test / dt;
        Slide(test, forward_test, test_velocity);
        if (glm::length(test - up_position) <= glm::length(step_forward)) return false;
        Sweep further;
        if (!walkable_below(test, further)) return false;
    }
    const float drop = std::max(0.0f, hit.fraction * glm::length(down) - settings.padding);
    position = ahead + glm::normalize(down) * drop;
    contacts_ = GatherContacts(position);
    SetGround(contacts_);
    ground_state_ = GroundState::OnGround;
    return true;
}

void Character::StickToFloor(const glm::vec3& step_down) {
    Sweep hit;
    if (!SweepFirst(position, step_down, hit) || IsSlopeTooSteep(hit.normal)) return;
    const float drop = std::max(0.0f, hit.fraction * glm::length(step_down) - settings.padding);
    position += glm::normalize(step_down) * drop;
    contacts_ = GatherContacts(position);
    SetGround(contacts_);
}

void Character::Update(float dt, const glm::vec3& gravity, const CharacterMoveSettings& move) {
    const bool was_supported = IsSupported();
    const bool was_on_ground = ground_state_ == GroundState::OnGround;
    const glm::vec3 start = position;
    const glm::vec3 desired = velocity;
    Move(dt, gravity);

    // Stairs: the walk was stopped by something too steep that a step up may clear.
    if (was_on_ground && glm::dot(move.step_up, move.step_up) > 0.0f) {
        const glm::vec3 wanted = Horizontal(desired) * dt;
        const float wanted_length = glm::length(wanted);
        if (wanted_length > 1e-6f && CanWalkStairs(desired)) {
            const glm::vec3 forward = wanted / wanted_length;
            const float achieved = std::max(0.0f, glm::dot(Horizontal(position - start), forward));
            if (achieved + 1e-4f < wanted_length) {
                const glm::vec3 step = forward * std::max(move.min_step_forward, wanted_length - achieved);
                WalkStairs(dt, move.step_up, step, forward * move.step_forward_test);
            }
        }
    }

    // Walking from the ground, the rise a step's edge or a slope turned the walk into was this
    // substep's move, not a launch: no more upward speed is kept than was asked for or the
    // ground carried it with, so the feet stay on what they climbed.
    if (was_on_ground) velocity.y = std::min(velocity.y, std::max(desired.y, ground_velocity_.y));

    // Walking off a slope or down a step keeps the feet on the ground, unless leaving it upward;
    // so does walking over a step's rounded-off edge, whose last slide leaves them above the
    // padding.
    const bool floats = IsSupported() && ground_distance_ > settings.padding + kFloatAbovePadding;
    if (was_supported && (!IsSupported() || floats) && glm::dot(move.stick_down, move.stick_down) > 0.0f &&
        glm::dot(velocity - ground_velocity_, kUp) <= kMaxGroundSpeedForStick)
        StickToFloor(move.stick_down);
}

void Character::MoveBy(const glm::vec3& displacement) {
    glm::vec3 kept = velocity;
    Slide(position, displacement, kept);
    contacts_ = GatherContacts(position);
    SetGround(contacts_);
}

bool Character::SetShape(std::shared_ptr<ColliderShape> shape, float max_penetration) {
    const std::shared_ptr<ColliderShape> old = shape_;
    shape_ = std::move(shape);
    MakeReach();
    for (const CharacterContact& c : GatherContacts(position))
        if (c.distance < -max_penetration) {
            shape_ = old;
            MakeReach();
            return false;
        }
    probe_->setCollisionShape(shape_->bullet());
    return true;
}

std::vector<PhysicsBodyId> Character::Overlaps(bool sensors_only) const {
    probe_->setCollisionShape(shape_->bullet());
    probe_->setWorldTransform(btTransform(btQuaternion::getIdentity(), Bt(ShapeCentre(position))));
    Filter filter{mark_, ignore_a_, ignore_b_, sensors_only};
    ContactGather gather(filter, probe_.get(), settings.max_hits);
    world_.contactTest(probe_.get(), gather);
    std::vector<PhysicsBodyId> out;
    for (const CharacterContact& c : gather.contacts) {
        if (c.distance > 0.0f || c.object->getUserPointer() != mark_) continue;
        const PhysicsBodyId id = static_cast<PhysicsBodyId>(c.object->getUserIndex());
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

} // namespace kx::physics
