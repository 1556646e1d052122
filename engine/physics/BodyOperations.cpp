// What scripts, pick-up, the network and destruction do to one entity's body.
//
// The state tests are built; the rest (velocities, impulses, mass, bounds, freezing, grabbing and
// the 2D lock at run time) is not yet and returns what it returns for an entity without a body.
#include "physics/PhysicsImpl.h"

namespace kx {

bool PhysicsWorld::HasBody(entt::entity e) const { return impl_->FindBody(e) != nullptr; }

bool PhysicsWorld::IsDynamic(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    return r && r->kind == 1;
}

bool PhysicsWorld::IsBodyEnabled(entt::entity e) const {
    const BodyRecord* r = impl_->FindBody(e);
    return r && r->in_simulation;
}

glm::vec3 PhysicsWorld::GetVelocity(entt::entity) const { return glm::vec3(0.0f); }
void PhysicsWorld::SetVelocity(entt::entity, const glm::vec3&) {}
glm::vec3 PhysicsWorld::GetAngularVelocity(entt::entity) const { return glm::vec3(0.0f); }
void PhysicsWorld::SetAngularVelocity(entt::entity, const glm::vec3&) {}
void PhysicsWorld::AddImpulse(entt::entity, const glm::vec3&) {}
float PhysicsWorld::GetMass(entt::entity) const { return 0.0f; }
bool PhysicsWorld::GetBodyBounds(entt::entity, glm::vec3&, glm::vec3&) const { return false; }
void PhysicsWorld::Freeze(entt::entity) {}
void PhysicsWorld::Unfreeze(entt::entity) {}
bool PhysicsWorld::Grab(entt::entity) { return false; }
void PhysicsWorld::Drop(const glm::vec3&) { held_entity = entt::null; }
void PhysicsWorld::SetLock2D(Scene&, entt::entity, std::uint8_t) {}

// ---- joints: forwarded to the joints owner

Joint* PhysicsWorld::ApplyJoint(Scene& scene, entt::entity joint) {
    return impl_->joints ? impl_->joints->Apply(scene, joint) : nullptr;
}

bool PhysicsWorld::BreakJoint(Scene& scene, entt::entity joint, bool quiet) {
    return impl_->joints && impl_->joints->Break(scene, joint, quiet);
}

void PhysicsWorld::RemoveJointsOf(entt::entity e) {
    if (impl_->joints) impl_->joints->RemoveFor(e);
}

} // namespace kx
