// A 100 x 100 cloth (10,000 particles, 2 m square) dropped 0.3 m over a 1 m box and stepped for
// 600 substeps at 5 iterations: the engine's soft bodies (the whole physics step, the write-back
// to the drawn mesh included) against Bullet's btSoftBody made from the same mesh, with bending
// constraints at distance 2, 5 position iterations and vertex-rigid collisions, in a
// btSoftRigidDynamicsWorld over the same box. (At this resolution Bullet's cloth sinks into the
// box and slides through it within the run, its collision margin being the cloth's thickness;
// the engine's rests on the top.)
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_ClothBench quillmoor bullet --repetitions 5
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include "BareBullet.h"
#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "physics/SoftBodies.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

constexpr int kSide = 100;              // vertices along each edge
constexpr float kSize = 2.0f;           // metres
constexpr float kTableTop = 0.8f;
constexpr float kDrop = 0.3f;           // above the table top
constexpr float kTableHalf = 0.5f;
constexpr float kDensity = 0.3f;        // kg/m², the engine's default
constexpr float kDamping = 0.1f;        // the engine's default, per second
constexpr int kIterations = 5;

// The cloth's grid in its own space (x-z plane) and its triangles, two per quad.
struct Sheet {
    std::vector<glm::vec3> points;
    std::vector<std::uint32_t> triangles;
};

Sheet MakeSheet() {
    Sheet s;
    for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i)
            s.points.emplace_back(kSize * (float(i) / float(kSide - 1) - 0.5f), 0.0f,
                                  kSize * (float(j) / float(kSide - 1) - 0.5f));
    for (int j = 0; j + 1 < kSide; ++j)
        for (int i = 0; i + 1 < kSide; ++i) {
            const auto a = std::uint32_t(j * kSide + i), b = a + 1, c = a + std::uint32_t(kSide), d = c + 1;
            s.triangles.insert(s.triangles.end(), {a, c, b, b, c, d});
        }
    return s;
}

const Sheet& TheSheet() {
    static const Sheet sheet = MakeSheet();
    return sheet;
}

// The engine: a static box "Table" and the cloth entity above it, levels of detail off.
struct EngineCloth {
    benchbullet::EngineLevel level;
    entt::entity e = entt::null;

