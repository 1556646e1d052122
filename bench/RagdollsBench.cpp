// Ragdolls in the physics world's step against a bare Bullet world holding the same bodies and
// the same hinge and cone-twist constraints: twelve generated 16-part ragdolls dropped onto a
// floor, stepped 600 times at 1/60 s. The engine's side runs PhysicsWorld::Step and
// Ragdolls::Tick (reading the poses and writing every bone); the bare side only steps Bullet.
// The figure to watch is the ratio of the two.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BareBullet.h"
#include "BulletWork.h"
#include "SameWork.h"
#include "../tests/scene/HumanoidEntity.h"
#include "physics/RagdollImpl.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"

namespace {

constexpr int kRagdolls = 12;

// The floor and twelve ragdolls, built (the first tick made their bodies).
struct RagdollLevel : benchbullet::EngineLevel {
    RagdollLevel() {
        const std::shared_ptr<kx::Mesh> slab = kx::MakeBoxMesh(glm::vec3(30.0f, 0.5f, 30.0f), 1.0f);
        kx::Transform t;
        t.position = glm::vec3(0, -0.5f, 0);
        const entt::entity floor = scene->CreateEntity("Floor", t);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{slab, nullptr});
        scene->registry.emplace<kx::MeshRenderer>(floor, std::move(r));
        kx::PhysicsBody body;
        body.motion = kx::BodyMotion::Static;
        body.shape = kx::BodyShape::Box;
        scene->registry.emplace<kx::PhysicsBody>(floor, body);
        std::vector<entt::entity> characters;
        for (int i = 0; i < kRagdolls; ++i)
            characters.push_back(kx::test::AddHumanoid(*scene, glm::vec3(2.0f * (i % 4), 0.3f * (i / 4), 2.0f * (i / 4))).root);
        scene->UpdateWorldTransforms();
        world->BuildLevel(*scene);
        ragdolls->Attach(*world);
        for (entt::entity c : characters) ragdolls->GoLimp(*scene, *world, c, {});
        ragdolls->Tick(*scene, *world, benchbullet::kStep);
    }
    void Step() {
        world->Step(benchbullet::kStep, *scene, move);
        if (ragdolls->Tick(*scene, *world, benchbullet::kStep)) scene->UpdateWorldTransforms();
    }
    std::unique_ptr<kx::Ragdolls> ragdolls = std::make_unique<kx::Ragdolls>();
};

// The same bodies and joints in a bare world: each ragdoll body copied with its shape, mass,
// inertia, pose, velocity and materials, each hinge and cone-twist with its frames and limits.
// The engine holds each cone joint's relative spin back like friction (with its pose motors off, as
// here): three angular rows, each's impulse within the joint's friction. The same rows for the
// bare world's cone joints.
class JointFriction final : public btTypedConstraint {
public:
    JointFriction(btRigidBody& a, btRigidBody& b, btScalar impulse)
        : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b), impulse_(impulse) {}
    void getInfo1(btConstraintInfo1* info) override {
        info->m_numConstraintRows = 3;
        info->nub = 3;
    }
    void getInfo2(btConstraintInfo2* info) override {
        const btVector3 axes[3] = {btVector3(1, 0, 0), btVector3(0, 1, 0), btVector3(0, 0, 1)};
        for (int r = 0; r < 3; ++r) {
            const int at = r * info->rowskip;
            for (int i = 0; i < 3; ++i) {
                info->m_J1angularAxis[at + i] = -axes[r][i];
                info->m_J2angularAxis[at + i] = axes[r][i];
            }
            info->m_constraintError[at] = 0;
            info->cfm[at] = 0;
            info->m_lowerLimit[at] = -impulse_;
            info->m_upperLimit[at] = impulse_;
        }
    }
    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0; }

private:
    btScalar impulse_;
};

// A joint's friction is a fixed impulse a kilogram of its child a substep: the ragdoll's hinges
// carry it as their motors' limit.
btScalar FrictionPerKg(const kx::RagdollInstance& instance) {
    for (std::size_t c = 0; c < instance.ragdoll->joints.size(); ++c)
        if (auto* h = dynamic_cast<btHingeConstraint*>(instance.ragdoll->joints[c].get()))
            return h->getMaxMotorImpulse() * h->getRigidBodyB().getInvMass();
    return 0;
}

