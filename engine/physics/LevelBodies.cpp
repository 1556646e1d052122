// The level's bodies: made from the colliders at level start, one by one later, removed and
// parked; and the vehicle housekeeping that goes with them.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/JobPool.h"
#include "base/Log.h"
#include "physics/VehicleSetup.h"
#include "scene/Loader.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/components/Characters.h"
#include "scene/components/Vehicles.h"
#include "scene/components/World.h"

namespace kx {

using namespace physics;

namespace {

constexpr int kMaxAncestors = 64;   // the most entities a walk up the parents looks at
constexpr float kMaxFriction = 100.0f;
constexpr float kMaxMass = 1e7f;     // kg; much heavier, a body sinks through what holds it
constexpr int kAllGroups = -1;

entt::entity ParentOf(const Registry& reg, entt::entity e) {
    const Parent* p = reg.try_get<Parent>(e);
    return p && reg.valid(p->parent) ? p->parent : entt::entity{entt::null};
}

// The entity or one of its ancestors (at most 64 entities in all) is animated by a clip.
bool IsAnimated(const Registry& reg, entt::entity e, const std::unordered_set<entt::entity>& animated) {
    for (int i = 0; i < kMaxAncestors && e != entt::null; ++i, e = ParentOf(reg, e))
        if (animated.count(e)) return true;
    return false;
}

// The entity or an ancestor runs a script, or an ancestor (not the entity) walks as an agent:
// something other than the body moves it.
bool IsScripted(const Registry& reg, entt::entity e) {
    if (reg.all_of<Script>(e)) return true;
    entt::entity a = ParentOf(reg, e);
    for (int i = 1; i < kMaxAncestors && a != entt::null; ++i, a = ParentOf(reg, a))
        if (reg.any_of<Script, NavAgent>(a)) return true;
    return false;
}

// The body's kind after its promotions: what something else moves is kinematic.
BodyMotion KindOf(const Registry& reg, entt::entity e, const PhysicsBody& pb, bool animated, bool scripted) {
    BodyMotion kind = pb.motion;
    if (kind == BodyMotion::Static && (animated || scripted)) kind = BodyMotion::Kinematic;
    if (reg.all_of<NavAgent>(e) && kind != BodyMotion::Trigger) kind = BodyMotion::Kinematic;
    return kind;
}

// Whether the entity's body is made at all.
// A piece under a whole breakable object or structure: the whole is what collides until it
// breaks, and the break gives the piece its body once it is taken off its object.
bool IsHeldPiece(const Registry& reg, entt::entity e) {
    if (!reg.all_of<BreakablePiece>(e)) return false;
    const Parent* link = reg.try_get<Parent>(e);
    for (int level = 0; link && level < 64 && reg.valid(link->parent); ++level) {
        const entt::entity up = link->parent;
        if (reg.all_of<Structure>(up)) return true;
        if (const Breakable* b = reg.try_get<Breakable>(up)) return !b->broken;
        link = reg.try_get<Parent>(up);
    }
    return false;
}

bool HasCollider(const Registry& reg, entt::entity e, const PhysicsBody* component) {
    // A cloth is its soft body: a rigid collider of its rest shape would hold it where it was made.
    return component && component->motion != BodyMotion::None && !reg.any_of<Template, StandIn, StreamFar, Cloth>(e) &&
           !IsHeldPiece(reg, e);
}

// What the body's shape is built from, at the entity's world scale.
ShapeInputs InputsOf(const Registry& reg, entt::entity e, const PhysicsBody& pb, BodyMotion kind,
                     const glm::vec3& scale) {
    ShapeInputs in;
    in.mesh = reg.try_get<MeshRenderer>(e);
    in.sprite = reg.try_get<Sprite>(e);
    in.size = pb.shrink ? scale * 0.9f : scale;
    in.kind = pb.shape;
    if (in.kind == BodyShape::Mesh && (kind == BodyMotion::Dynamic || kind == BodyMotion::Trigger))
        in.kind = BodyShape::Convex;
    in.hull_points = pb.hull_points.get();
    in.convex_parts = pb.convex_parts.get();
    return in;
}

// A vehicle's chassis: a horse stands on a box of its bounds; wheeled kinds get a lower centre
// of mass (only ever lowered); planes and rockets keep their shape.
void AdjustForVehicle(std::shared_ptr<ColliderShape>& shape, VehicleKind kind) {
    const glm::vec3 min = shape->bounds_min, max = shape->bounds_max;
    if (kind == VehicleKind::Horse) {
        const glm::vec3 half = (max - min) * 0.5f;
        if (!(std::min(half.x, std::min(half.y, half.z)) > 0.0f)) return;
        const float radius = std::min(0.5f * std::min(half.x, std::min(half.y, half.z)), 0.2f);
        shape = MakeBoxShape((max + min) * 0.5f, half, radius);
    } else if (kind == VehicleKind::Car || kind == VehicleKind::Motorbike || kind == VehicleKind::Tracked) {
        const float target = min.y + 0.15f * (max.y - min.y);
        const float drop = std::max(0.0f, shape->centre_of_mass.y - target);
        if (drop > 0.0f) OffsetCentreOfMass(*shape, glm::vec3(0.0f, -drop, 0.0f));
    }
}

// The smallest half extent of the shape's bounds: how far the body may move in one substep
// before it could pass through something thin.
float InnerRadius(const ColliderShape& shape) {
    const glm::vec3 half = (shape.bounds_max - shape.bounds_min) * 0.5f;
    return std::max(0.005f, std::min(half.x, std::min(half.y, half.z)));
}

// Builds the tree afresh every this many one-by-one insertions: a tree of coincident boxes
// grows one level per insertion otherwise, and each insertion walks all of it.
constexpr int kRebalanceEvery = 1024;
constexpr int kLeavesMergedBottomUp = 8;

void Rebalance(btDbvt& tree) { tree.optimizeTopDown(kLeavesMergedBottomUp); }

void UnlinkProxy(btDbvtProxy* proxy, btDbvtProxy*& root) {
    if (proxy->links[0]) proxy->links[0]->links[1] = proxy->links[1];
    else root = proxy->links[1];
    if (proxy->links[1]) proxy->links[1]->links[0] = proxy->links[0];
    proxy->links[0] = proxy->links[1] = nullptr;
}

void LinkProxy(btDbvtProxy* proxy, btDbvtProxy*& root) {
    proxy->links[0] = nullptr;
    proxy->links[1] = root;
    if (root) root->links[0] = proxy;
    root = proxy;
}

// Moves a proxy that never moves into the broadphase's fixed set at once: the broadphase would
// otherwise move it there itself a step or two later, one insertion at a time.
void MoveToFixedSet(btDbvtBroadphase& broadphase, btDbvtProxy* proxy) {
    constexpr int kFixedStage = btDbvtBroadphase::STAGECOUNT;
    if (proxy->stage == kFixedStage) return;
    UnlinkProxy(proxy, broadphase.m_stageRoots[proxy->stage]);
    LinkProxy(proxy, broadphase.m_stageRoots[kFixedStage]);
    broadphase.m_sets[0].remove(proxy->leaf);
    proxy->leaf = broadphase.m_sets[1].insert(btDbvtVolume::FromMM(proxy->m_aabbMin, proxy->m_aabbMax), proxy);
    proxy->stage = kFixedStage;
}

// Puts the level's bodies into the world together. The broadphase's pair search is held back
// while they go in and run once over all of them at the end; without that every new body is
// tested against all the ones before it.
void AddLevelBodies(btDiscreteDynamicsWorld& world, BodyTable& bodies, const std::vector<PhysicsBodyId>& made) {
    auto& broadphase = static_cast<btDbvtBroadphase&>(*world.getBroadphase());
    const bool deferred = broadphase.m_deferedcollide;
    broadphase.m_deferedcollide = true;
    std::vector<btDbvtProxy*> fixed;
    int inserted = 0;
    for (PhysicsBodyId id : made) {
        const BodySlot* slot = bodies.Find(id);
        world.addRigidBody(slot->body.get(), 1 << slot->layer, kAllGroups);
        if (++inserted % kRebalanceEvery == 0) Rebalance(broadphase.m_sets[0]);
        if (slot->body->isStaticObject() && slot->body->getBroadphaseHandle())
            fixed.push_back(static_cast<btDbvtProxy*>(slot->body->getBroadphaseHandle()));
    }
    inserted = 0;
    for (btDbvtProxy* proxy : fixed) {
        MoveToFixedSet(broadphase, proxy);
        if (++inserted % kRebalanceEvery == 0) Rebalance(broadphase.m_sets[1]);
    }
    if (!fixed.empty()) {
        broadphase.m_fixedleft = broadphase.m_sets[1].m_leaves;
        broadphase.m_needcleanup = true;
    }
    Rebalance(broadphase.m_sets[0]);
    Rebalance(broadphase.m_sets[1]);
    broadphase.calculateOverlappingPairs(world.getDispatcher());
    broadphase.m_deferedcollide = deferred;
}

// The level's shapes are what takes its start longest (Bullet's trees for triangle meshes, the
// hulls): they are built on the job pool first, each from the inputs its body will ask for as
// far as they can be known before the bodies are made, and the bodies are then made one by one
// in the level's order, each taking its shape when its inputs turn out the same and building it
// itself when they don't. The world is the one the bodies made one by one would make.
// The shapes of these entities' bodies built on the job pool; an entity whose body would take
// its kept shape gets none (it shares the kept one, as it would have).
// Shapes made ahead of a spawn from the file's meshes, each with what it was built from.
struct ShapesAhead final : PreparedBodyShapes {
    std::vector<KeptShape> shapes;
};

// The shape made ahead that fits the inputs, taken (each once); null when none does.
std::shared_ptr<ColliderShape> TakeShapeAhead(const PreparedBodyShapes* ahead, std::vector<bool>& taken,
                                              const ShapeInputs& inputs) {
    const auto* made = dynamic_cast<const ShapesAhead*>(ahead);
    if (!made || !KeptShape::CanKeep(inputs)) return nullptr;
    taken.resize(made->shapes.size());
    for (size_t i = 0; i < made->shapes.size(); ++i)
        if (!taken[i] && made->shapes[i].Fits(inputs)) {
            taken[i] = true;
            return made->shapes[i].shape();
        }
    return nullptr;
}

void PrepareShapesOf(PhysicsWorld::Impl& m, Scene& scene, const std::vector<entt::entity>& candidates,
                     const std::unordered_set<entt::entity>& animated, const PreparedBodyShapes* ahead = nullptr) {
    m.prepared_shapes.clear();
    m.shapes_taken_ahead = 0;
    if (!m.world) return;
    std::vector<bool> taken;
    Registry& reg = scene.registry;
    std::vector<entt::entity> entities;
    std::vector<PreparedShape> shapes;
    for (entt::entity e : candidates) {
        PhysicsBody* pb = reg.valid(e) ? reg.try_get<PhysicsBody>(e) : nullptr;
        if (!HasCollider(reg, e, pb)) continue;
        const BodyMotion kind = KindOf(reg, e, *pb, IsAnimated(reg, e, animated), IsScripted(reg, e));
        const ShapeInputs inputs = InputsOf(reg, e, *pb, kind, scene.WorldPose(e).scale);
        const bool vehicle = kind == BodyMotion::Dynamic && reg.all_of<Vehicle>(e);
        if (auto it = m.kept_shapes.find(e); !vehicle && it != m.kept_shapes.end() && it->second.Fits(inputs)) continue;
        if (std::shared_ptr<ColliderShape> made = vehicle ? nullptr : TakeShapeAhead(ahead, taken, inputs)) {
            m.prepared_shapes.emplace(e, PreparedShape{inputs, {std::move(made), {}}});
            ++m.shapes_taken_ahead;
            continue;
        }
        entities.push_back(e);
        shapes.push_back({inputs, {}});
    }
    JobPool::ParallelFor(shapes.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) shapes[i].made = MakeColliderShape(shapes[i].inputs);
    });
    m.prepared_shapes.reserve(shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) m.prepared_shapes.emplace(entities[i], std::move(shapes[i]));
}

