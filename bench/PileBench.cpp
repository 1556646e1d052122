// A pile past the physics world's caps: 5,000 dynamic cubes of 1 m dropped into one another in a
// 4 m box above a floor, a level as a careless game maker makes one, stepped 300 substeps. The
// engine's world keeps at most 65,536 body pairs and solves at most 16,384 touching pairs a
// substep; its peer is a bare Bullet world holding the same bodies whose broad phase keeps the
// same number of pairs. The figures to watch: the ratio of the two times, and the process's peak
// memory after the engine's run ("peak_MB", the first benchmark of the program; run it alone with
// --benchmark_filter=Pile/quillmoor for the engine's figure by itself).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <random>
#include <vector>

#include "BareBullet.h"
#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

constexpr int kCubes = 5000;
constexpr int kSubsteps = 300;

double PeakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The level: a floor and the cubes at random places in a 4 m box, 1 m above it.
std::unique_ptr<benchbullet::EngineLevel> PileLevel() {
    auto level = std::make_unique<benchbullet::EngineLevel>();
    kx::Scene& scene = *level->scene;
    auto add = [&](const glm::vec3& at, const std::shared_ptr<kx::Mesh>& mesh, kx::BodyMotion motion) {
        kx::Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("Cube", t);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{mesh, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(r));
        kx::PhysicsBody body;
        body.motion = motion;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(e, body);
    };
    add({0, -0.5f, 0}, kx::MakeBoxMesh(glm::vec3(50, 0.5f, 50), 1.0f), kx::BodyMotion::Static);
    const std::shared_ptr<kx::Mesh> cube = kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> inside(-2.0f, 2.0f);
    for (int i = 0; i < kCubes; ++i)
        add({inside(random), 3.0f + inside(random), inside(random)}, cube, kx::BodyMotion::Dynamic);
    scene.UpdateWorldTransforms();
    level->world->BuildLevel(scene);
    return level;
}

// Bullet's broad phase keeping at most the engine's number of pairs: a new pair finds room only
// while the cache holds fewer.
struct PairCap final : btOverlapFilterCallback {
    bool needBroadphaseCollision(btBroadphaseProxy* a, btBroadphaseProxy* b) const override {
        const bool collides = (a->m_collisionFilterGroup & b->m_collisionFilterMask) != 0 &&
                              (b->m_collisionFilterGroup & a->m_collisionFilterMask) != 0;
        return collides && pairs->getNumOverlappingPairs() < kx::physics::kMaxBodyPairs;
    }
    btOverlappingPairCache* pairs = nullptr;
};

// The same bodies in a bare world (the engine's level owns the shapes), its pairs capped alike.
struct BarePile {
    BarePile() : engine(PileLevel()) {
        cap.pairs = bare.world.getPairCache();
        bare.world.getPairCache()->setOverlapFilterCallback(&cap);
        benchbullet::CopyEngineBodies(*engine->world, bare.world, bodies);
    }
    ~BarePile() {
        for (auto& b : bodies) bare.world.removeRigidBody(b.get());
    }
    void Step() { bare.Step(); }

    std::unique_ptr<benchbullet::EngineLevel> engine;
    PairCap cap;
    benchbullet::BareBulletWorld bare;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
};

template <class Make>
void TimePile(benchmark::State& state, Make make) {
    benchbullet::TimeSteps(state, make, kSubsteps);
    state.counters["peak_MB"] = PeakMegabytes();
}

// The check both sides make after the timing, over this many substeps of a fresh pile: the bodies
// stepped and the substeps taken. (The two solvers don't leave the cubes in the same places.)
constexpr int kCheckSteps = 5;
std::string PileWork(size_t bodies, std::uint64_t substeps) {
    return std::to_string(bodies) + " bodies, " + std::to_string(substeps) + " substeps";
}

void BM_PileEngine(benchmark::State& state) {
    TimePile(state, PileLevel);
    const auto fresh = PileLevel();
    const std::uint64_t before = fresh->world->StepCount();
    for (int i = 0; i < kCheckSteps; ++i) fresh->Step();
    bench::SameWork(state, "Pile", PileWork(fresh->world->BodyCount(), fresh->world->StepCount() - before));
}
void BM_PileBare(benchmark::State& state) {
    TimePile(state, [] { return std::make_unique<BarePile>(); });
    BarePile fresh;
    for (int i = 0; i < kCheckSteps; ++i) fresh.Step();   // one substep a step: no more are asked for
    bench::SameWork(state, "Pile", PileWork(static_cast<size_t>(fresh.bare.world.getNumCollisionObjects()), kCheckSteps));
}

} // namespace

BENCHMARK(BM_PileEngine)->Name("Pile/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PileBare)->Name("Pile/bullet")->Unit(benchmark::kMillisecond)->Iterations(2);
