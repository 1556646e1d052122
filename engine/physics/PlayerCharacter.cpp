// The player's character: a capsule moved by the engine's own rules every substep, with an
// inner body other bodies meet.
//
// Not built yet: no character is ever made, so every operation answers as for "no player" and
// the step's part of it moves nothing.
#include "physics/PhysicsImpl.h"

namespace kx {

using namespace physics;

void PhysicsWorld::Impl::StepPlayer(Scene&, MoveIntent&, float) {}

void PhysicsWorld::CreatePlayer(const glm::vec3&, entt::entity) {}

void PhysicsWorld::RemovePlayer() {
    Impl& m = *impl_;
    m.player.entity = entt::null;
    m.player.inner_body = kNoBody;
    m.player.sensors.clear();
    m.listener.player_body = kNoBody;
}

glm::vec3 PhysicsWorld::PlayerPosition() const { return glm::vec3(0.0f); }
bool PhysicsWorld::IsPlayerOnGround() const { return false; }
glm::vec3 PhysicsWorld::GetPlayerVelocity() const { return glm::vec3(0.0f); }
void PhysicsWorld::SetPlayerVelocity(const glm::vec3&) {}
void PhysicsWorld::AddPlayerVelocity(const glm::vec3&) {}
void PhysicsWorld::TeleportPlayer(const glm::vec3&) {}
bool PhysicsWorld::SetPlayerCrouched(bool) { return impl_->player.crouched; }
void PhysicsWorld::SetPlayerMaxSlope(float degrees) { impl_->player.max_slope = degrees; }
void PhysicsWorld::SetPlayerCollisionOff(bool) {}
bool PhysicsWorld::IsPlayerCollisionOff() const { return false; }
void PhysicsWorld::AttachPlayerRope(const glm::vec3&, float, entt::entity) {}
void PhysicsWorld::DetachPlayerRope() {}
bool PhysicsWorld::IsPlayerRopeAttached() const { return false; }
void PhysicsWorld::SetPlayerRopeLength(float) {}
float PhysicsWorld::PlayerRopeLength() const { return 0.0f; }
void PhysicsWorld::SetPlayerRopeReel(float) {}
std::vector<glm::vec3> PhysicsWorld::PlayerRopeEnds() const { return {}; }

} // namespace kx
