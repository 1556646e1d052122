// The player's character walking a course (stairs, a ramp, a moving platform and a crate it
// pushes) for 10,000 substeps, against Bullet's own kinematic character controller walking the
// same course in a bare Bullet world. Both worlds step their bodies too; the engine's character
// does more per substep (its ground velocity, contact solving, stair and floor tests, sensors and
// events), and the figure to watch is the ratio of the time per substep.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>

#include "BareBullet.h"
#include "SameWork.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace {

using kx::physics::Bt;

constexpr int kSubsteps = 10000;
constexpr float kStep = 1.0f / 60.0f;
constexpr int kLeg = 160;             // substeps of one leg: out right, back, out left, back
constexpr float kWalkSpeed = 3.0f;

struct Block {
    glm::vec3 centre, half;
    kx::BodyMotion motion;
    float mass = 0.0f;
};

// Along x: a ramp up to a landing on the left, the moving platform, the crate half in the way,
// five stairs of 0.3 m on the right.
std::vector<Block> Course() {
    std::vector<Block> out{{{0, -0.5f, 0}, {40, 0.5f, 40}, kx::BodyMotion::Static}};
    for (int i = 0; i < 5; ++i)
        out.push_back({{7.0f + 0.4f * i, 0.15f + 0.15f * i, 0}, {0.2f, 0.15f + 0.15f * i, 6.0f},
                       kx::BodyMotion::Static});
    out.push_back({{-6.0f, 0.5f, 0}, {2.5f, 0.1f, 6.0f}, kx::BodyMotion::Static});   // tilted below
    out.push_back({{-1.5f, 0.05f, 0}, {1.0f, 0.05f, 1.0f}, kx::BodyMotion::Kinematic});
    out.push_back({{3.0f, 0.5f, 0.7f}, {0.5f, 0.5f, 0.5f}, kx::BodyMotion::Dynamic, 20.0f});
    out.push_back({{-10.4f, 0.725f, 0}, {2.1f, 0.725f, 6.0f}, kx::BodyMotion::Static});   // the ramp's top
    return out;
}
const glm::quat kRampTilt = glm::angleAxis(glm::radians(-20.0f), glm::vec3(0, 0, 1));
constexpr std::size_t kRamp = 6, kPlatform = 7;

glm::vec3 PlatformAt(int substep) {
    return glm::vec3(-1.5f, 0.05f, 0.8f * std::sin(0.02f * static_cast<float>(substep)));
}
glm::vec3 WalkAt(int substep) {
    const int leg = (substep / kLeg) % 4;
    return glm::vec3(leg == 0 || leg == 3 ? kWalkSpeed : -kWalkSpeed, 0.0f, 0.0f);
}

// What both sides report after the timing: the substeps walked over the course's blocks. (The two
// characters don't end in the same place: Bullet's moves by exactly its walk each step, the
// engine's speeds up and slows down, climbs, rides and pushes, and its back-and-forth legs drift.)
std::string CourseWork(std::uint64_t substeps, size_t blocks) {
    return std::to_string(substeps) + " substeps over " + std::to_string(blocks) + " blocks";
}

void EngineCourse(benchmark::State& state) {
    std::uint64_t substeps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<kx::Scene>();
        auto world = std::make_unique<kx::PhysicsWorld>();
        const std::vector<Block> blocks = Course();
        std::vector<entt::entity> entities;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            kx::Transform t;
            t.position = blocks[i].centre;
            if (i == kRamp) t.rotation = kRampTilt;
            const entt::entity e = scene->CreateEntity("Block", t);
            kx::MeshRenderer r;
            r.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(blocks[i].half, 1.0f), nullptr});
            scene->registry.emplace<kx::MeshRenderer>(e, std::move(r));
            kx::PhysicsBody body;
            body.motion = blocks[i].motion;
            body.shape = kx::BodyShape::Box;
            body.mass = blocks[i].mass;
            scene->registry.emplace<kx::PhysicsBody>(e, body);
            entities.push_back(e);
        }
        scene->UpdateWorldTransforms();
        world->BuildLevel(*scene);
        world->CreatePlayer(glm::vec3(0, 0.1f, 0), scene->CreateEntity("Player", kx::Transform{}));
        kx::MoveIntent move;
        state.ResumeTiming();
        for (int i = 0; i < kSubsteps; ++i) {
            scene->registry.get<kx::Transform>(entities[kPlatform]).position = PlatformAt(i);
            scene->UpdateWorldTransforms();
            move.desired_velocity = WalkAt(i);
            world->Step(kStep, *scene, move);
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(world->PlayerPosition());
        substeps = world->StepCount();
        world.reset();
        scene.reset();
        state.ResumeTiming();
    }
    bench::SameWork(state, "character/course", CourseWork(substeps, Course().size()));
}

