#pragma once
// A bare Bullet world with the engine's world settings and gravity, for the benchmarks that
// measure the engine's physics against Bullet alone, and the timed step loop they share.
#include <benchmark/benchmark.h>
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

// Times kSteps steps at 1/60 s of what `make` returns (a unique_ptr to something with Step());
// making it and unmaking it are not timed.
template <class Make>
void TimeSteps(benchmark::State& state, Make make) {
    for (auto _ : state) {
        state.PauseTiming();
        auto stepped = make();
        state.ResumeTiming();
        for (int i = 0; i < kSteps; ++i) stepped->Step();
        state.PauseTiming();
        stepped.reset();
        state.ResumeTiming();
    }
}

} // namespace benchbullet

using benchbullet::BareBulletWorld;