void PrepareLevelShapes(PhysicsWorld::Impl& m, Scene& scene, const std::unordered_set<entt::entity>& animated) {
    std::vector<entt::entity> entities;
    scene.registry.view<PhysicsBody>().each([&](entt::entity e, PhysicsBody&) { entities.push_back(e); });
    PrepareShapesOf(m, scene, entities, animated);
}

// The body's shape: the one prepared for the level's start, else the one kept for it (never for a
// vehicle, whose adjustment changes the shape it gets), else built now.
ShapeResult ShapeFor(PhysicsWorld::Impl& m, entt::entity e, const ShapeInputs& inputs, bool vehicle) {
    if (auto it = m.prepared_shapes.find(e); it != m.prepared_shapes.end() && it->second.inputs.Same(inputs))
        return std::move(it->second.made);
    if (auto it = m.kept_shapes.find(e); !vehicle && it != m.kept_shapes.end() && it->second.Fits(inputs))
        return {it->second.shape(), {}};
    return MakeColliderShape(inputs);
}

} // namespace

void physics::LockFactors(Lock2d lock, btVector3& linear, btVector3& angular) {
    linear = btVector3(1, 1, 1);
    angular = btVector3(1, 1, 1);
    switch (lock) {
    case Lock2d::Plane: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 1); break;
    case Lock2d::Fixed: linear = btVector3(1, 1, 0); angular = btVector3(0, 0, 0); break;
    case Lock2d::Top: linear = btVector3(1, 0, 1); angular = btVector3(0, 1, 0); break;
    case Lock2d::TopFixed: linear = btVector3(1, 0, 1); angular = btVector3(0, 0, 0); break;
    default: break;
    }
}

