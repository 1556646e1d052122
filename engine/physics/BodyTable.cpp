/*
 * Stores bodies in reusable slots and hands out ids that go stale once their body is destroyed.
 * Add takes the last free slot or grows the table, and Destroy raises the slot's reuse count, so
 * Find refuses the old id. The count is 8 bits wide and wraps after 256 reuses.
 */
#include "physics/BodyTable.h"

#include <btBulletDynamicsCommon.h>

#include "physics/ColliderShape.h"

namespace kx::physics {

BodyTable::BodyTable() = default;
BodyTable::~BodyTable() = default;

PhysicsBodyId BodyTable::Add(std::unique_ptr<btRigidBody> body, std::shared_ptr<ColliderShape> shape,
                             std::uint16_t layer, bool sensor) {
    std::uint32_t slot = 0;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else if (slots_.size() < kMaxBodies) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        return kNoBody;
    }
    BodySlot& s = slots_[slot];
    s.body = std::move(body);
    s.shape = std::move(shape);
    s.layer = layer;
    s.sensor = sensor;
    s.linear_damping = s.angular_damping = 0.05f;
    s.entity = entt::null;
    s.record = nullptr;
    ++count_;
    // Slot 5 with a reuse count of 3 gives 3 * 65536 + 5 = 196613.
    const PhysicsBodyId id = slot | static_cast<std::uint32_t>(s.reuse) << 16;
    s.body->setUserIndex(static_cast<int>(id));
    return id;
}

btRigidBody* BodyTable::Body(PhysicsBodyId id) const {
    const BodySlot* s = Find(id);
    return s ? s->body.get() : nullptr;
}

void BodyTable::Destroy(PhysicsBodyId id) {
    BodySlot* s = Find(id);
    if (!s) return;
    // The body points at its shape, so it goes first.
    s->body.reset();
    s->shape.reset();
    s->record = nullptr;
    ++s->reuse;
    free_.push_back(SlotOf(id));
    --count_;
}

void BodyTable::Clear() {
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].body) Destroy(i | static_cast<std::uint32_t>(slots_[i].reuse) << 16);
    // The next level fills the slots from the first again (their reuse counts stay).
    free_.clear();
    // Add takes from the back, so pushing 2, 1, 0 hands out slot 0 first.
    for (std::size_t i = slots_.size(); i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
}

} // namespace kx::physics
