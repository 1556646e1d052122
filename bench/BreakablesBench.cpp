// The breakables: breaking an object of 64 hull pieces (bodies made) beside Bullet making the
// same 64 convex-hull bodies by itself (both sides checked to make the same bodies first), the record of a 400-piece structure, and a frame's impacts
// (4,096 contacts) with 300 loose pieces.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/scene/BoxEntity.h"
#include "BareBullet.h"
#include "physics/Breakables.h"
#include "render_data/Mesh.h"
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

    // The level as it starts: its bodies built, then (when `started`) the breakables' pieces
    // hidden, their shapes made for the break.
    explicit CrateLevel(bool started = true) {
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
        if (started) breakables.HideWholePieces(scene, *level.world);
    }

    bool Break() {
        return breakables.Break(*level.scene, *level.world, nullptr, crate, glm::vec3(0.0f), 500.0f, 1.0f);
    }
};

// What one hull body is, as both sides must make it: the hull's points, its margin, the mass,
// the inertia, the material and whether it is in the world.
struct HullBody {
    int points = 0;
    float margin = 0.0f, mass = 0.0f, friction = 0.0f, restitution = 0.0f;
    glm::vec3 inertia{0.0f}, half{0.0f};   // `half`: of the hull's points, without the margin
    bool in_world = false;
};

bool Near(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::max(std::fabs(a), std::fabs(b))); }
bool Near(const glm::vec3& a, const glm::vec3& b) { return Near(a.x, b.x) && Near(a.y, b.y) && Near(a.z, b.z); }

bool Same(const HullBody& a, const HullBody& b) {
    return a.points == b.points && Near(a.margin, b.margin) && Near(a.mass, b.mass) && Near(a.friction, b.friction) &&
           Near(a.restitution, b.restitution) && Near(a.inertia, b.inertia) && Near(a.half, b.half) &&
           a.in_world == b.in_world;
}

HullBody DescribeHull(const btRigidBody& body, const btCollisionWorld& world) {
    HullBody out;
    const auto* hull = body.getCollisionShape()->getShapeType() == CONVEX_HULL_SHAPE_PROXYTYPE
                           ? static_cast<const btConvexHullShape*>(body.getCollisionShape())
                           : nullptr;
    if (!hull) return out;
    out.points = hull->getNumPoints();
    btVector3 lo(1e30f, 1e30f, 1e30f), hi(-1e30f, -1e30f, -1e30f);
    for (int i = 0; i < hull->getNumPoints(); ++i) {
        lo.setMin(hull->getUnscaledPoints()[i]);
        hi.setMax(hull->getUnscaledPoints()[i]);
    }
    out.half = glm::vec3((hi.x() - lo.x()) / 2, (hi.y() - lo.y()) / 2, (hi.z() - lo.z()) / 2);
    out.margin = hull->getMargin();
    out.mass = body.getInvMass() > 0 ? 1 / body.getInvMass() : 0;
    const btVector3 inverse = body.getInvInertiaDiagLocal();
    out.inertia = glm::vec3(1 / inverse.x(), 1 / inverse.y(), 1 / inverse.z());
    out.friction = body.getFriction();
    out.restitution = body.getRestitution();
    out.in_world = body.getBroadphaseHandle() != nullptr && world.getCollisionObjectArray().findLinearSearch(
                                                                const_cast<btRigidBody*>(&body)) < world.getNumCollisionObjects();
    return out;
}

// The engine's pieces after a break, in no particular order.
std::vector<HullBody> EngineHulls(CrateLevel& crate) {
    std::vector<HullBody> hulls;
    kx::PhysicsWorld::Impl& m = kx::ImplOf(*crate.level.world);
    for (const auto& [entity, record] : m.records)
        if (crate.level.scene->registry.all_of<kx::BreakablePiece>(entity))
            hulls.push_back(DescribeHull(*m.RigidBody(record), *m.world));
    return hulls;
}

// Times `work` on a fresh `Setup` each iteration; making and destroying it are not timed.
template <typename Setup, typename Work> void TimeOnFresh(benchmark::State& state, Work work) {
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>();
        state.ResumeTiming();
        work(*setup);
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
}

// The engine's break, timed with its bodies made; the level's start (shapes kept) is not.
void BreakQuillmoor(benchmark::State& state) {
    TimeOnFresh<CrateLevel>(state, [](CrateLevel& crate) { crate.Break(); });
}

// The piece hull Bullet alone is given: what the engine's break makes of a piece, the corners of
// its box shrunk to 90 % and drawn in by the rounding Bullet adds back, a solid box's inertia.
constexpr float kHullMargin = 0.045f;
constexpr float kHullHalf = 0.09f - kHullMargin;
constexpr float kPieceMass = 400.0f * 0.2f * 0.2f * 0.2f;

// Bullet alone: 64 hulls of the pieces' shrunk corners, each a dynamic body in the world.
struct BareHulls {
    std::unique_ptr<BareBulletWorld> world = std::make_unique<BareBulletWorld>();
    std::vector<std::unique_ptr<btConvexHullShape>> shapes;
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> bodies;

