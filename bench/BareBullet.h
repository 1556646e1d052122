#pragma once
// A bare Bullet world with the engine's world settings and gravity, for the benchmarks that
// measure the engine's physics against Bullet alone, and the timed step loop they share.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include <memory>
#include <string>

#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace benchbullet {

constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;

struct BareBulletWorld {
    BareBulletWorld() : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration) {
        kx::ApplyWorldSettings(world);
        world.setGravity(btVector3(0, -9.81f, 0));
    }

    void Step() { world.stepSimulation(kStep, 0); }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
};

// A level in the engine's physics world (declared after the scene, so it goes first).
struct EngineLevel {
    std::unique_ptr<kx::Scene> scene = std::make_unique<kx::Scene>();
    std::unique_ptr<kx::PhysicsWorld> world = std::make_unique<kx::PhysicsWorld>();
    kx::MoveIntent move;

    void Step() { world->Step(kStep, *scene, move); }
};

// No OpenGL in a benchmark: meshes stay in memory, from the first one made.
inline const bool kNoGl = [] {
    kx::GlRendererActive = false;
    return true;
}();

// The Bullet world a side steps, for the pair's check.
inline btDiscreteDynamicsWorld& BulletOf(EngineLevel& level) { return *kx::ImplOf(*level.world).world; }
inline btDiscreteDynamicsWorld& BulletOf(BareBulletWorld& bare) { return bare.world; }

// Where a stepped world's moving bodies ended: how many there are, exactly; the share still
// above the lowest fixed body (what rolls off a level's edge falls on, and which bodies do is
// chaotic, so within 3 %) and the share asleep (within 5 %); and the mean height of those kept, which the two sides reach alike though
// the engine's step does more (its own damping and limits) and their piles don't settle body for
// body the same.
inline bool SameOutcome(benchmark::State& state, const std::string& pair, btDiscreteDynamicsWorld& world) {
    btScalar floor = BT_LARGE_FLOAT;
    for (int i = 0; i < world.getNumCollisionObjects(); ++i) {
        const btRigidBody* body = btRigidBody::upcast(world.getCollisionObjectArray()[i]);
        if (!body || body->getInvMass() != 0.0f) continue;
        btVector3 low, high;
        body->getAabb(low, high);
        floor = std::min(floor, low.y());
    }
    int moving = 0, kept = 0, asleep = 0;
    double height = 0.0;
    for (int i = 0; i < world.getNumCollisionObjects(); ++i) {
        const btRigidBody* body = btRigidBody::upcast(world.getCollisionObjectArray()[i]);
        if (!body || body->getInvMass() == 0.0f) continue;
        ++moving;
        asleep += body->getActivationState() == ISLAND_SLEEPING;
        const btScalar y = body->getCenterOfMassPosition().y();
        if (y < floor - 2.0f) continue;
        ++kept;
        height += y;
    }
    const double share = moving ? 1.0 / moving : 0.0;
    return bench::SameWork(state, pair + " moving bodies", std::to_string(moving)) &&
           bench::SameWork(state, pair + " bodies kept", kept * share, 0.03) &&
           bench::SameWork(state, pair + " bodies asleep", asleep * share, 0.05) &&
           bench::SameWork(state, pair + " mean height", kept ? height / kept : 0.0, 0.1);
}

// Times `steps` steps at 1/60 s of what `make` returns (a unique_ptr to something with Step());
// making it and unmaking it are not timed. With a `pair` name, the two sides then compare where
// their moving bodies ended (SameOutcome), for every side whose world BulletOf reaches.
template <class Make>
void TimeSteps(benchmark::State& state, Make make, int steps = kSteps, const char* pair = nullptr) {
    for (auto _ : state) {
        state.PauseTiming();
        auto stepped = make();
        state.ResumeTiming();
        for (int i = 0; i < steps; ++i) stepped->Step();
        state.PauseTiming();
        bool same = true;
        if constexpr (requires { BulletOf(*stepped); })
            if (pair) same = SameOutcome(state, pair, BulletOf(*stepped));
        stepped.reset();
        if (!same) break;
        state.ResumeTiming();
    }
}

// One engine body copied for a bare world: its shape (still the engine's), mass, inertia, frame,
// velocities, continuous collision, sleeping thresholds and materials (friction and restitution
// that combine, by Bullet's product, to the engine's), with Bullet's own damping.
inline std::unique_ptr<btRigidBody> CopyBody(const btRigidBody& source, float linear_damping,
                                             float angular_damping) {
    const float inverse = source.getInvMass();
    const btVector3 diagonal = source.getInvInertiaDiagLocal();
    const btVector3 inertia(diagonal.x() ? 1 / diagonal.x() : 0, diagonal.y() ? 1 / diagonal.y() : 0,
                            diagonal.z() ? 1 / diagonal.z() : 0);
    btRigidBody::btRigidBodyConstructionInfo info(inverse > 0 ? 1 / inverse : 0, nullptr,
                                                  const_cast<btCollisionShape*>(source.getCollisionShape()), inertia);
    info.m_startWorldTransform = source.getWorldTransform();
    info.m_friction = std::sqrt(source.getFriction());
    info.m_restitution = std::sqrt(source.getRestitution());
    info.m_linearDamping = linear_damping;
    info.m_angularDamping = angular_damping;
    auto body = std::make_unique<btRigidBody>(info);
    body->setLinearVelocity(source.getLinearVelocity());
    body->setAngularVelocity(source.getAngularVelocity());
    body->setCcdMotionThreshold(source.getCcdMotionThreshold());
    body->setCcdSweptSphereRadius(source.getCcdSweptSphereRadius());
    body->setSleepingThresholds(source.getLinearSleepingThreshold(), source.getAngularSleepingThreshold());
    return body;
}

// The engine world's bodies copied into a bare world (CopyBody). The engine's world keeps owning
// the shapes.
inline std::unordered_map<entt::entity, btRigidBody*> CopyEngineBodies(
    kx::PhysicsWorld& engine, btDiscreteDynamicsWorld& world, std::vector<std::unique_ptr<btRigidBody>>& bodies) {
    kx::PhysicsWorld::Impl& m = kx::ImplOf(engine);
    std::unordered_map<entt::entity, btRigidBody*> of_entity;
    for (const auto& [entity, record] : m.records) {
        auto body = CopyBody(*m.RigidBody(record), 0.05f, 0.05f);
        world.addRigidBody(body.get());
        of_entity[entity] = body.get();
        bodies.push_back(std::move(body));
    }
    return of_entity;
}

} // namespace benchbullet

using benchbullet::BareBulletWorld;
