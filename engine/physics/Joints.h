#pragma once
// The level's joints: one constraint for each kx::Joint whose bodies exist, measured after every
// substep and broken above its threshold, with the pairs of bodies kept from colliding.
//
// Not built yet: no joint is made, none breaks and no pair is kept apart. The physics world
// already calls every operation from its place.
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "physics/PhysicsWorld.h"

class btDiscreteDynamicsWorld;

namespace kx {

class Scene;
struct Joint;

namespace physics {
class BodyTable;
}

class Joints {
public:
    // Which body holds an entity: its own while it is in the simulation, else a ragdoll part's.
    using BodyLookup = std::function<PhysicsBodyId(entt::entity)>;

    Joints(btDiscreteDynamicsWorld& world, const physics::BodyTable& bodies, BodyLookup lookup);
    ~Joints();
    Joints(const Joints&) = delete;
    Joints& operator=(const Joints&) = delete;

    // Drops joints whose entity or component went, then builds every joint that can be built.
    void Update(Scene& scene);
    // Measures every built joint after a substep and breaks those over their threshold.
    void CheckBreaks(Scene& scene);
    // After a script changed a joint: applies it to the built constraint; the component or null.
    Joint* Apply(Scene& scene, entt::entity joint);
    // Breaks one joint (quietly: no event); true when it broke now.
    bool Break(Scene& scene, entt::entity joint, bool quiet);
    // Removes a built joint's constraint; it is built again when it can be.
    void Remove(entt::entity joint);
    // Removes every built joint that uses the entity's body.
    void RemoveFor(entt::entity e);
    // Removes every constraint and forgets every joint.
    void Clear();
    // Clear, and every joint component is to be built anew.
    void Reset(Scene& scene);
    // The joints that broke since the last call, in order.
    std::vector<entt::entity> TakeEvents();
    // Whether a joint keeps the two bodies from colliding (either order).
    bool IsNoCollidePair(PhysicsBodyId a, PhysicsBodyId b) const;
    // Whether any joint keeps bodies apart (the narrow phase asks before every pair).
    bool HasNoCollidePairs() const { return !no_collide_.empty(); }

private:
    btDiscreteDynamicsWorld* world_;
    const physics::BodyTable* bodies_;
    BodyLookup lookup_;
    std::unordered_set<std::uint64_t> no_collide_;   // (smaller id << 32) | larger id
    std::vector<entt::entity> events_;
};

} // namespace kx
