// The physics world's step against a bare Bullet world holding the same shapes, masses and
// settings: a pile of 1,000 boxes, and 484 convex hulls falling on a 2,000-triangle mesh, each
// stepped 600 times at 1/60 s. The engine's world does more per substep (its own damping and
// speed limits, kinematic following, the blend history and write-back, the contact events);
// the figure to watch is the ratio of the two.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "BareBullet.h"
#include "BulletWork.h"
#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

using kx::physics::Bt;
using kx::physics::ColliderShape;

// One body of a scene as both worlds make it.
struct BodySpec {
    glm::vec3 position{0.0f};
    std::shared_ptr<kx::Mesh> mesh;
    kx::BodyShape shape = kx::BodyShape::Box;
    kx::BodyMotion motion = kx::BodyMotion::Dynamic;
    float mass = 1.0f;
};

std::shared_ptr<kx::Mesh> MeshOf(std::vector<glm::vec3> points, std::vector<std::uint32_t> indices) {
    std::vector<kx::Vertex> vertices(points.size());
    for (size_t i = 0; i < points.size(); ++i) vertices[i].position = points[i];
    return std::make_shared<kx::Mesh>(std::move(vertices), std::move(indices));
}

// 1,000 boxes of 1 m in a 10 x 10 x 10 pile above a floor.
std::vector<BodySpec> BoxPile() {
    std::vector<BodySpec> out;
    out.push_back({{0, -0.5f, 0}, kx::MakeBoxMesh(glm::vec3(50, 0.5f, 50), 1.0f), kx::BodyShape::Box,
                   kx::BodyMotion::Static, 0.0f});
    const std::shared_ptr<kx::Mesh> box = kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    for (int y = 0; y < 10; ++y)
        for (int z = 0; z < 10; ++z)
            for (int x = 0; x < 10; ++x)
                out.push_back({{1.05f * x - 4.7f + 0.02f * y, 0.6f + 1.05f * y, 1.05f * z - 4.7f}, box,
                               kx::BodyShape::Box, kx::BodyMotion::Dynamic, 1.0f});
    return out;
}

// 484 rocks (hulls of 24 points each) over a wavy ground of 2,000 triangles.
std::vector<BodySpec> RockFall() {
    std::vector<BodySpec> out;
    std::vector<glm::vec3> ground;
    std::vector<std::uint32_t> triangles;
    const int nx = 40, nz = 25;
    for (int z = 0; z <= nz; ++z)
        for (int x = 0; x <= nx; ++x) {
            const float px = -20.0f + 40.0f * x / nx, pz = -20.0f + 40.0f * z / nz;
            ground.push_back({px, 0.6f * std::sin(0.4f * px) * std::cos(0.3f * pz), pz});
        }
    for (int z = 0; z < nz; ++z)
        for (int x = 0; x < nx; ++x) {
            const std::uint32_t a = z * (nx + 1) + x, b = a + 1, c = a + nx + 1, d = c + 1;
            triangles.insert(triangles.end(), {a, c, b, b, c, d});
        }
    out.push_back({{0, 0, 0}, MeshOf(ground, triangles), kx::BodyShape::Mesh, kx::BodyMotion::Static, 0.0f});
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 484; ++i) {
        std::vector<glm::vec3> rock;
        for (int k = 0; k < 24; ++k) {
            glm::vec3 p(unit(random), unit(random), unit(random));
            rock.push_back(glm::normalize(p + glm::vec3(1e-3f)) * glm::vec3(0.5f, 0.35f, 0.4f));
        }
        out.push_back({{1.6f * (i % 22) - 17.0f, 3.0f + 1.2f * (i / 22 % 4) + 0.3f * (i / 88), 1.6f * (i / 22) - 17.0f},
                       MeshOf(rock, {}), kx::BodyShape::Convex, kx::BodyMotion::Dynamic, 2.0f});
    }
    return out;
}

void FillScene(kx::Scene& scene, const std::vector<BodySpec>& specs) {
    for (const BodySpec& s : specs) {
        kx::Transform t;
        t.position = s.position;
        const entt::entity e = scene.CreateEntity("Body", t);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{s.mesh, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(r));
        kx::PhysicsBody body;
        body.motion = s.motion;
        body.shape = s.shape;
        body.mass = s.mass;
        scene.registry.emplace<kx::PhysicsBody>(e, body);
    }
    scene.UpdateWorldTransforms();
}