    void Make() {
        for (int i = 0; i < kPieces; ++i) {
            auto shape = std::make_unique<btConvexHullShape>();
            for (int corner = 0; corner < 8; ++corner)
                shape->addPoint(btVector3(corner & 1 ? kHullHalf : -kHullHalf, corner & 2 ? kHullHalf : -kHullHalf,
                                          corner & 4 ? kHullHalf : -kHullHalf),
                                false);
            shape->recalcLocalAabb();
            shape->setMargin(kHullMargin);
            // The solid box the hull and its rounding make: (2h)^2 m / 12 for each of the other axes.
            const btScalar side = 2 * (kHullHalf + kHullMargin);
            const btScalar across = kPieceMass * (side * side + side * side) / 12;
            const glm::vec3 c = PieceCentre(i);
            auto motion = std::make_unique<btDefaultMotionState>(
                btTransform(btQuaternion::getIdentity(), btVector3(c.x, c.y, c.z)));
            btRigidBody::btRigidBodyConstructionInfo info(kPieceMass, motion.get(), shape.get(),
                                                          btVector3(across, across, across));
            info.m_friction = 0.7f;
            info.m_restitution = 0.15f;
            auto body = std::make_unique<btRigidBody>(info);
            body->setLinearVelocity(btVector3(0, 5, 0));
            world->world.addRigidBody(body.get());
            shapes.push_back(std::move(shape));
            motions.push_back(std::move(motion));
            bodies.push_back(std::move(body));
        }
    }

    ~BareHulls() {
        for (auto& body : bodies) world->world.removeRigidBody(body.get());
    }
};

void BreakBullet(benchmark::State& state) {
    TimeOnFresh<BareHulls>(state, [](BareHulls& hulls) { hulls.Make(); });
}

// Bullet alone with the crate's level started beside it, as the engine's break has it: the same
// 64 bodies, made after a level was built. Bullet's adds cost a third more in a process that has
// just built a level (the memory its broad phase and pair cache are given is no longer the warm,
// freshly freed memory of the world before) whichever world they go into: that share of the
// break is the process's state, not the engine's world settings.
struct BareHullsBesideLevel {
    CrateLevel level;   // built first, kept while the hulls are made
    BareHulls hulls;
    void Make() { hulls.Make(); }
};

void BreakBulletBesideLevel(benchmark::State& state) {
    TimeOnFresh<BareHullsBesideLevel>(state, [](BareHullsBesideLevel& hulls) { hulls.Make(); });
}

// Both sides make the same 64 bodies: every engine piece is one of Bullet's hulls.
bool SameHullBodies(std::string& why) {
    CrateLevel crate;
    if (!crate.Break()) {
        why = "the crate did not break";
        return false;
    }
    BareHulls bare;
    bare.Make();
    const std::vector<HullBody> ours = EngineHulls(crate);
    if (ours.size() != bare.bodies.size()) {
        why = "the break made " + std::to_string(ours.size()) + " piece bodies, Bullet 64";
        return false;
    }
    const HullBody theirs = DescribeHull(*bare.bodies[0], bare.world->world);
    for (const HullBody& hull : ours) {
        if (!Same(hull, theirs)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "a piece is %d points (half %g, margin %g), %g kg, inertia %g %g %g; Bullet's %d (half %g, "
                          "margin %g), %g kg, inertia %g",
                          hull.points, hull.half.x, hull.margin, hull.mass, hull.inertia.x, hull.inertia.y,
                          hull.inertia.z, theirs.points, theirs.half.x, theirs.margin, theirs.mass, theirs.inertia.x);
            why = text;
            return false;
        }
    }
    return true;
}

template <void (*Timed)(benchmark::State&)>
void Checked(benchmark::State& state) {
    static std::string why;
    static const bool same = SameHullBodies(why);
    if (!same) {
        state.SkipWithError(why.c_str());
        return;
    }
    Timed(state);
}

BENCHMARK(Checked<BreakQuillmoor>)->Name("break64/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(Checked<BreakBullet>)->Name("break64/bullet")->Unit(benchmark::kMicrosecond);
// The same pair with Bullet's bodies made beside a level, as the engine's are.
BENCHMARK(Checked<BreakQuillmoor>)->Name("break64_beside_level/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(Checked<BreakBulletBesideLevel>)->Name("break64_beside_level/bullet")->Unit(benchmark::kMicrosecond);

// What the level's start adds for the break: the 64 pieces hidden and their hulls made.
void BM_LevelStartOf64HullPieces(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto crate = std::make_unique<CrateLevel>(false);
        state.ResumeTiming();
        crate->breakables.HideWholePieces(*crate->level.scene, *crate->level.world);
        state.PauseTiming();
        crate.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LevelStartOf64HullPieces)->Unit(benchmark::kMicrosecond);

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
