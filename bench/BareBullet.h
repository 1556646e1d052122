#pragma once
// A bare Bullet world with the engine's world settings and gravity, for the benchmarks that
// measure the engine's physics against Bullet alone.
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
