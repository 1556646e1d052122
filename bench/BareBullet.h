#pragma once
// A bare Bullet world with the engine's world settings and gravity, for the benchmarks that
// measure the engine's physics against Bullet alone.
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/PhysicsImpl.h"

struct BareBulletWorld {
    BareBulletWorld() : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration) {
        kx::ApplyWorldSettings(world);
        world.setGravity(btVector3(0, -9.81f, 0));
    }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
};

// The engine world's bodies copied into a bare world: each with its shape, mass, inertia, frame
// and materials (friction and restitution that combine, by Bullet's product, to the engine's).
// The engine's world keeps owning the shapes.
namespace kx {
inline std::unordered_map<entt::entity, btRigidBody*> CopyEngineBodies(
    kx::PhysicsWorld& engine, btDiscreteDynamicsWorld& world, std::vector<std::unique_ptr<btRigidBody>>& bodies) {
    kx::PhysicsWorld::Impl& m = kx::ImplOf(engine);
    std::unordered_map<entt::entity, btRigidBody*> of_entity;
    for (const auto& [entity, record] : m.records) {
        const btRigidBody& source = *m.RigidBody(record);
        const float inverse = source.getInvMass();
        const btVector3 diagonal = source.getInvInertiaDiagLocal();
        const btVector3 inertia(diagonal.x() ? 1 / diagonal.x() : 0, diagonal.y() ? 1 / diagonal.y() : 0,
                                diagonal.z() ? 1 / diagonal.z() : 0);
        btRigidBody::btRigidBodyConstructionInfo info(inverse > 0 ? 1 / inverse : 0, nullptr,
                                                      const_cast<btCollisionShape*>(source.getCollisionShape()),
                                                      inertia);
        info.m_startWorldTransform = source.getWorldTransform();
        info.m_friction = std::sqrt(source.getFriction());
        info.m_restitution = std::sqrt(source.getRestitution());
        info.m_linearDamping = 0.05f;
        info.m_angularDamping = 0.05f;
        auto body = std::make_unique<btRigidBody>(info);
        body->setCcdMotionThreshold(source.getCcdMotionThreshold());
        body->setCcdSweptSphereRadius(source.getCcdSweptSphereRadius());
        world.addRigidBody(body.get());
        of_entity[entity] = body.get();
        bodies.push_back(std::move(body));
    }
    return of_entity;
}
} // namespace kx
