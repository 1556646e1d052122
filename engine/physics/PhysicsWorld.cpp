// The physics world's construction, its reset between levels and its world-wide operations.
#include "physics/PhysicsImpl.h"

#include "base/Log.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kx {

using namespace physics;

namespace {


// Bullet mixes two materials by product; the engine's rule is the geometric mean of the
// frictions and the larger restitution. Bodies of other worlds keep Bullet's own rule.
btScalar CombinedFriction(const btCollisionObject* a, const btCollisionObject* b) {
    if (a->getUserPointer() && a->getUserPointer() == b->getUserPointer())
        return std::sqrt(std::max(0.0f, a->getFriction() * b->getFriction()));
    return btManifoldResult::calculateCombinedFriction(a, b);
}

btScalar CombinedRestitution(const btCollisionObject* a, const btCollisionObject* b) {
    if (a->getUserPointer() && a->getUserPointer() == b->getUserPointer())
        return std::max(a->getRestitution(), b->getRestitution());
    return btManifoldResult::calculateCombinedRestitution(a, b);
}

} // namespace

float physics::OutOfRange(const std::string& owner, const char* what, float value, float low, float high,
                          float fallback) {
    const float used = std::isnan(value) ? fallback : std::clamp(value, low, high);
    Log(LogLevel::Warn, "Physics: '%s' %s %g is out of range (%g to %g); %g is used", owner.c_str(), what, double(value),
        double(low), double(high), double(used));
    return used;
}

PhysicsWorld::Impl& ImplOf(PhysicsWorld& world) { return *world.impl_; }
const PhysicsWorld::Impl& ImplOf(const PhysicsWorld& world) { return *world.impl_; }

void ApplyWorldSettings(btDiscreteDynamicsWorld& world) {
    // Only what is awake has its bounds refreshed each substep. Refreshing a static body's
    // bounds takes it out of the broad phase's fixed set, and a level of 65,536 colliders would
    // move every one of them out and back every substep; whatever moves a resting or static
    // body (a teleport, the player's inner body) refreshes its bounds itself.
    world.setForceUpdateAllAabbs(false);
    // Restitution only for impacts faster than 1 m/s, so resting bodies don't bounce.
    world.getSolverInfo().m_restitutionVelocityThreshold = 1.0f;
    // Convex shapes meet in several points at once (the closest points found again with the
    // shape turned a little each way), so a box landing flat touches with its face, not with the
    // one corner found first, and doesn't tip and slide.
    auto* dispatcher = static_cast<btCollisionDispatcher*>(world.getDispatcher());
    static_cast<btDefaultCollisionConfiguration*>(dispatcher->getCollisionConfiguration())
        ->setConvexConvexMultipointIterations(3, 3);
}

// ---- construction and teardown

PhysicsWorld::Impl::Impl() {
    ContactListener::Install();
    static const bool materials = [] {
        gCalculateCombinedFrictionCallback = &CombinedFriction;
        gCalculateCombinedRestitutionCallback = &CombinedRestitution;
        return true;
    }();
    (void)materials;
}

PhysicsWorld::Impl::~Impl() {
    Clear();
    joints.reset();
    soft_bodies.reset();
    world.reset();
    solver.reset();
    broadphase.reset();
    dispatcher.reset();
    collision_configuration.reset();
}

PhysicsWorld::PhysicsWorld() : impl_(std::make_unique<Impl>()) { impl_->reset_hook = &reset_hook; }

PhysicsWorld::~PhysicsWorld() {
    if (reset_hook) std::exchange(reset_hook, nullptr)();
    impl_->Clear();
    impl_.reset();
}

void PhysicsWorld::Impl::Reset() {
    if (reset_hook && *reset_hook) (*reset_hook)();
    Clear();
    soft_bodies.reset();
    listener.joints = nullptr;
    if (dispatcher) dispatcher->joints = nullptr;
    joints.reset();

    // A fresh simulation.
    world.reset();
    solver.reset();
    broadphase.reset();
    dispatcher.reset();
    collision_configuration.reset();
    collision_configuration = std::make_unique<btDefaultCollisionConfiguration>();
    dispatcher = std::make_unique<Dispatcher>(collision_configuration.get());
    broadphase = std::make_unique<btDbvtBroadphase>();
    solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    world = std::make_unique<DynamicsWorld>(dispatcher.get(), broadphase.get(), solver.get(),
                                            collision_configuration.get());
    world->getPairCache()->setOverlapFilterCallback(&layer_filter);
    layer_filter.pairs = world->getPairCache();
    layer_filter.refused = 0;
    warned_pairs = warned_contacts = false;
    body_limit_lines = body_limit_untold = 0;
    ApplyWorldSettings(*world);

    soft_bodies = std::make_unique<SoftBodies>(*world, kMovingLayer, kHairLayer);
    soft_bodies->SetComputeSystem(compute, compute_queue, compute_buffer_handle, compute_failure);
    joints = std::make_unique<Joints>(*world, bodies, [this](entt::entity e) { return JointBodyOf(e); });
    listener.joints = joints.get();
    dispatcher->joints = joints.get();
    dispatcher->player_body = &listener.player_body;
    accumulator = 0.0f;
}