std::unique_ptr<benchbullet::EngineLevel> EngineWorld(const std::vector<BodySpec>& specs) {
    auto level = std::make_unique<benchbullet::EngineLevel>();
    FillScene(*level->scene, specs);
    level->world->BuildLevel(*level->scene);
    return level;
}

// A bare Bullet world with the very shapes the engine makes (their rounding inside, their faces),
// the same masses, inertias and starting frames, the same settings and friction and restitution
// that combine (Bullet multiplies) to the engine's.
struct BareWorld : BareBulletWorld {
    explicit BareWorld(const std::vector<BodySpec>& specs) {
        for (const BodySpec& s : specs) {
            kx::MeshRenderer r;
            r.parts.push_back(kx::MeshPart{s.mesh, nullptr});
            const kx::BodyShape kind =
                s.shape == kx::BodyShape::Mesh && s.motion == kx::BodyMotion::Dynamic ? kx::BodyShape::Convex : s.shape;
            std::shared_ptr<ColliderShape> shape =
                kx::physics::MakeColliderShape(&r, nullptr, glm::vec3(1.0f), kind, nullptr, nullptr).shape;
            const bool dynamic = s.motion == kx::BodyMotion::Dynamic;
            const float mass = dynamic ? s.mass : 0.0f;
            const btVector3 inertia = dynamic ? Bt(shape->principal_inertia * (mass / shape->volume)) : btVector3(0, 0, 0);
            btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape->bullet(), inertia);
            info.m_startWorldTransform = Bt(kx::physics::Frame{s.position, glm::quat(1, 0, 0, 0)} * shape->body_frame);
            info.m_friction = std::sqrt(0.6f);
            info.m_restitution = std::sqrt(0.1f);
            info.m_linearDamping = 0.05f;
            info.m_angularDamping = 0.05f;
            auto body = std::make_unique<btRigidBody>(info);
            if (dynamic) {
                const glm::vec3 half = (shape->bounds_max - shape->bounds_min) * 0.5f;
                const float inner = std::max(0.005f, std::min(half.x, std::min(half.y, half.z)));
                body->setCcdMotionThreshold(0.75f * inner);
                body->setCcdSweptSphereRadius(0.5f * inner);
            }
            world.addRigidBody(body.get());
            bodies.push_back(std::move(body));
            shapes.push_back(std::move(shape));
        }
    }
    ~BareWorld() {
        for (auto& b : bodies) world.removeRigidBody(b.get());
    }

    std::vector<std::shared_ptr<ColliderShape>> shapes;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
};

// The check both sides make after the timing, over this many steps of a fresh level: the bodies,
// constraint rows and substeps solved. (The two don't keep their bodies' places bit for bit, so
// those are not compared.)
constexpr int kCheckSteps = 5;

void Engine(benchmark::State& state, const char* pair, const std::vector<BodySpec>& specs) {
    benchbullet::TimeSteps(state, [&specs] { return EngineWorld(specs); }, benchbullet::kSteps, pair);
    if (state.error_occurred()) return;
    const auto fresh = EngineWorld(specs);
    const std::uint64_t before = fresh->world->StepCount();
    for (int i = 0; i < kCheckSteps; ++i) fresh->Step();
    bench::SameWork(state, pair, benchbullet::SolverWork(*kx::ImplOf(*fresh->world).world, fresh->world->StepCount() - before));
}
void Bare(benchmark::State& state, const char* pair, const std::vector<BodySpec>& specs) {
    benchbullet::TimeSteps(state, [&specs] { return std::make_unique<BareWorld>(specs); }, benchbullet::kSteps, pair);
    if (state.error_occurred()) return;
    BareWorld fresh(specs);
    for (int i = 0; i < kCheckSteps; ++i) fresh.Step();   // one substep a step: no more are asked for
    bench::SameWork(state, pair, benchbullet::SolverWork(fresh.world, kCheckSteps));
}

void BM_BoxPileEngine(benchmark::State& state) { Engine(state, "BoxPile", BoxPile()); }
void BM_BoxPileBare(benchmark::State& state) { Bare(state, "BoxPile", BoxPile()); }
void BM_RockFallEngine(benchmark::State& state) { Engine(state, "RockFall", RockFall()); }
void BM_RockFallBare(benchmark::State& state) { Bare(state, "RockFall", RockFall()); }

} // namespace

BENCHMARK(BM_BoxPileEngine)->Name("BoxPile/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoxPileBare)->Name("BoxPile/bullet")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RockFallEngine)->Name("RockFall/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RockFallBare)->Name("RockFall/bullet")->Unit(benchmark::kMillisecond)->Iterations(3);
