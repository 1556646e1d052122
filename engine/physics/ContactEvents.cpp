// Contact and sensor events: gathered from Bullet's contact callbacks while the world steps,
// turned into entity events after the substeps, handed out once a frame.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kx {

using namespace physics;

namespace {

// A cap for each list, kept in two ways: collisions and impacts drop their oldest entries, while
// touch pairs stop taking new ones.
constexpr std::size_t kMaxEvents = 4096;
constexpr float kImmovableMass = 1e9f;
// Compared with closing speed times reduced mass, so a light body has to hit faster than a heavy
// one to count as an impact.
constexpr float kImpactStrength = 10.0f;

// The callbacks are global to Bullet, so the mark on both objects is checked before the user
// pointer is read as a listener. Two bodies with different listeners give null, and the contact is
// skipped.
ContactListener* ListenerOf(const btCollisionObject* a, const btCollisionObject* b) {
    if (a->getUserIndex3() != kWorldBodyMark || b->getUserIndex3() != kWorldBodyMark) return nullptr;
    if (a->getUserPointer() != b->getUserPointer()) return nullptr;
    return static_cast<ContactListener*>(a->getUserPointer());
}

void OnManifoldStarted(btPersistentManifold* const& manifold) {
    const btCollisionObject* a = manifold->getBody0();
    const btCollisionObject* b = manifold->getBody1();
    if (ContactListener* listener = ListenerOf(a, b)) listener->Started(*a, *b, *manifold);
}

void OnManifoldEnded(btPersistentManifold* const& manifold) {
    const btCollisionObject* a = manifold->getBody0();
    const btCollisionObject* b = manifold->getBody1();
    if (ContactListener* listener = ListenerOf(a, b)) listener->Ended(*a, *b);
}

// The sensor takes the high 32 bits, so the pair is ordered: sensor 3 with body 7 is a different
// key from sensor 7 with body 3. EndOverlapsOf unpacks the same layout.
std::uint64_t OverlapKey(PhysicsBodyId sensor, PhysicsBodyId other) {
    return static_cast<std::uint64_t>(sensor) << 32 | other;
}

bool IsDynamic(const btCollisionObject& o) { return !o.isStaticOrKinematicObject(); }

// Includes the spin: Bullet wants the point relative to the centre of mass, hence the subtraction.
// A static object counts as still, but a kinematic one keeps its velocity.
glm::vec3 VelocityAt(const btCollisionObject& o, const btVector3& point) {
    const btRigidBody* body = btRigidBody::upcast(&o);
    if (!body || o.isStaticObject()) return glm::vec3(0.0f);
    return Glm(body->getVelocityInLocalPoint(point - body->getCenterOfMassPosition()));
}

float MassOf(const btCollisionObject& o) {
    const btRigidBody* body = btRigidBody::upcast(&o);
    if (!body || !IsDynamic(o) || !(body->getInvMass() > 0.0f)) return kImmovableMass;
    return 1.0f / body->getInvMass();
}

// New entries are appended, so the oldest are at the front: with 4100 entries the first 4 go.
template <class T> void KeepNewest(std::vector<T>& list) {
    if (list.size() > kMaxEvents) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
}

} // namespace

// The static's initialiser runs once however many times this is called, even from several threads.
void ContactListener::Install() {
    static const bool installed = [] {
        gContactStartedCallback = &OnManifoldStarted;
        gContactEndedCallback = &OnManifoldEnded;
        return true;
    }();
    (void)installed;
}

void ContactListener::Started(const btCollisionObject& a, const btCollisionObject& b,
                              const btPersistentManifold& manifold) {
    const PhysicsBodyId ia = static_cast<PhysicsBodyId>(a.getUserIndex());
    const PhysicsBodyId ib = static_cast<PhysicsBodyId>(b.getUserIndex());
    const bool sensor_a = !a.hasContactResponse(), sensor_b = !b.hasContactResponse();

    // A sensor counts the pieces of each body touching it; the first one enters.
    if (sensor_a || sensor_b) {
        const PhysicsBodyId sensor = sensor_a ? ia : ib, other = sensor_a ? ib : ia;
        if (other == player_body || (sensor_a && sensor_b)) return;   // the step tracks the player's
        std::lock_guard lock(mutex);
        // The count before the increment decides: 0 means the first piece, so a body touching with
        // three pieces enters once and leaves when Ended has brought the count back to 0.
        if (overlap_counts[OverlapKey(sensor, other)]++ == 0) sensors.push_back({sensor, other, true});
        return;
    }

    // The flag only switches the recording on or off; the list itself is guarded by the mutex, so
    // a relaxed load is enough.
    if (touch_tracking.load(std::memory_order_relaxed) && IsDynamic(a) && IsDynamic(b)) {
        std::lock_guard lock(mutex);
        touches.push_back({ia, ib});
    }
    if (manifold.getNumContacts() < 1) return;

    // How hard the bodies met: the closing speed along the normal, before the solver acts, and
    // the reduced mass (what doesn't move counts as immovable).
    const btManifoldPoint& contact = manifold.getContactPoint(0);
    const btVector3& point = contact.getPositionWorldOnA();
    const glm::vec3 relative = VelocityAt(a, point) - VelocityAt(b, point);
    const float speed = std::fabs(glm::dot(relative, Glm(contact.m_normalWorldOnB)));
    const float ma = MassOf(a), mb = MassOf(b);
    const float lighter = std::min(ma, mb);
    // Masses 2 and 6 give 12 / 8 = 1.5; a mass of 2 against something immovable gives almost
    // exactly 2. Two immovable objects give 0, so they never make an impact.
    const float reduced = lighter >= kImmovableMass ? 0.0f : ma * mb / (ma + mb);
    const float strength = speed * reduced;
    const glm::vec3 p = Glm(point);
    // A threshold of 0 or less turns collision events off. When the reduced mass is 0 the strength
    // falls back to the immovable mass times the speed, so such a collision still reports a
    // strength above zero.
    if (collision_threshold > 0.0f && speed >= collision_threshold) {
        std::lock_guard lock(mutex);
        collisions.push_back({ia, ib, p, reduced > 0.0f ? strength : lighter * speed, speed});
    }
    if (strength >= kImpactStrength) {
        std::lock_guard lock(mutex);
        impacts.push_back({ia, ib, p, strength});
    }
}