void physics::LockDampings(Lock2d lock, float& linear, float& angular) {
    const bool top = lock == Lock2d::Top || lock == Lock2d::TopFixed;
    linear = top ? 2.0f : 0.05f;
    angular = top ? 3.0f : 0.05f;
}

// ---- level start

void PhysicsWorld::BuildLevel(Scene& scene) {
    Impl& m = *impl_;
    m.Reset();
    held_entity = entt::null;
    buoyancy.clear();
    m.fluid_contacts.clear();
    m.gravity = scene.environment.gravity;
    m.world->setGravity(Bt(m.gravity));

    std::unordered_set<entt::entity> animated;
    for (const Clip& clip : scene.clips)
        for (const Clip::Channel& channel : clip.channels) animated.insert(channel.target);

    Registry& reg = scene.registry;
    PrepareLevelShapes(m, scene, animated);
    std::vector<PhysicsBodyId> made;
    reg.view<PhysicsBody>().each([&](entt::entity e, PhysicsBody&) {
        const ColliderResult r = CreateCollider(scene, e, IsAnimated(reg, e, animated));
        if (r.made) made.push_back(r.body);
    });
    m.prepared_shapes.clear();
    m.TellUntoldOutOfBodies();
    AddLevelBodies(*m.world, m.bodies, made);
    scene.UpdateWorldTransforms();

    reg.view<Vehicle>().each([&](entt::entity e, Vehicle&) { CreateVehicle(scene, e); });
    m.soft_bodies->ResetForLevel(scene);
    m.joints->Reset(scene);
    m.joints->Update(scene);
    Log(LogLevel::Info, "Physics: %zu bodies, %zu vehicles", m.records.size(), m.vehicles.wheeled.size());
}

