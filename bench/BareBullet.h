#pragma once
// A bare Bullet world with the engine's world settings and gravity, for the benchmarks that
// measure the engine's physics against Bullet alone, and the timed step loop they share.
#include <benchmark/benchmark.h>
#include <cmath>
#include <unordered_map>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include <memory>

#include "physics/PhysicsImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/RenderFlags.h"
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

// Times `steps` steps at 1/60 s of what `make` returns (a unique_ptr to something with Step());
// making it and unmaking it are not timed.
template <class Make>
void TimeSteps(benchmark::State& state, Make make, int steps = kSteps) {
    for (auto _ : state) {
        state.PauseTiming();
        auto stepped = make();
        state.ResumeTiming();
        for (int i = 0; i < steps; ++i) stepped->Step();
        state.PauseTiming();
        stepped.reset();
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
