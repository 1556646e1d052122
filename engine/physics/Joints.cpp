#include "physics/Joints.h"

#include <algorithm>
#include <utility>

namespace kx {

Joints::Joints(btDiscreteDynamicsWorld& world, const physics::BodyTable& bodies, BodyLookup lookup)
    : world_(&world), bodies_(&bodies), lookup_(std::move(lookup)) {}

Joints::~Joints() { Clear(); }

void Joints::Update(Scene&) {}

void Joints::CheckBreaks(Scene&) {}

Joint* Joints::Apply(Scene&, entt::entity) { return nullptr; }

bool Joints::Break(Scene&, entt::entity, bool) { return false; }

void Joints::Remove(entt::entity) {}

void Joints::RemoveFor(entt::entity) {}

void Joints::Clear() {
    no_collide_.clear();
    events_.clear();
}

void Joints::Reset(Scene&) { Clear(); }

std::vector<entt::entity> Joints::TakeEvents() { return std::exchange(events_, {}); }

bool Joints::IsNoCollidePair(PhysicsBodyId a, PhysicsBodyId b) const {
    if (no_collide_.empty()) return false;
    const std::uint64_t key = static_cast<std::uint64_t>(std::min(a, b)) << 32 | std::max(a, b);
    return no_collide_.count(key) != 0;
}

} // namespace kx
