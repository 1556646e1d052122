#include "physics/Ragdolls.h"

#include "physics/PhysicsWorld.h"

namespace kx {

Ragdolls::~Ragdolls() {
    if (world_) world_->reset_hook = nullptr;
    world_ = nullptr;
    Clear();
}

void Ragdolls::Attach(PhysicsWorld& world) {
    world_ = &world;
    // Every level start forgets the ragdolls. Should the world go first after all (its
    // destructor empties the hook before calling it), the ragdolls forget the world too.
    world.reset_hook = [this] {
        Clear();
        if (world_ && !world_->reset_hook) world_ = nullptr;
    };
}

void Ragdolls::Clear() { records.clear(); }

} // namespace kx

namespace kx {

// No ragdoll is built yet: every character answers as one without a ragdoll.
bool Ragdolls::GoLimp(Scene&, PhysicsWorld&, entt::entity, const LimpOptions&) { return false; }
bool Ragdolls::GetUp(Scene&, entt::entity, const std::string&, float) { return false; }
bool Ragdolls::GetUpAuto(Scene&, entt::entity) { return false; }
bool Ragdolls::AddImpulse(entt::entity, const glm::vec3&, const std::optional<glm::vec3>&) { return false; }
std::int32_t Ragdolls::RagdollState(entt::entity) const { return kRagdollNone; }
bool Ragdolls::IsLimp(entt::entity) const { return false; }
bool Ragdolls::IsFaceUp(entt::entity) const { return false; }
std::optional<std::uint32_t> Ragdolls::PartBody(entt::entity) const { return std::nullopt; }
std::vector<std::string> RagdollBoneNames(const Scene&, entt::entity) { return {}; }

} // namespace kx
