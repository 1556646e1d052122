// The breakables: breaking an object of 64 hull pieces (bodies made) beside Bullet making the
// same 64 convex-hull bodies by itself, the record of a 400-piece structure, and a frame's impacts
// (4,096 contacts) with 300 loose pieces.
#include <memory>
#include <vector>

#include "../tests/scene/BoxEntity.h"
#include "BareBullet.h"
#include "physics/Breakables.h"
#include "render/Mesh.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace {

constexpr int kPieces = 64;
constexpr glm::vec3 kPieceHalf{0.1f, 0.1f, 0.1f};

glm::vec3 PieceCentre(int i) { return glm::vec3(0.2f * (i % 4), 0.2f * (i / 4 % 4), 0.2f * (i / 16)); }

entt::entity AddPiece(kx::Scene& scene, entt::entity parent, glm::vec3 at, glm::vec3 half) {
    return kx::test::AddBreakablePiece(scene, "Piece", parent, at, half);
}

struct CrateLevel {
    benchbullet::EngineLevel level;
    kx::Breakables breakables;
    entt::entity crate = entt::null;

    CrateLevel() {
        kx::Scene& scene = *level.scene;
        crate = scene.CreateEntity("Crate");
        scene.registry.emplace<kx::Breakable>(crate);
        kx::PhysicsBody body;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(crate, body);
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(0.4f), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(crate, std::move(renderer));
        for (int i = 0; i < kPieces; ++i) AddPiece(scene, crate, PieceCentre(i) - glm::vec3(0.3f), kPieceHalf);
        scene.UpdateWorldTransforms();
        level.world->BuildLevel(scene);
    }
};

void BM_BreakOf64HullPieces(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto crate = std::make_unique<CrateLevel>();
        state.ResumeTiming();
        crate->breakables.Break(*crate->level.scene, *crate->level.world, nullptr, crate->crate, glm::vec3(0.0f),
                                500.0f, 1.0f);
        state.PauseTiming();
        crate.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BreakOf64HullPieces)->Unit(benchmark::kMicrosecond);

// Bullet alone: 64 hulls of the pieces' corners shrunk to 90 %, each a dynamic body in the world.
void BM_Bullet64HullBodies(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<BareBulletWorld>();
        std::vector<std::unique_ptr<btConvexHullShape>> shapes;
        std::vector<std::unique_ptr<btDefaultMotionState>> motions;
        std::vector<std::unique_ptr<btRigidBody>> bodies;
        state.ResumeTiming();
        for (int i = 0; i < kPieces; ++i) {
            auto shape = std::make_unique<btConvexHullShape>();
            for (int corner = 0; corner < 8; ++corner)
                shape->addPoint(btVector3(corner & 1 ? 0.09f : -0.09f, corner & 2 ? 0.09f : -0.09f,
                                          corner & 4 ? 0.09f : -0.09f),
                                false);
            shape->recalcLocalAabb();
            btVector3 inertia;
            shape->calculateLocalInertia(3.2f, inertia);
            const glm::vec3 c = PieceCentre(i);
            auto motion = std::make_unique<btDefaultMotionState>(btTransform(btQuaternion::getIdentity(), btVector3(c.x, c.y, c.z)));
            btRigidBody::btRigidBodyConstructionInfo info(3.2f, motion.get(), shape.get(), inertia);
            info.m_friction = 0.7f;
            info.m_restitution = 0.15f;
            auto body = std::make_unique<btRigidBody>(info);
            body->setLinearVelocity(btVector3(0, 5, 0));
            world->world.addRigidBody(body.get());
            shapes.push_back(std::move(shape));
            motions.push_back(std::move(motion));
            bodies.push_back(std::move(body));
        }
        state.PauseTiming();
        for (auto& body : bodies) world->world.removeRigidBody(body.get());
        bodies.clear();
        world.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Bullet64HullBodies)->Unit(benchmark::kMicrosecond);

// A wall of 20 x 20 touching pieces: every pair compared for links.
void BM_RecordOf400PieceStructure(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        kx::Scene scene;
        kx::Breakables breakables;
        const entt::entity root = scene.CreateEntity("Wall");
        scene.registry.emplace<kx::Structure>(root);
        for (int i = 0; i < 400; ++i)
            AddPiece(scene, root, glm::vec3(1.0f * (i % 20), 0.5f + 1.0f * (i / 20), 0.0f), glm::vec3(0.5f));
        state.ResumeTiming();
        benchmark::DoNotOptimize(breakables.GetStructure(scene, root));
    }
}
BENCHMARK(BM_RecordOf400PieceStructure)->Unit(benchmark::kMillisecond);

// 4,096 contacts between bodies that break nothing, with 300 loose pieces of broken crates.
void BM_ImpactsOf4096ContactsWith300LoosePieces(benchmark::State& state) {
    benchbullet::EngineLevel level;
    kx::Scene& scene = *level.scene;
    kx::Breakables breakables;
    std::vector<entt::entity> crates;
    for (int c = 0; c < 5; ++c) {
        const entt::entity crate = scene.CreateEntity("Crate");
        scene.registry.emplace<kx::Breakable>(crate).lifetime = 0.0f;
        for (int i = 0; i < 60; ++i) AddPiece(scene, crate, glm::vec3(5.0f * c, 0.2f * i, 0.0f), kPieceHalf);
        crates.push_back(crate);
    }
    std::vector<entt::entity> rocks;
    for (int i = 0; i < 64; ++i) rocks.push_back(scene.CreateEntity("Rock"));
    scene.UpdateWorldTransforms();
    level.world->BuildLevel(scene);
    for (const entt::entity crate : crates) breakables.Break(scene, *level.world, nullptr, crate, glm::vec3(0.0f), 100.0f, 1.0f);
    std::vector<kx::ImpactEvent> contacts;
    for (int i = 0; i < 4096; ++i) contacts.push_back({rocks[i % 64], rocks[(i + 1) % 64], glm::vec3(0.0f), 50.0f});
    for (auto _ : state)
        benchmark::DoNotOptimize(breakables.HandleImpacts(scene, *level.world, nullptr, contacts, 2.0f, nullptr));
    state.counters["loose"] = breakables.loose_breakable_pieces;
}
BENCHMARK(BM_ImpactsOf4096ContactsWith300LoosePieces)->Unit(benchmark::kMicrosecond);

} // namespace
