#include "physics/Vehicles.h"

#include <btBulletDynamicsCommon.h>

namespace kx::physics {

Vehicles::Vehicles() = default;
Vehicles::~Vehicles() = default;

void Vehicles::SetActive(btDiscreteDynamicsWorld& world, entt::entity e, bool on) {
    for (WheeledVehicle& v : wheeled) {
        if (v.entity != e || v.active == on) continue;
        if (on) world.addAction(v.constraint.get());
        else world.removeAction(v.constraint.get());
        v.active = on;
    }
}

void Vehicles::Remove(btDiscreteDynamicsWorld* world, entt::entity e) {
    const bool all = e == entt::null;
    std::erase_if(wheeled, [&](WheeledVehicle& v) {
        if (!all && v.entity != e) return false;
        if (v.active && world) world->removeAction(v.constraint.get());
        return true;
    });
    std::erase_if(horses, [&](const HorseRecord& h) { return all || h.entity == e; });
    std::erase_if(flying, [&](const FlyingRecord& f) { return all || f.entity == e; });
}

void Vehicles::Drive(Scene&, float, float) {}

void Vehicles::PlaceWheels(Scene&) {}

} // namespace kx::physics