ColliderResult PhysicsWorld::CreateCollider(Scene& scene, entt::entity e, bool animated) {
    Impl& m = *impl_;
    Registry& reg = scene.registry;
    if (!m.world || !reg.valid(e)) return {};
    PhysicsBody* component = reg.try_get<PhysicsBody>(e);
    if (!HasCollider(reg, e, component)) return {};
    const PhysicsBody& pb = *component;
    // A second body for the entity replaces the first, which would otherwise stay in the
    // simulation with no record to remove it by.
    RemoveBody(e);

    const bool scripted = IsScripted(reg, e);
    const BodyMotion kind = KindOf(reg, e, pb, animated, scripted);
    // The body alone decides where it is.
    if (kind == BodyMotion::Dynamic && !reg.all_of<NavAgent>(e)) scene.Unparent(e);

    const Transform pose = scene.WorldPose(e);
    const ShapeInputs inputs = InputsOf(reg, e, pb, kind, pose.scale);
    const Vehicle* vehicle = kind == BodyMotion::Dynamic ? reg.try_get<Vehicle>(e) : nullptr;
    ShapeResult made = ShapeFor(m, e, inputs, vehicle != nullptr);
    if (!made.shape) {
        Log(LogLevel::Warn, "Collider for '%s' failed: %s", scene.NameOf(e).c_str(), made.error.c_str());
        return {};
    }
    std::shared_ptr<ColliderShape> shape = std::move(made.shape);
    if (vehicle) AdjustForVehicle(shape, vehicle->kind);

    // Motion, layer and material.
    const bool trigger_moves = kind == BodyMotion::Trigger && (animated || scripted);
    const bool kinematic = kind == BodyMotion::Kinematic || trigger_moves;
    std::uint16_t layer = kind == BodyMotion::Dynamic || kinematic ? kMovingLayer : kStaticLayer;
    if (kind == BodyMotion::Kinematic && pb.on_bone) layer = kHitboxLayer;
    // The material as the level gives it, within what the solver can hold (an infinite or huge
    // value would turn the body's pose into NaN or drop it through the floor).
    const auto name = [&] { return scene.NameOf(e); };
    float friction = InRange(name, "friction", pb.friction, 0.0f, kMaxFriction, 0.6f);
    const float restitution = InRange(name, "restitution", pb.restitution, 0.0f, 1.0f, 0.1f);
    if (vehicle && vehicle->kind == VehicleKind::Horse) friction = 0.0f;
    if (vehicle && vehicle->kind == VehicleKind::Plane) friction = std::min(0.05f, friction);

    const float mass =
        kind == BodyMotion::Dynamic ? InRange(name, "mass", std::max(0.01f, pb.mass), 0.01f, kMaxMass, 1.0f) : 0.0f;
    btVector3 inertia(0, 0, 0);
    if (kind == BodyMotion::Dynamic && shape->volume > 0.0f)
        inertia = Bt(shape->principal_inertia * (mass / shape->volume));
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape->bullet(), inertia);
    info.m_startWorldTransform = m.BodyFrameFor(*shape, pose.position, pose.rotation);
    info.m_friction = friction;
    info.m_restitution = restitution;
    info.m_linearDamping = 0.0f;    // the step damps by hand: Bullet's own damping can't go past 1
    info.m_angularDamping = 0.0f;
    auto body = std::make_unique<btRigidBody>(info);
    int flags = body->getCollisionFlags();
    if (kinematic) flags = (flags & ~btCollisionObject::CF_STATIC_OBJECT) | btCollisionObject::CF_KINEMATIC_OBJECT;
    if (kind == BodyMotion::Trigger) flags |= btCollisionObject::CF_NO_CONTACT_RESPONSE;
    body->setCollisionFlags(flags);
    body->setUserPointer(&m.listener);
    body->setUserIndex3(kWorldBodyMark);

    float linear_damping = 0.05f, angular_damping = 0.05f;
    if (kind == BodyMotion::Dynamic) {
        if (!pb.shrink) {
            // Continuous collision: a body that moves more than most of its thickness in a
            // substep is swept instead of stepped.
            const float inner = InnerRadius(*shape);
            body->setCcdMotionThreshold(0.75f * inner);
            body->setCcdSweptSphereRadius(0.5f * inner);
        }
        btVector3 linear, angular;
        physics::LockFactors(pb.lock_2d, linear, angular);
        if (vehicle && vehicle->kind == VehicleKind::Horse) angular = btVector3(0, 1, 0);   // a horse can't tip over
        body->setLinearFactor(linear);
        body->setAngularFactor(angular);
        LockDampings(pb.lock_2d, linear_damping, angular_damping);
    }

    const PhysicsBodyId id = m.bodies.Add(std::move(body), shape, layer, kind == BodyMotion::Trigger);
    if (id == kNoBody) {
        m.TellOutOfBodies();
        return {};
    }
    BodySlot* slot = m.bodies.Find(id);
    slot->linear_damping = linear_damping;
    slot->angular_damping = angular_damping;
    component->body_id = static_cast<std::int32_t>(id);
    BodyRecord& record = m.records[e];
    record = BodyRecord{};
    record.body = id;
    record.kind = kind;
    slot->entity = e;
    slot->record = &record;
    m.entity_of_body[id] = e;
    return {id, true};
}

