// What scripts, pick-up, the network and destruction do to one entity's body.
//
// The player's entity has no body of its own: its velocity and impulses go to the character.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>

#include "scene/Scene.h"
#include "scene/components/Physics.h"

namespace kx {

using namespace physics;

bool PhysicsWorld::HasBody(entt::entity e) const { return impl_->FindBody(e) != nullptr; }

bool PhysicsWorld::IsDynamic(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    return r && r->kind == BodyMotion::Dynamic;
}

bool PhysicsWorld::IsFrozen(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    return r && r->frozen;
}

bool PhysicsWorld::IsBodyEnabled(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    return r && r->in_simulation;
}

namespace {

// Turns a script's impulse on the player into a change of velocity: an impulse of 240 adds 240 /
// 80 = 3 to the character's velocity.
constexpr float kPlayerMass = 80.0f;
constexpr float kMaxSpeed = 500.0f;
// SetLock2D's lowest mass. Bullet takes a mass of 0 to mean a body that can't move, so a component
// with no mass must not reach setMassProps as it is.
constexpr float kMinMass = 0.01f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The entity's body when it is dynamic and in the simulation.
btRigidBody* LiveDynamic(PhysicsWorld::Impl& m, entt::entity e) {
    BodyRecord* r = m.FindBody(e);
    // A frozen body's kind is Kinematic, so it fails this test too; setters that come through here
    // leave it alone.
    return r && r->in_simulation && r->kind == BodyMotion::Dynamic ? m.RigidBody(*r) : nullptr;
}

// The null test matters because the player's entity may itself be null, and then every null entity
// would pass for the player.
bool IsPlayer(const PhysicsWorld::Impl& m, entt::entity e) {
    return e != entt::null && e == m.player.entity && m.player.character;
}

// Moves a body in the simulation between dynamic and kinematic (Bullet wants it out meanwhile).
void SetMotion(PhysicsWorld::Impl& m, BodyRecord& record, btRigidBody& body, bool dynamic) {
    // The slot is looked up before anything changes because its layer is needed to put the body
    // back under the same collision group.
    const BodySlot* slot = m.Slot(record);
    if (record.in_simulation && m.world) m.world->removeRigidBody(&body);
    // The flags are read before setMassProps, which marks a body of mass 0 as static. Writing this
    // copy back below drops that mark, so a frozen body ends up kinematic and not static as well.
    int flags = body.getCollisionFlags();
    if (dynamic) {
        body.setMassProps(record.frozen_mass, Bt(record.frozen_inertia));
        flags &= ~btCollisionObject::CF_KINEMATIC_OBJECT;
    } else {
        // Bullet keeps only inverses, so the mass is turned back here: an inverse of 0.05 is kept
        // as 20. An inverse of 0 is kept as 0, for the inertia axis by axis, and setMassProps
        // turns a zero inertia into a zero inverse again.
        const float inverse = body.getInvMass();
        record.frozen_mass = inverse > 0.0f ? 1.0f / inverse : 0.0f;
        const btVector3 i = body.getInvInertiaDiagLocal();
        record.frozen_inertia = glm::vec3(i.x() > 0 ? 1 / i.x() : 0, i.y() > 0 ? 1 / i.y() : 0, i.z() > 0 ? 1 / i.z() : 0);
        body.setMassProps(0.0f, btVector3(0, 0, 0));
        body.setLinearVelocity(btVector3(0, 0, 0));
        body.setAngularVelocity(btVector3(0, 0, 0));
        flags |= btCollisionObject::CF_KINEMATIC_OBJECT;
    }
    body.setCollisionFlags(flags);
    // setMassProps changes only the local inertia; the world one that the solver uses has to be
    // worked out again from it and the body's rotation.
    body.updateInertiaTensor();
    if (record.in_simulation && m.world && slot) m.world->addRigidBody(&body, 1 << slot->layer, -1);
    // Forced, because activate without true does nothing to a kinematic body.
    body.activate(true);
}

} // namespace

// Unlike the setters, this reads a body of any motion kind, in the simulation or out of it.
// Breakables relies on it for the motion that pieces inherit, and gets zero where there is no
// body.
glm::vec3 PhysicsWorld::GetVelocity(entt::entity e) const {
    const Impl& m = *impl_;
    if (e != entt::null && e == m.player.entity) return GetPlayerVelocity();
    const BodyRecord* r = m.FindBody(e);
    const btRigidBody* body = r ? m.RigidBody(*r) : nullptr;
    return body ? Glm(body->getLinearVelocity()) : glm::vec3(0.0f);
}

void PhysicsWorld::SetVelocity(entt::entity e, const glm::vec3& velocity) {
    Impl& m = *impl_;
    // One NaN or infinity in a velocity would spread through the solver to the bodies it touches,
    // so such a call changes nothing.
    if (!Finite(velocity)) return;
    if (IsPlayer(m, e)) {
        SetPlayerVelocity(velocity);
        return;
    }
    btRigidBody* body = LiveDynamic(m, e);
    if (!body) return;
    // Locked axes keep no speed; no body goes faster than the world's limit.
    btVector3 v = Bt(velocity) * body->getLinearFactor();
    // The limit comes after the locked axes are cleared, so they don't use it up: (300, 0, 600)
    // with z locked stays at 300, while (600, 0, 0) is scaled by 500 / 600. The direction is kept.
    if (v.length2() > kMaxSpeed * kMaxSpeed) v *= kMaxSpeed / v.length();
    body->setLinearVelocity(v);
    // A sleeping body isn't moved by the step, so a new velocity would show nothing until
    // something else woke it.
    body->activate(true);
}

glm::vec3 PhysicsWorld::GetAngularVelocity(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    const btRigidBody* body = r ? impl_->RigidBody(*r) : nullptr;
    return body ? Glm(body->getAngularVelocity()) : glm::vec3(0.0f);
}

void PhysicsWorld::SetAngularVelocity(entt::entity e, const glm::vec3& velocity) {
    btRigidBody* body = Finite(velocity) ? LiveDynamic(*impl_, e) : nullptr;
    if (!body) return;
    body->setAngularVelocity(Bt(velocity) * body->getAngularFactor());
    body->activate(true);
}

void PhysicsWorld::AddImpulse(entt::entity e, const glm::vec3& impulse) {
    Impl& m = *impl_;
    if (!Finite(impulse)) return;
    if (IsPlayer(m, e)) {
        AddPlayerVelocity(impulse / kPlayerMass);
        return;
    }
    btRigidBody* body = LiveDynamic(m, e);
    if (!body) return;
    // Bullet divides by the mass and applies the linear factor itself, so the impulse goes in
    // unscaled.
    body->applyCentralImpulse(Bt(impulse));
    body->activate(true);
}

// 0 means no mass to speak of: no body, a static or kinematic one, a frozen one, or one out of the
// simulation.
float PhysicsWorld::GetMass(entt::entity e) const {
    const btRigidBody* body = LiveDynamic(*impl_, e);
    if (!body || body->isStaticOrKinematicObject()) return 0.0f;
    return body->getInvMass() > 0.0f ? 1.0f / body->getInvMass() : 0.0f;
}

// Works for any motion kind. On false, min and max are left as the caller had them.
bool PhysicsWorld::GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const {
    const BodyRecord* r = impl_->FindBody(e);
    const btRigidBody* body = r ? impl_->RigidBody(*r) : nullptr;
    if (!body) return false;
    btVector3 lo, hi;
    body->getCollisionShape()->getAabb(body->getWorldTransform(), lo, hi);
    min = Glm(lo);
    max = Glm(hi);
    return true;
}

void PhysicsWorld::Freeze(entt::entity e) {
    Impl& m = *impl_;
    BodyRecord* r = m.FindBody(e);
    btRigidBody* body = r && r->kind == BodyMotion::Dynamic ? m.RigidBody(*r) : nullptr;
    if (!body) return;
    SetMotion(m, *r, *body, false);
    r->kind = BodyMotion::Kinematic;
    r->frozen = true;
    m.SetVehiclesActive(e, false);
    // A held body that freezes is let go, since it no longer moves as a dynamic one.
    if (held_entity == e) held_entity = entt::null;
}

void PhysicsWorld::Unfreeze(entt::entity e) {
    Impl& m = *impl_;
    BodyRecord* r = m.FindBody(e);
    // A body that is kinematic by its own settings was never frozen and has no stored mass to
    // return to, so it is refused here.
    btRigidBody* body = r && r->kind == BodyMotion::Kinematic && r->frozen ? m.RigidBody(*r) : nullptr;
    if (!body) return;
    SetMotion(m, *r, *body, true);
    r->kind = BodyMotion::Dynamic;
    r->has_history = false;
    m.SetVehiclesActive(e, true);
}

bool PhysicsWorld::Grab(entt::entity e) {
    Impl& m = *impl_;
    btRigidBody* body = LiveDynamic(m, e);
    if (!body) return false;
    held_entity = e;
    const glm::quat rotation = m.PoseOf(*body, *m.Slot(*m.FindBody(e))->shape).rotation;
    // The body's rotation as seen from the holder, so holder_rotation * hold_offset gives it back.
    // With both turned about the same axis, a holder at 90 degrees and a body at 120 give an
    // offset of 30.
    hold_offset = glm::normalize(glm::inverse(holder_rotation) * rotation);
    body->activate(true);
    return true;
}

void PhysicsWorld::Drop(const glm::vec3& velocity) {
    Impl& m = *impl_;
    const BodyRecord* r = m.FindBody(held_entity);
    btRigidBody* body = r && r->in_simulation ? m.RigidBody(*r) : nullptr;
    // A velocity that isn't finite is ignored and the body keeps its own, but the hold ends either
    // way.
    if (body && Finite(velocity)) {
        body->setLinearVelocity(Bt(velocity));
        body->activate(true);
    }
    held_entity = entt::null;
}

void PhysicsWorld::SetLock2D(Scene& scene, entt::entity e, std::uint8_t mode) {
    Impl& m = *impl_;
    if (!scene.registry.valid(e)) return;
    PhysicsBody* component = scene.registry.try_get<PhysicsBody>(e);
    if (!component) return;
    const Lock2d lock = mode <= 4 ? static_cast<Lock2d>(mode) : Lock2d::None;
    // Stored before the body is looked for, so the choice is kept on the component even when there
    // is no dynamic body to apply it to. Modes above 4 count as None.
    component->lock_2d = lock;
    BodyRecord* r = m.FindBody(e);
    btRigidBody* body = r && r->kind == BodyMotion::Dynamic ? m.RigidBody(*r) : nullptr;
    BodySlot* slot = r ? m.bodies.Find(r->body) : nullptr;
    if (!body || !slot) return;
    // The shape's mass properties at the component's mass; the axes the lock leaves free.
    const float mass = std::max(kMinMass, component->mass);
    const ColliderShape& shape = *slot->shape;
    // The shape's inertia is for a density of 1, so it is scaled by mass / volume: mass 10 in a
    // volume of 2 multiplies it by 5. A shape without volume gets zero inertia, which Bullet
    // treats as not turning.
    const glm::vec3 inertia = shape.volume > 0.0f ? shape.principal_inertia * (mass / shape.volume) : glm::vec3(0.0f);
    body->setMassProps(mass, Bt(inertia));
    btVector3 linear, angular;
    LockFactors(lock, linear, angular);
    body->setLinearFactor(linear);
    body->setAngularFactor(angular);
    body->updateInertiaTensor();
    LockDampings(lock, slot->linear_damping, slot->angular_damping);
    // The factors hold back only later forces and impulses. Speed already present on an axis that
    // is now locked would carry on, so it is cleared here.
    body->setLinearVelocity(body->getLinearVelocity() * linear);
    body->setAngularVelocity(body->getAngularVelocity() * angular);
    body->activate(true);
}

// ---- joints: forwarded to the joints owner

Joint* PhysicsWorld::ApplyJoint(Scene& scene, entt::entity joint) {
    // Without a joints owner nothing is applied or broken, and the caller gets null or false.
    return impl_->joints ? impl_->joints->Apply(scene, joint) : nullptr;
}

bool PhysicsWorld::BreakJoint(Scene& scene, entt::entity joint, bool quiet) {
    return impl_->joints && impl_->joints->Break(scene, joint, quiet);
}

void PhysicsWorld::RemoveJointsOf(entt::entity e) {
    if (impl_->joints) impl_->joints->RemoveFor(e);
}

} // namespace kx