struct BareRagdolls : benchbullet::BareBulletWorld {
    BareRagdolls() {
        kx::PhysicsWorld::Impl& m = kx::ImplOf(*level.world);
        benchbullet::CopyEngineBodies(*level.world, world, bodies);
        for (const auto& instance : level.ragdolls->impl->instances) {
            std::vector<btRigidBody*> copies;
            for (kx::PhysicsBodyId id : instance->ragdoll->bodies) {
                auto body = benchbullet::CopyBody(*m.bodies.Body(id), 0.05f, 0.6f);
                world.addRigidBody(body.get());
                copies.push_back(body.get());
                bodies.push_back(std::move(body));
            }
            const auto& def = *instance->definition;
            const btScalar friction_per_kg = FrictionPerKg(*instance);
            for (std::size_t c = 0; c < instance->ragdoll->joints.size(); ++c) {
                const auto j = static_cast<std::size_t>(instance->ragdoll->constraint_part[c]);
                btRigidBody& a = *copies[static_cast<std::size_t>(def.parts[j].parent)];
                btRigidBody& b = *copies[j];
                std::unique_ptr<btTypedConstraint> copy;
                if (auto* h = dynamic_cast<btHingeConstraint*>(instance->ragdoll->joints[c].get())) {
                    auto hinge = std::make_unique<btHingeConstraint>(a, b, h->getAFrame(), h->getBFrame());
                    hinge->setLimit(h->getLowerLimit(), h->getUpperLimit());
                    hinge->enableAngularMotor(true, 0.0f, h->getMaxMotorImpulse());
                    copy = std::move(hinge);
                } else {
                    auto* k = static_cast<btConeTwistConstraint*>(instance->ragdoll->joints[c].get());
                    auto cone = std::make_unique<btConeTwistConstraint>(a, b, k->getAFrame(), k->getBFrame());
                    cone->setLimit(k->getSwingSpan1(), k->getSwingSpan2(), k->getTwistSpan());
                    copy = std::move(cone);
                    const btScalar mass = b.getInvMass() > 0 ? 1 / b.getInvMass() : 0;
                    auto friction = std::make_unique<JointFriction>(a, b, friction_per_kg * mass);
                    world.addConstraint(friction.get(), true);
                    constraints.push_back(std::move(friction));
                }
                world.addConstraint(copy.get(), true);   // a parent and its child pass through each other
                constraints.push_back(std::move(copy));
            }
        }
    }
    ~BareRagdolls() {
        for (auto& c : constraints) world.removeConstraint(c.get());
        for (auto& b : bodies) world.removeRigidBody(b.get());
    }

    RagdollLevel level;   // builds the bodies and owns their shapes; not stepped
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;
};

// The check both sides make after the timing, over this many steps of a fresh level: the bodies in
// the simulation, the rows its solver's constraints hold and the substeps it took. (The two don't
// keep their bodies' places bit for bit, so those are not compared.)
constexpr int kCheckSteps = 5;

void BM_RagdollsEngine(benchmark::State& state) {
    benchbullet::TimeSteps(state, [] { return std::make_unique<RagdollLevel>(); }, benchbullet::kSteps, "Ragdolls");
    if (state.error_occurred()) return;
    RagdollLevel fresh;
    const std::uint64_t before = fresh.world->StepCount();
    for (int i = 0; i < kCheckSteps; ++i) fresh.Step();
    bench::SameWork(state, "Ragdolls", benchbullet::SolverWork(*kx::ImplOf(*fresh.world).world, fresh.world->StepCount() - before));
}
void BM_RagdollsBare(benchmark::State& state) {
    benchbullet::TimeSteps(state, [] { return std::make_unique<BareRagdolls>(); }, benchbullet::kSteps, "Ragdolls");
    if (state.error_occurred()) return;
    BareRagdolls fresh;
    for (int i = 0; i < kCheckSteps; ++i) fresh.Step();   // one substep a step: no more are asked for
    bench::SameWork(state, "Ragdolls", benchbullet::SolverWork(fresh.world, kCheckSteps));
}

} // namespace

BENCHMARK(BM_RagdollsEngine)->Name("Ragdolls/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RagdollsBare)->Name("Ragdolls/bullet")->Unit(benchmark::kMillisecond)->Iterations(5);