// The same course in a bare Bullet world with the engine's world settings.
struct BareCourse : BareBulletWorld {
    BareCourse() {
        broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghost_pairs);
        const std::vector<Block> blocks = Course();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            auto shape = std::make_unique<btBoxShape>(Bt(b.half));
            const bool dynamic = b.motion == kx::BodyMotion::Dynamic;
            btVector3 inertia(0, 0, 0);
            if (dynamic) shape->calculateLocalInertia(b.mass, inertia);
            btRigidBody::btRigidBodyConstructionInfo info(dynamic ? b.mass : 0.0f, nullptr, shape.get(), inertia);
            info.m_startWorldTransform =
                btTransform(i == kRamp ? Bt(kRampTilt) : btQuaternion::getIdentity(), Bt(b.centre));
            auto body = std::make_unique<btRigidBody>(info);
            if (b.motion == kx::BodyMotion::Kinematic) {
                body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
                body->setActivationState(DISABLE_DEACTIVATION);
            }
            world.addRigidBody(body.get());
            bodies.push_back(std::move(body));
            shapes.push_back(std::move(shape));
        }
        ghost.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 1.0f, 0)));
        ghost.setCollisionShape(&capsule);
        ghost.setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
        character = std::make_unique<btKinematicCharacterController>(&ghost, &capsule, 0.45f);
        character->setGravity(btVector3(0, -9.81f, 0));
        character->setMaxSlope(btRadians(50.0f));
        world.addCollisionObject(&ghost, btBroadphaseProxy::CharacterFilter,
                                 btBroadphaseProxy::StaticFilter | btBroadphaseProxy::DefaultFilter);
        world.addAction(character.get());
    }
    ~BareCourse() {
        world.removeAction(character.get());
        world.removeCollisionObject(&ghost);
        for (auto& b : bodies) world.removeRigidBody(b.get());
    }

    btGhostPairCallback ghost_pairs;
    std::vector<std::unique_ptr<btCollisionShape>> shapes;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    btCapsuleShape capsule{0.3f, 1.2f};
    btPairCachingGhostObject ghost;
    std::unique_ptr<btKinematicCharacterController> character;
};

void BulletCourse(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bare = std::make_unique<BareCourse>();
        state.ResumeTiming();
        for (int i = 0; i < kSubsteps; ++i) {
            btRigidBody& platform = *bare->bodies[kPlatform];
            platform.setWorldTransform(btTransform(btQuaternion::getIdentity(), Bt(PlatformAt(i))));
            bare->character->setWalkDirection(Bt(WalkAt(i) * kStep));
            bare->world.stepSimulation(kStep, 0);
        }
        state.PauseTiming();
        benchmark::DoNotOptimize(bare->ghost.getWorldTransform().getOrigin().x());
        bare.reset();
        state.ResumeTiming();
    }
    // One substep a step: no more are asked for.
    bench::SameWork(state, "character/course", CourseWork(kSubsteps, Course().size()));
}

} // namespace

BENCHMARK(EngineCourse)->Name("character/course/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BulletCourse)->Name("character/course/bullet")->Unit(benchmark::kMillisecond)->Iterations(3);