void PhysicsWorld::Impl::TellOutOfBodies() {
    if (body_limit_lines < kBodyLimitLines) {
        ++body_limit_lines;
        Log(LogLevel::Warn, "Out of physics bodies");
    } else {
        ++body_limit_untold;
    }
}

void PhysicsWorld::Impl::TellUntoldOutOfBodies() {
    if (body_limit_untold == 0) return;
    Log(LogLevel::Warn, "Physics: %zu more colliders past the body limit were left out (only the first %zu are told one by one)",
        body_limit_untold, kBodyLimitLines);
    body_limit_untold = 0;
}

void PhysicsWorld::KeepShapes(const Scene& scene, const std::vector<entt::entity>& entities, const PhysicsBody& body) {
    Impl& m = *impl_;
    const Registry& reg = scene.registry;
    std::vector<entt::entity> kept;
    std::vector<PreparedShape> shapes;
    kept.reserve(entities.size());
    shapes.reserve(entities.size());
    for (const entt::entity e : entities) {
        if (!reg.valid(e) || reg.any_of<Sprite, Vehicle>(e)) continue;
        const BodyMotion kind = KindOf(reg, e, body, false, IsScripted(reg, e));
        const ShapeInputs inputs = InputsOf(reg, e, body, kind, scene.WorldPose(e).scale);
        if (!KeptShape::CanKeep(inputs)) continue;
        if (auto it = m.kept_shapes.find(e); it != m.kept_shapes.end() && it->second.Fits(inputs)) continue;
        kept.push_back(e);
        shapes.push_back({inputs, {}});
    }
    JobPool::ParallelFor(shapes.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) shapes[i].made = MakeColliderShape(shapes[i].inputs);
    });
    // Kept in this thread's memory: the bodies are made here, and a shape a helper wrote would be
    // read from that helper's cache, line by line, by each body made of it.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (!shapes[i].made.shape) continue;
        std::shared_ptr<ColliderShape> shape = shapes[i].made.shape->Copy();
        if (!shape) shape = std::move(shapes[i].made.shape);
        m.kept_shapes.erase(kept[i]);
        m.kept_shapes.emplace(kept[i], KeptShape(shapes[i].inputs, std::move(shape)));
    }
}