    EngineCloth() {
        kx::Scene& scene = *level.scene;
        kx::Transform table;
        table.position = glm::vec3(0.0f, kTableTop * 0.5f, 0.0f);
        const entt::entity t = scene.CreateEntity("Table", table);
        kx::MeshRenderer box;
        box.parts.push_back({kx::MakeBoxMesh(glm::vec3(kTableHalf, kTableTop * 0.5f, kTableHalf), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(t, std::move(box));
        kx::PhysicsBody body;
        body.motion = kx::BodyMotion::Static;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(t, body);

        std::vector<kx::Vertex> vertices;
        for (const glm::vec3& p : TheSheet().points) {
            kx::Vertex v;
            v.position = p;
            v.normal = glm::vec3(0.0f, 1.0f, 0.0f);
            vertices.push_back(v);
        }
        kx::Transform at;
        at.position = glm::vec3(0.0f, kTableTop + kDrop, 0.0f);
        e = scene.CreateEntity("Tablecloth", at);
        kx::MeshRenderer mr;
        mr.parts.push_back({std::make_shared<kx::Mesh>(std::move(vertices), TheSheet().triangles),
                            std::make_shared<kx::Material>()});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(mr));
        kx::Cloth cloth;
        cloth.iterations = kIterations;
        cloth.density = kDensity;
        cloth.damping = kDamping;
        scene.registry.emplace<kx::Cloth>(e, cloth);
        scene.UpdateWorldTransforms();
        level.world->BuildLevel(scene);
        level.world->SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
        level.Step();   // the first frame builds the cloth
    }
    void Step() { level.Step(); }

    // The particles, the substeps and the solver's iterations of `steps` frames from here.
    std::string Work(int steps) {
        const std::uint64_t before = level.world->StepCount();
        for (int i = 0; i < steps; ++i) Step();
        const kx::SoftBodies::ClothView view = kx::ImplOf(*level.world).soft_bodies->Inspect(e);
        return Amounts(view.positions.size(), level.world->StepCount() - before, view.iterations);
    }
    static std::string Amounts(size_t particles, std::uint64_t substeps, int iterations) {
        return std::to_string(particles) + " particles, " + std::to_string(substeps) + " substeps of " +
               std::to_string(iterations) + " iterations";
    }
};

// Bullet: the same box as a static rigid body, the same mesh as one btSoftBody.
struct BulletCloth {
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    btBoxShape box{btVector3(kTableHalf, kTableTop * 0.5f, kTableHalf)};
    std::unique_ptr<btRigidBody> table;
    std::unique_ptr<btSoftBody> cloth;

    BulletCloth() {
        world.setGravity(btVector3(0, -9.81f, 0));
        btSoftBodyWorldInfo& info = world.getWorldInfo();
        info.m_gravity = btVector3(0, -9.81f, 0);
        info.m_sparsesdf.Initialize();
        btRigidBody::btRigidBodyConstructionInfo ci(0, nullptr, &box);
        ci.m_startWorldTransform.setOrigin(btVector3(0, kTableTop * 0.5f, 0));
        table = std::make_unique<btRigidBody>(ci);
        world.addRigidBody(table.get());

        const Sheet& sheet = TheSheet();
        std::vector<btScalar> xyz;
        for (const glm::vec3& p : sheet.points) xyz.insert(xyz.end(), {p.x, p.y + kTableTop + kDrop, p.z});
        std::vector<int> triangles(sheet.triangles.begin(), sheet.triangles.end());
        cloth.reset(btSoftBodyHelpers::CreateFromTriMesh(info, xyz.data(), triangles.data(),
                                                         int(triangles.size() / 3), false));
        cloth->generateBendingConstraints(2, cloth->m_materials[0]);
        cloth->m_cfg.piterations = kIterations;
        cloth->m_cfg.kDP = kDamping / 60.0f;
        cloth->m_cfg.kDF = 0.4f;
        cloth->m_cfg.collisions = btSoftBody::fCollision::SDF_RS;
        cloth->getCollisionShape()->setMargin(0.01f);
        cloth->setTotalMass(kDensity * kSize * kSize, true);
        world.addSoftBody(cloth.get());
    }
    ~BulletCloth() {
        world.removeSoftBody(cloth.get());
        world.removeRigidBody(table.get());
    }
    void Step() { world.stepSimulation(benchbullet::kStep, 0); }

    // As the engine's; Bullet steps once a frame (no substeps asked for).
    std::string Work(int steps) {
        for (int i = 0; i < steps; ++i) Step();
        return EngineCloth::Amounts(static_cast<size_t>(cloth->m_nodes.size()), static_cast<std::uint64_t>(steps),
                                    cloth->m_cfg.piterations);
    }
};

// The frames a fresh cloth is stepped after the timing for the check. The two simulations don't
// put the particles in the same places (see above), so the check is of the amounts: both step as
// many particles as often with as many iterations.
constexpr int kCheckSteps = 30;

void BM_ClothEngine(benchmark::State& state) {
    benchbullet::TimeSteps(state, [] { return std::make_unique<EngineCloth>(); });
    bench::SameWork(state, "Cloth", EngineCloth().Work(kCheckSteps));
}
void BM_ClothBullet(benchmark::State& state) {
    benchbullet::TimeSteps(state, [] { return std::make_unique<BulletCloth>(); });
    bench::SameWork(state, "Cloth", BulletCloth().Work(kCheckSteps));
}

} // namespace

BENCHMARK(BM_ClothEngine)->Name("Cloth/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClothBullet)->Name("Cloth/bullet")->Unit(benchmark::kMillisecond)->Iterations(1);
