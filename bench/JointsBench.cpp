// Joints in the physics world's step against a bare Bullet world holding the same bodies and the
// same constraints: a chain of 200 links hung from its start (cone links, its tie and the reach
// joints), and 100 doors swinging on hinges, each stepped 600 times at 1/60 s. The engine's world
// measures every joint after each substep and builds what waits at the end of every step; the
// figure to watch is the ratio of the two.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "BareBullet.h"
#include "BulletWork.h"
#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "physics/Ropes.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

void ChainLevel(kx::Scene& scene) {
    kx::RopeDesc chain;
    chain.chain = true;
    chain.points = {{0, 30, 0}, {20, 30, 0}};
    chain.segment = 0.1f;
    chain.radius = 0.02f;
    kx::BuildRope(scene, scene.CreateEntity("Chain"), chain);
}

// Doors of 1 x 2 m hinged at one edge about a level axis, so they swing as pendulums.
void DoorsLevel(kx::Scene& scene) {
    const std::shared_ptr<kx::Mesh> panel = kx::MakeBoxMesh(glm::vec3(0.5f, 1.0f, 0.05f), 1.0f);
    for (int i = 0; i < 100; ++i) {
        const glm::vec3 hinge(3.0f * static_cast<float>(i % 10), 5.0f, 3.0f * static_cast<float>(i / 10));
        kx::Transform t;
        t.position = hinge + glm::vec3(0.5f, 0.0f, 0.0f);
        const std::string name = "Door" + std::to_string(i);
        const entt::entity door = scene.CreateEntity(name, t);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{panel, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(door, std::move(r));
        kx::PhysicsBody body;
        body.motion = kx::BodyMotion::Dynamic;
        body.shape = kx::BodyShape::Box;
        body.mass = 20.0f;
        scene.registry.emplace<kx::PhysicsBody>(door, body);
        kx::Transform at;
        at.position = hinge;
        at.rotation = glm::angleAxis(1.5707964f, glm::vec3(1, 0, 0));   // up along +Z
        kx::Joint j;
        j.kind = kx::JointKind::Hinge;
        j.a = name;
        j.has_ang_limits = true;
        j.ang_min = -100.0f;
        j.ang_max = 100.0f;
        scene.registry.emplace<kx::Joint>(scene.CreateEntity("Hinge" + std::to_string(i), at), j);
    }
}

using LevelMaker = void (*)(kx::Scene&);

std::unique_ptr<benchbullet::EngineLevel> EngineWorld(LevelMaker make) {
    auto level = std::make_unique<benchbullet::EngineLevel>();
    make(*level->scene);
    level->scene->UpdateWorldTransforms();
    level->world->BuildLevel(*level->scene);
    return level;
}

// The engine's level copied into a bare Bullet world: every body with its shape, mass, inertia,
// frame and materials (friction and restitution that combine, by Bullet's product, to the
// engine's), and every built joint as the same Bullet constraint with the same solver steps,
// its two bodies kept apart Bullet's own way. The engine's world builds the level (and owns the
// shapes) but is not stepped.
struct BareWorld : BareBulletWorld {
    explicit BareWorld(LevelMaker make) : engine(EngineWorld(make)) {
        kx::Scene& scene = *engine->scene;
        kx::PhysicsWorld::Impl& m = kx::ImplOf(*engine->world);
        const std::unordered_map<entt::entity, btRigidBody*> of_entity =
            benchbullet::CopyEngineBodies(*engine->world, world, bodies);
        scene.registry.view<kx::Joint>().each([&](entt::entity joint, const kx::Joint& j) {
            if (!m.joints->ConstraintOf(joint)) return;
            btRigidBody* a = of_entity.at(j.body_a);
            btRigidBody* b = j.body_b == entt::null ? &btTypedConstraint::getFixedBody() : of_entity.at(j.body_b);
            const std::optional<kx::JointSettings> s =
                kx::MakeJointSettings(j, j.body_b == entt::null, kx::physics::Glm(a->getCenterOfMassPosition()));
            std::unique_ptr<btTypedConstraint> c = kx::MakeJointConstraint(*s, *a, *b);
            if (j.solver_steps > 0) c->setOverrideNumSolverIterations(j.solver_steps);
            world.addConstraint(c.get(), !j.collide);
            constraints.push_back(std::move(c));
        });
    }
    ~BareWorld() {
        for (auto& c : constraints) world.removeConstraint(c.get());
        for (auto& b : bodies) world.removeRigidBody(b.get());
    }

    std::unique_ptr<benchbullet::EngineLevel> engine;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;
};

// The check both sides make after the timing, over this many steps of a fresh level: the bodies,
// constraint rows and substeps solved. (The two don't keep their bodies' places bit for bit, so
// those are not compared.)
constexpr int kCheckSteps = 5;

void Engine(benchmark::State& state, const char* pair, LevelMaker make) {
    benchbullet::TimeSteps(state, [make] { return EngineWorld(make); }, benchbullet::kSteps, pair);
    if (state.error_occurred()) return;
    const auto fresh = EngineWorld(make);
    const std::uint64_t before = fresh->world->StepCount();
    for (int i = 0; i < kCheckSteps; ++i) fresh->Step();
    bench::SameWork(state, pair, benchbullet::SolverWork(*kx::ImplOf(*fresh->world).world, fresh->world->StepCount() - before));
}
void Bare(benchmark::State& state, const char* pair, LevelMaker make) {
    benchbullet::TimeSteps(state, [make] { return std::make_unique<BareWorld>(make); }, benchbullet::kSteps, pair);
    if (state.error_occurred()) return;
    BareWorld fresh(make);
    for (int i = 0; i < kCheckSteps; ++i) fresh.Step();   // one substep a step: no more are asked for
    bench::SameWork(state, pair, benchbullet::SolverWork(fresh.world, kCheckSteps));
}

void BM_ChainEngine(benchmark::State& state) { Engine(state, "Chain", ChainLevel); }
void BM_ChainBare(benchmark::State& state) { Bare(state, "Chain", ChainLevel); }
void BM_DoorsEngine(benchmark::State& state) { Engine(state, "Doors", DoorsLevel); }
void BM_DoorsBare(benchmark::State& state) { Bare(state, "Doors", DoorsLevel); }

} // namespace

BENCHMARK(BM_ChainEngine)->Name("Chain/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChainBare)->Name("Chain/bullet")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DoorsEngine)->Name("Doors/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DoorsBare)->Name("Doors/bullet")->Unit(benchmark::kMillisecond)->Iterations(5);