void PhysicsWorld::DropKeptShape(entt::entity e) { impl_->kept_shapes.erase(e); }

std::size_t PhysicsWorld::KeptShapeCount() const { return impl_->kept_shapes.size(); }

bool PhysicsWorld::EnsureBody(Scene& scene, entt::entity e) {
    Impl& m = *impl_;
    if (m.FindBody(e)) return true;
    const ColliderResult r = CreateCollider(scene, e, false);
    if (!r.made) return false;
    BodySlot* slot = m.bodies.Find(r.body);
    m.world->addRigidBody(slot->body.get(), 1 << slot->layer, kAllGroups);
    slot->body->activate(true);
    return true;
}

void PhysicsWorld::PrepareShapes(Scene& scene, const std::vector<entt::entity>& entities,
                                 const PreparedBodyShapes* ahead) {
    PrepareShapesOf(*impl_, scene, entities, {}, ahead);
}

std::size_t PhysicsWorld::ShapesTakenAhead() const { return impl_->shapes_taken_ahead; }

// As a body's inputs would be: a triangle mesh becomes a hull for what moves under the
// simulation or senses overlaps.
std::shared_ptr<const PreparedBodyShapes> PhysicsWorld::MakeShapesAhead(const std::vector<BodyShapeRequest>& requests) {
    auto made = std::make_shared<ShapesAhead>();
    for (const BodyShapeRequest& request : requests) {
        MeshRenderer renderer;
        for (const std::shared_ptr<Mesh>& mesh : request.parts) renderer.parts.push_back(MeshPart{mesh, nullptr});
        ShapeInputs inputs;
        inputs.mesh = &renderer;
        inputs.size = request.body.shrink ? request.size * 0.9f : request.size;
        inputs.kind = request.body.shape;
        const bool moving = request.body.motion == BodyMotion::Dynamic || request.body.motion == BodyMotion::Trigger;
        if (inputs.kind == BodyShape::Mesh && moving) inputs.kind = BodyShape::Convex;
        ShapeResult shape = MakeColliderShape(inputs);
        if (shape.shape) made->shapes.emplace_back(inputs, std::move(shape.shape));
    }
    return made;
}

