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