void PhysicsWorld::Impl::Clear() {
    if (soft_bodies) soft_bodies->Clear();
    if (joints) joints->Clear();
    ReleasePlayer();
    if (world) {
        vehicles.Remove(world.get(), entt::null);
        for (auto& [entity, record] : records)
            if (record.in_simulation)
                if (btRigidBody* body = RigidBody(record)) world->removeRigidBody(body);
    } else {
        vehicles.Remove(nullptr, entt::null);
    }
    bodies.Clear();
    records.clear();
    entity_of_body.clear();
    kept_shapes.clear();
    sensor_events.clear();
    std::lock_guard lock(listener.mutex);
    listener.overlap_counts.clear();
    listener.sensors.clear();
    listener.impacts.clear();
    listener.collisions.clear();
    listener.touches.clear();
}

// ---- lookups

BodyRecord* PhysicsWorld::Impl::FindBody(entt::entity e) {
    const auto it = records.find(e);
    return it == records.end() ? nullptr : &it->second;
}

const BodyRecord* PhysicsWorld::Impl::FindBody(entt::entity e) const {
    const auto it = records.find(e);
    return it == records.end() ? nullptr : &it->second;
}

entt::entity PhysicsWorld::Impl::EntityOfBody(PhysicsBodyId body) const {
    const auto it = entity_of_body.find(body);
    return it == entity_of_body.end() ? entt::entity{entt::null} : it->second;
}

PhysicsBodyId PhysicsWorld::Impl::JointBodyOf(entt::entity e) const {
    if (const BodyRecord* r = FindBody(e)) return r->in_simulation ? r->body : kNoBody;
    return ragdoll_body_lookup ? ragdoll_body_lookup(e) : kNoBody;
}

Frame PhysicsWorld::Impl::PoseOf(const btRigidBody& body, const ColliderShape& shape) const {
    // Most shapes sit at their body's origin, unturned: the product would give the same figures.
    const Frame& in_body = shape.shape_in_body;
    if (in_body.position == glm::vec3(0.0f) && in_body.rotation == glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
        return Glm(body.getWorldTransform());
    return Glm(body.getWorldTransform()) * in_body;
}

btTransform PhysicsWorld::Impl::BodyFrameFor(const ColliderShape& shape, const glm::vec3& position,
                                             const glm::quat& rotation) const {
    return Bt(Frame{position, rotation} * shape.body_frame);
}

void PhysicsWorld::Impl::SetVehiclesActive(entt::entity e, bool on) {
    if (world) vehicles.SetActive(*world, e, on);
}

// ---- world-wide operations

std::size_t PhysicsWorld::BodyCount() const { return impl_->records.size(); }

void PhysicsWorld::SetCollisionThreshold(float speed) {
    impl_->listener.collision_threshold = std::max(0.0f, speed);
    if (!(speed > 0.0f)) impl_->collisions.clear();
}

bool PhysicsWorld::SetTouchTracking(bool on) {
    const bool was = impl_->listener.touch_tracking.exchange(on);
    if (on) return was;
    impl_->touch_pairs.clear();
    impl_->player.touched.clear();
    return false;
}

void PhysicsWorld::SetRagdollBodyLookup(std::function<PhysicsBodyId(entt::entity)> lookup) {
    impl_->ragdoll_body_lookup = std::move(lookup);
}

void PhysicsWorld::MapBodyToEntity(PhysicsBodyId body, entt::entity entity) { impl_->entity_of_body[body] = entity; }

btDiscreteDynamicsWorld* PhysicsWorld::JoltSystem() const { return impl_->world.get(); }

void PhysicsWorld::SetComputeSystem(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                          GpuFailureFunction failure) {
    Impl& m = *impl_;
    m.compute = system;
    m.compute_queue = queue;
    m.compute_buffer_handle = buffer_handle;
    m.compute_failure = failure;
    if (m.soft_bodies) m.soft_bodies->SetComputeSystem(system, queue, buffer_handle, failure);
}

void PhysicsWorld::SetSoftBodyView(float a, float b, bool lod_on, float minimum) {
    if (!impl_->soft_bodies) return;
    impl_->soft_bodies->SetView(a, b, lod_on);
    impl_->soft_bodies->SetHairLodBias(minimum);
}

// ---- Bullet's motion prediction

// As Bullet predicts, but a body without damping keeps its velocities untouched (the same
// figures: Bullet would multiply them by 1). No body of the engine's turns on Bullet's
// additional damping, which Bullet keeps to itself.
void DynamicsWorld::predictUnconstraintMotion(btScalar step) {
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
        btRigidBody& body = *m_nonStaticRigidBodies[i];
        if (body.isStaticOrKinematicObject()) continue;
        if (body.getLinearDamping() != 0.0f || body.getAngularDamping() != 0.0f) body.applyDamping(step);
        body.predictIntegratedTransform(step, body.getInterpolationWorldTransform());
    }
}