void PhysicsWorld::DropPreparedShapes() { impl_->prepared_shapes.clear(); }

// ---- removing and parking

void PhysicsWorld::RemoveBody(entt::entity e) {
    Impl& m = *impl_;
    BodyRecord* record = m.FindBody(e);
    if (!record) return;
    const PhysicsBodyId id = record->body;
    if (m.joints) m.joints->RemoveFor(e);
    RemoveVehicle(e);
    if (btRigidBody* body = m.RigidBody(*record); body && record->in_simulation && m.world)
        m.world->removeRigidBody(body);
    // Leaving its sensors (or its sensor's visitors) is told while the body still has its entity.
    m.EndOverlapsOf(id);
    m.bodies.Destroy(id);
    m.entity_of_body.erase(id);
    m.player.sensors.erase(id);
    m.records.erase(e);
    if (held_entity == e) held_entity = entt::null;
}

void PhysicsWorld::SetBodyEnabled(entt::entity e, bool on) {
    Impl& m = *impl_;
    BodyRecord* record = m.FindBody(e);
    if (!record || record->in_simulation == on || !m.world) return;
    BodySlot* slot = m.bodies.Find(record->body);
    if (!slot) return;
    if (on) {
        m.world->addRigidBody(slot->body.get(), 1 << slot->layer, kAllGroups);
        slot->body->activate(true);
        record->in_simulation = true;
        if (record->kind == BodyMotion::Dynamic) m.SetVehiclesActive(e, true);
        return;
    }
    if (m.joints) m.joints->RemoveFor(e);
    m.SetVehiclesActive(e, false);
    m.world->removeRigidBody(slot->body.get());
    m.EndOverlapsOf(record->body);
    record->in_simulation = false;
    if (held_entity == e) held_entity = entt::null;
}

void PhysicsWorld::RemoveVehicle(entt::entity e) { impl_->vehicles.Remove(impl_->world.get(), e); }

} // namespace kx
