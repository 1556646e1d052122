// The grapple's operations. The hook's flight, its catch and the rope it hangs the player on
// come with the grapple's own update; until then a shot catches nothing and nothing hangs, so
// letting go only puts the grapple at rest.
#include "physics/Grapple.h"

#include "physics/PhysicsWorld.h"

namespace kx {

bool Grapple::Fire(const glm::vec3&, const glm::vec3&, int32_t) { return false; }

void Grapple::AttachAt(const glm::vec3&, entt::entity, int32_t) {}

void Grapple::Release(bool with_hop) {
    if (state == kAttached && physics) {
        physics->DetachPlayerRope();
        if (with_hop) physics->AddPlayerVelocity(glm::vec3(0.0f, hop, 0.0f));
    }
    state = kIdle;
    hit_entity = entt::null;
    path.clear();
}

void Grapple::Update(float, const glm::vec3&) {}

void Grapple::SetReel(float reel_speed) {
    if (state == kAttached && physics) physics->SetPlayerRopeReel(reel_speed);
}

} // namespace kx