void ContactListener::Ended(const btCollisionObject& a, const btCollisionObject& b) {
    if (a.hasContactResponse() && b.hasContactResponse()) return;
    const PhysicsBodyId ia = static_cast<PhysicsBodyId>(a.getUserIndex());
    const PhysicsBodyId ib = static_cast<PhysicsBodyId>(b.getUserIndex());
    std::lock_guard lock(mutex);
    // Either body may be the sensor, so both orders are looked up. Pairs that were never counted,
    // or that EndOverlapsOf already removed, aren't found and send nothing.
    for (const auto& [sensor, other] : {std::pair{ia, ib}, std::pair{ib, ia}}) {
        const auto it = overlap_counts.find(OverlapKey(sensor, other));
        if (it == overlap_counts.end()) continue;
        if (--it->second <= 0) {
            // Erased rather than left at 0, so the map holds only current overlaps.
            overlap_counts.erase(it);
            sensors.push_back({sensor, other, false});
        }
    }
}

// ---- after the substeps

void PhysicsWorld::Impl::FinishSensorEvents() {
    // Ids become entities here, in the order the events were recorded; an event whose body has no
    // entity by now is dropped.
    std::lock_guard lock(listener.mutex);
    for (const ContactListener::RawSensor& r : listener.sensors) {
        const entt::entity sensor = EntityOfBody(r.sensor), other = EntityOfBody(r.other);
        if (sensor != entt::null && other != entt::null) sensor_events.push_back({sensor, other, r.entered});
    }
    listener.sensors.clear();
}

void PhysicsWorld::Impl::FinishEvents() {
    // Takes and releases the listener's mutex itself, so it comes before the lock below.
    FinishSensorEvents();
    std::lock_guard lock(listener.mutex);
    for (const ContactListener::RawImpact& r : listener.impacts)
        impacts.push_back({EntityOfBody(r.a), EntityOfBody(r.b), r.point, r.strength});
    listener.impacts.clear();
    auto entity_of = [&](PhysicsBodyId id) {
        // The player's body is answered with the player's own entity; the kNoBody test keeps an
        // unset id from matching an unset player body.
        return id == listener.player_body && id != kNoBody ? player.entity : EntityOfBody(id);
    };
    for (const ContactListener::RawCollision& r : listener.collisions)
        collisions.push_back({entity_of(r.a), entity_of(r.b), r.point, r.strength, r.speed});
    listener.collisions.clear();
    KeepNewest(collisions);
    KeepNewest(impacts);
    for (const ContactListener::RawTouch& r : listener.touches) {
        const entt::entity a = EntityOfBody(r.a), b = EntityOfBody(r.b);
        // The cap counts pairs still waiting from earlier calls too, until TakeTouchPairs empties
        // the list.
        if (a == entt::null || b == entt::null || touch_pairs.size() >= kMaxEvents) continue;
        touch_pairs.push_back({a, b});
    }
    listener.touches.clear();
}

// Sends a leave event for every overlap the body has, as sensor or as visitor. The ids are turned
// into entities before this returns, so call it while the body still maps to its entity, or the
// events are lost.
void PhysicsWorld::Impl::EndOverlapsOf(PhysicsBodyId body) {
    {
        std::lock_guard lock(listener.mutex);
        for (auto it = listener.overlap_counts.begin(); it != listener.overlap_counts.end();) {
            const PhysicsBodyId sensor = static_cast<PhysicsBodyId>(it->first >> 32);
            const PhysicsBodyId other = static_cast<PhysicsBodyId>(it->first & 0xFFFFFFFFu);
            if (sensor != body && other != body) {
                ++it;
                continue;
            }
            listener.sensors.push_back({sensor, other, false});
            // Erasing the count also keeps a later Ended for the same pair from sending a second
            // leave.
            it = listener.overlap_counts.erase(it);
        }
    }
    // Outside the block above, because it locks the same mutex.
    FinishSensorEvents();
}

// ---- handing them out

std::vector<SensorEvent> PhysicsWorld::TakeSensorEvents() { return std::exchange(impl_->sensor_events, {}); }
// The exchange leaves an empty list behind, so each event is handed out once.
std::vector<ImpactEvent> PhysicsWorld::TakeContacts() { return std::exchange(impl_->impacts, {}); }
std::vector<CollisionEvent> PhysicsWorld::TakeCollisions() { return std::exchange(impl_->collisions, {}); }
std::vector<TouchPair> PhysicsWorld::TakeTouchPairs() { return std::exchange(impl_->touch_pairs, {}); }

std::vector<entt::entity> PhysicsWorld::PlayerTouchedEntities() {
    std::vector<entt::entity> out(impl_->player.touched.begin(), impl_->player.touched.end());
    impl_->player.touched.clear();
    return out;
}

// Without a joints object there is nothing to report, and the list is empty.
std::vector<entt::entity> PhysicsWorld::TakeJointEvents() {
    return impl_->joints ? impl_->joints->TakeEvents() : std::vector<entt::entity>{};
}

} // namespace kx
