// The hit reactions' entry point. The reactions themselves (flinch, stagger and fall with the
// ragdoll blend and the recovery) aren't built yet: a hit changes nothing and answers None.
#include "gameplay/HitReactions.h"

namespace kx {

HitReactionState ReactToHit(HitReactions&, Scene&, PhysicsWorld*, entt::entity, const glm::vec3&, const glm::vec3&,
                            const HitOptions&, entt::entity, bool) {
    return HitReactionState::None;
}

const char* HitReactionStateName(HitReactionState state) {
    switch (state) {
    case HitReactionState::React:
        return "react";
    case HitReactionState::Stagger:
        return "stagger";
    case HitReactionState::Fall:
        return "fall";
    case HitReactionState::None:
        break;
    }
    return nullptr;
}

} // namespace kx
