#include "physics/Ragdolls.h"

#include "physics/PhysicsWorld.h"

namespace kx {

Ragdolls::~Ragdolls() {
    if (world_) world_->hook = nullptr;
    world_ = nullptr;
    Clear();
}

void Ragdolls::Attach(PhysicsWorld& world) {
    world_ = &world;
    // Should the world go first after all, the ragdolls forget it as well as their records.
    world.hook = [this] {
        Clear();
        world_ = nullptr;
    };
}

void Ragdolls::Clear() { records.clear(); }

} // namespace kx