// The touching pairs of awake bodies beyond the cap sit this solve out: their points are hidden
// from the solver and given back after it. Which ones take turns, substep by substep, so every
// pair of a pile is solved now and then and the pile comes apart.
void DynamicsWorld::solveConstraints(btContactSolverInfo& info) {
    btDispatcher& dispatcher = *getDispatcher();
    const int manifolds = dispatcher.getNumManifolds();
    touching_.clear();
    held_.clear();
    if (manifolds > max_contacts) {
        for (int i = 0; i < manifolds; ++i) {
            btPersistentManifold* m = dispatcher.getManifoldByIndexInternal(i);
            if (m->getNumContacts() == 0 || !m->getBody0()->hasContactResponse() ||
                !m->getBody1()->hasContactResponse())
                continue;
            if (m->getBody0()->getActivationState() == ISLAND_SLEEPING &&
                m->getBody1()->getActivationState() == ISLAND_SLEEPING)
                continue;
            touching_.push_back(m);
        }
    }
    const std::size_t count = touching_.size(), kept = static_cast<std::size_t>(std::max(0, max_contacts));
    if (count > kept) {
        const std::size_t first = turn_ % count;
        for (std::size_t i = 0; i < count - kept; ++i) {
            btPersistentManifold* m = touching_[(first + kept + i) % count];
            held_.emplace_back(m, m->getNumContacts());
            m->setNumContacts(0);
        }
        turn_ = first + kept;
    }
    btDiscreteDynamicsWorld::solveConstraints(info);
    for (const auto& [m, points] : held_) m->setNumContacts(points);
    dropped_contacts += held_.size();
}

// ---- the narrow phase's questions

bool Dispatcher::needsCollision(const btCollisionObject* a, const btCollisionObject* b) {
    const bool solid_a = a->hasContactResponse(), solid_b = b->hasContactResponse();
    if (!solid_a || !solid_b) return solid_a || solid_b;   // one sensor: always; two: never
    // As Bullet decides: not two resting bodies, not a pair a constraint keeps apart; and not a
    // pair a joint lets pass through each other.
    if (!a->isActive() && !b->isActive()) return false;
    // The player's inner body is moved by the character, which keeps it clear of what doesn't
    // move: only the bodies that move meet it.
    if (player_body && *player_body != kNoBody && a->getUserPointer() && a->getUserPointer() == b->getUserPointer()) {
        const bool inner_a = static_cast<PhysicsBodyId>(a->getUserIndex()) == *player_body;
        const bool inner_b = static_cast<PhysicsBodyId>(b->getUserIndex()) == *player_body;
        if ((inner_a && b->isStaticOrKinematicObject()) || (inner_b && a->isStaticOrKinematicObject())) return false;
    }
    if (joints && joints->HasNoCollidePairs() && a->getUserPointer() && a->getUserPointer() == b->getUserPointer() &&
        joints->IsNoCollidePair(static_cast<PhysicsBodyId>(a->getUserIndex()),
                                static_cast<PhysicsBodyId>(b->getUserIndex())))
        return false;
    // Two parts of one ragdoll, one the other's parent, pass through each other.
    const int ta = a->getUserIndex2(), tb = b->getUserIndex2();
    if (ta > 0 && tb > 0 && ta >> 16 == tb >> 16) {
        const int part_a = ta & 0xFF, part_b = tb & 0xFF;
        if (((ta >> 8) & 0xFF) == part_b + 1 || ((tb >> 8) & 0xFF) == part_a + 1) return false;
    }
    return a->checkCollideWith(b) && b->checkCollideWith(a);
}

} // namespace kx
