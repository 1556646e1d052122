#pragma once
// The physics world's bodies by id. Ids are handed out here, so the world holds at most
// kMaxBodies bodies whatever the simulation would take. A slot's reuse count goes into the id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "physics/PhysicsWorld.h"

class btRigidBody;

namespace kx {
struct BodyRecord;
}

namespace kx::physics {

class ColliderShape;

struct BodySlot {
    std::unique_ptr<btRigidBody> body;       // null while the slot is free
    std::shared_ptr<ColliderShape> shape;
    std::uint8_t reuse = 0;
    std::uint16_t layer = 0;
    bool sensor = false;
    float linear_damping = 0.05f;            // applied by the step (fraction of speed lost a second)
    float angular_damping = 0.05f;
    // The entity and its record (the step's loops start from the simulation's bodies).
    entt::entity entity{entt::null};
    BodyRecord* record = nullptr;
};

class BodyTable {
public:
    static constexpr std::size_t kMaxBodies = 65536;

    BodyTable();
    ~BodyTable();
    BodyTable(const BodyTable&) = delete;
    BodyTable& operator=(const BodyTable&) = delete;

    // Takes the body; its id, or kNoBody when the table is full (the body is then destroyed).
    PhysicsBodyId Add(std::unique_ptr<btRigidBody> body, std::shared_ptr<ColliderShape> shape, std::uint16_t layer,
                      bool sensor);
    // The slot of a live id; null for kNoBody, a freed id or one of an earlier body in the slot.
    BodySlot* Find(PhysicsBodyId id);
    const BodySlot* Find(PhysicsBodyId id) const;
    btRigidBody* Body(PhysicsBodyId id) const;
    // Destroys the body (already out of the simulation) and frees its slot.
    void Destroy(PhysicsBodyId id);
    std::size_t Count() const { return count_; }
    // Destroys every body (all already out of the simulation).
    void Clear();

private:
    std::vector<BodySlot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t count_ = 0;
};

// The id's slot and reuse count.
constexpr std::uint32_t SlotOf(PhysicsBodyId id) { return id & 0xFFFFu; }
constexpr std::uint32_t ReuseOf(PhysicsBodyId id) { return (id >> 16) & 0xFFu; }

// Inline: the step asks for every body in every substep.
inline BodySlot* BodyTable::Find(PhysicsBodyId id) {
    if (id == kNoBody || SlotOf(id) >= slots_.size()) return nullptr;
    BodySlot& s = slots_[SlotOf(id)];
    return s.body && s.reuse == ReuseOf(id) ? &s : nullptr;
}

inline const BodySlot* BodyTable::Find(PhysicsBodyId id) const { return const_cast<BodyTable*>(this)->Find(id); }

} // namespace kx::physics
