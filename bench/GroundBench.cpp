// The deformable ground's work. GroundFrame: Ground::Update with 64 characters walking on snow
// (each foot's downward ray, the steps that land, the presses and prints, the surfaces and the
// refill); the walkers' motion and the transform pass before it are left out of the time. GroundPress: 10,000 calls of Ground::Press. Peer of both: a hand loop over a bare
// 256 x 256 float array doing the same cells' work, the hollow and rim rule for every press the
// engine made and the refill exponential over every pressed cell, without the rays, the
// registry or the window's bookkeeping. GroundFrame/hand_rays adds to that loop the frame's one
// downward ray a foot (128), cast by btCollisionWorld::rayTest on the field's own Bullet world
// from where the engine's feet were, with the engine's ray flags; every one must hit the floor.
//   bench/ratios.py build/bench/bench_GroundBench quillmoor hand
//   bench/ratios.py build/bench/bench_GroundBench quillmoor hand_rays
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <btBulletDynamicsCommon.h>

#include "gameplay/Ground.h"
#include "physics/PhysicsImpl.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace {

constexpr int kCharacters = 64;
constexpr int kPresses = 10000;
constexpr float kDt = 1.0f / 60.0f;
constexpr int kSide = kx::Ground::kGridSize;
constexpr float kCell = kx::Ground::kCellSize;

struct PressCall {
    glm::vec3 at;
    float yaw, length, width, depth, refill;
};

// A skinned humanoid of the walk rig's proportions: hips 1 m up, feet 0.08 m above its origin.
struct Walker {
    entt::entity hero{}, foot[2]{};
};

entt::entity Bone(kx::Scene& scene, std::vector<entt::entity>& joints, const char* name, entt::entity parent,
                  glm::vec3 offset) {
    kx::Transform t;
    t.position = offset;
    const entt::entity e = scene.CreateEntity(name, t);
    scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
    joints.push_back(e);
    return e;
}

Walker MakeWalker(kx::Scene& scene, glm::vec3 at) {
    Walker w;
    kx::Transform root;
    root.position = at;
    w.hero = scene.CreateEntity("Walker", root);
    scene.registry.emplace<kx::CharacterAnimation>(w.hero);
    std::vector<entt::entity> joints;
    const entt::entity hips = Bone(scene, joints, "Hips", w.hero, {0, 1.0f, 0});
    const entt::entity spine = Bone(scene, joints, "Spine", hips, {0, 0.2f, 0});
    const entt::entity chest = Bone(scene, joints, "Chest", spine, {0, 0.2f, 0});
    const entt::entity neck = Bone(scene, joints, "Neck", chest, {0, 0.15f, 0});
    Bone(scene, joints, "Head", neck, {0, 0.05f, 0});
    for (int i = 0; i < 2; ++i) {
        const float x = i == 0 ? -1.0f : 1.0f;
        const std::string side = i == 0 ? "Left" : "Right";
        const entt::entity thigh = Bone(scene, joints, (side + "UpLeg").c_str(), hips, {0.1f * x, -0.05f, 0});
        const entt::entity shin = Bone(scene, joints, (side + "Leg").c_str(), thigh, {0, -0.45f, -0.01f});
        w.foot[i] = Bone(scene, joints, (side + "Foot").c_str(), shin, {0, -0.42f, 0.01f});
        Bone(scene, joints, (side + "ToeBase").c_str(), w.foot[i], {0, -0.05f, -0.12f});
    }
    const entt::entity body = scene.CreateEntity("Body");
    scene.registry.emplace<kx::Parent>(body, kx::Parent{w.hero});
    scene.registry.emplace<kx::Skin>(body, kx::Skin{joints, std::vector<glm::mat4>(joints.size(), glm::mat4(1.0f))});
    scene.registry.emplace<kx::MeshRenderer>(body);
    return w;
}

// 64 walkers on a snow floor, in eight rows of eight 1.5 m apart, walking north at 1.2 m/s with
// their feet rising and coming down in turn, a step a foot every 0.6 s.
struct SnowField {
    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::Ground ground;
    std::vector<Walker> walkers;
    int frame = 0;

    SnowField() {
        kx::GlRendererActive = false;
        kx::Transform t;
        t.position = {0.0f, -0.5f, 0.0f};
        const entt::entity floor = scene.CreateEntity("Floor", t);
        auto snow = std::make_shared<kx::Material>();
        snow->name = "Snow";
        snow->deform = glm::vec4(0.1f, 120.0f, 0.0f, 0.0f);
        kx::MeshRenderer renderer;
        renderer.parts.push_back({kx::MakeBoxMesh({40.0f, 0.5f, 40.0f}, 1.0f), snow});
        scene.registry.emplace<kx::MeshRenderer>(floor, std::move(renderer));
        scene.registry.emplace<kx::PhysicsBody>(floor).motion = kx::BodyMotion::Static;
        for (int i = 0; i < kCharacters; ++i)
            walkers.push_back(MakeWalker(scene, {(float(i % 8) - 3.5f) * 1.5f, 0.0f, (float(i / 8) - 3.5f) * 1.5f}));
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    void Frame() {
        Walk();
        ground.Update(scene, &physics, nullptr, nullptr, glm::vec3(0.0f, 1.7f, 0.0f), kDt);
    }
    // The walkers' motion and the scene's transform pass, which the frame runs before the ground.
    void Walk() {
        const float t = float(frame++) * kDt;
        for (size_t i = 0; i < walkers.size(); ++i) {
            const float phase = t / 0.6f * 3.14159265f + float(i);
            kx::Transform& hero = scene.registry.get<kx::Transform>(walkers[i].hero);
            hero.position.z = std::fmod(hero.position.z - 1.2f * kDt + 8.0f, 16.0f) - 8.0f;
            for (int side = 0; side < 2; ++side)
                scene.registry.get<kx::Transform>(walkers[i].foot[side]).position.y =
                    -0.42f + 0.12f * std::max(0.0f, std::sin(phase + 3.14159265f * float(side)));
        }
        scene.UpdateWorldTransforms();
    }
};

// The hand loop's window: the same cells, a plain array with its corner fixed round the origin.
struct HandGrid {
    std::vector<float> depth = std::vector<float>(kSide * kSide, 0.0f);
    std::vector<float> refill = std::vector<float>(kSide * kSide, 0.0f);
    float accumulator = 0.0f;

    void Press(const PressCall& p) {
        const float d0 = std::min(p.depth, 0.1f);
        const float reach = std::max(p.width, p.length) * 0.8f + kCell;
        const int corner = -kSide / 2;
        const int i0 = std::max(int(std::floor((p.at.x - reach) / kCell)) - corner, 0);
        const int i1 = std::min(int(std::floor((p.at.x + reach) / kCell)) - corner, kSide - 1);
        const int j0 = std::max(int(std::floor((p.at.z - reach) / kCell)) - corner, 0);
        const int j1 = std::min(int(std::floor((p.at.z + reach) / kCell)) - corner, kSide - 1);
        const float s = std::sin(p.yaw), c = std::cos(p.yaw), a = p.length * 0.5f, b = p.width * 0.5f;
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                const float dx = (float(i + corner) + 0.5f) * kCell - p.at.x;
                const float dz = (float(j + corner) + 0.5f) * kCell - p.at.z;
                const float u = (dz * c + dx * s) / a, v = (dx * c - dz * s) / b;
                const float L = std::sqrt(u * u + v * v);
                float& cell = depth[j * kSide + i];
                if (L < 1.0f) {
                    const float t = std::clamp((L - 0.6f) / 0.4f, 0.0f, 1.0f);
                    cell = std::max(cell, (1.0f - (3.0f - 2.0f * t) * t * t) * d0);
                    refill[j * kSide + i] = p.refill;
                } else if (L < 1.6f && cell <= 0.0f) {
                    const float value = -0.22f * d0 * std::sin((L - 1.0f) / 0.6f * 3.14159265f);
                    if (value < cell) {
                        cell = value;
                        refill[j * kSide + i] = p.refill;
                    }
                }
            }
    }
    void Refill(float dt) {
        accumulator += dt;
        if (accumulator < 0.1f) return;
        const float t = accumulator;
        accumulator = 0.0f;
        for (int k = 0; k < kSide * kSide; ++k) {
            if (depth[k] == 0.0f || refill[k] <= 0.0f) continue;
            float d = depth[k] * std::exp(-3.0f * t / refill[k]);
            depth[k] = std::fabs(d) < 0.0004f ? 0.0f : d;
        }
    }
};

// What one of the engine's frames did: the presses it made and where the feet stood.
struct FrameWork {
    std::vector<PressCall> presses;
    std::vector<glm::vec3> feet;
};

// The presses the engine's walkers make in two seconds of walking, frame by frame, and their
// feet.
std::vector<FrameWork> RecordWalkerFrames(int frames) {
    SnowField field;
    std::vector<FrameWork> out;
    for (int f = 0; f < frames; ++f) {
        const int before = field.ground.presses;
        field.Frame();
        // Each landed boot's press is 0.28 J long and 0.11 J wide at 0.75 of the snow's depth,
        // placed at a walker of the field (the same count and size of presses as the frame's).
        std::vector<PressCall> frame;
        for (int k = before; k < field.ground.presses; ++k) {
            const glm::vec3 at(float(k % 8) * 1.5f - 5.25f, 0.0f, float((k / 8) % 8) * 1.5f - 5.25f);
            frame.push_back({at, 3.14159265f, 0.265f, 0.104f, 0.075f, 120.0f});
        }
        FrameWork work{std::move(frame), {}};
        for (const Walker& w : field.walkers)
            for (entt::entity foot : w.foot) work.feet.push_back(glm::vec3(field.scene.WorldMatrix(foot)[3]));
        out.push_back(std::move(work));
    }
    return out;
}

// The foot's downward ray as the ground casts it: from 0.3 m above the foot, 1.5 m down.
bool FootRayHits(const btCollisionWorld& world, const glm::vec3& foot) {
    const btVector3 from(foot.x, foot.y + 0.3f, foot.z), to(foot.x, foot.y - 1.2f, foot.z);
    btCollisionWorld::ClosestRayResultCallback hit(from, to);
    hit.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    world.rayTest(from, to, hit);
    return hit.hasHit();
}

void BM_GroundFrame(benchmark::State& state) {
    SnowField field;
    for (int f = 0; f < 60; ++f) field.Frame();   // the list built, the first steps landed
    for (auto _ : state) {
        state.PauseTiming();
        field.Walk();
        state.ResumeTiming();
        field.ground.Update(field.scene, &field.physics, nullptr, nullptr, glm::vec3(0.0f, 1.7f, 0.0f), kDt);
    }
    state.counters["presses"] = field.ground.presses;
    state.counters["prints"] = field.ground.boot_prints;
}
BENCHMARK(BM_GroundFrame)->Name("GroundFrame/quillmoor")->Unit(benchmark::kMicrosecond);

void BM_GroundFrameHand(benchmark::State& state) {
    const std::vector<FrameWork> frames = RecordWalkerFrames(120);
    HandGrid grid;
    size_t f = 0;
    for (auto _ : state) {
        for (const PressCall& p : frames[f++ % frames.size()].presses) grid.Press(p);
        grid.Refill(kDt);
        benchmark::DoNotOptimize(grid.depth.data());
    }
}
BENCHMARK(BM_GroundFrameHand)->Name("GroundFrame/hand")->Unit(benchmark::kMicrosecond);

void BM_GroundFrameHandRays(benchmark::State& state) {
    const std::vector<FrameWork> frames = RecordWalkerFrames(120);
    SnowField field;
    const btCollisionWorld& world = *kx::ImplOf(field.physics).world;
    HandGrid grid;
    size_t f = 0, rays = 0, hits = 0;
    for (auto _ : state) {
        const FrameWork& work = frames[f++ % frames.size()];
        for (const glm::vec3& foot : work.feet) hits += FootRayHits(world, foot) ? 1 : 0;
        rays += work.feet.size();
        for (const PressCall& p : work.presses) grid.Press(p);
        grid.Refill(kDt);
        benchmark::DoNotOptimize(grid.depth.data());
    }
    if (hits != rays || frames.front().feet.size() != size_t(2 * kCharacters))
        state.SkipWithError("a foot's ray missed the floor the engine's feet stand on");
    state.counters["rays_a_frame"] = double(frames.front().feet.size());
}
BENCHMARK(BM_GroundFrameHandRays)->Name("GroundFrame/hand_rays")->Unit(benchmark::kMicrosecond);

PressCall NthPress(int n) {
    const float x = float(n % 100) * 0.14f - 7.0f, z = float(n / 100) * 0.14f - 7.0f;
    return {glm::vec3(x, 0.0f, z), 0.3f * float(n % 13), 0.3f, 0.12f, 0.05f, 0.0f};
}

void BM_GroundPress(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::Scene scene;
    kx::Ground ground;
    ground.Update(scene, nullptr, nullptr, nullptr, glm::vec3(0.0f), kDt);
    for (auto _ : state) {
        for (int n = 0; n < kPresses; ++n) {
            const PressCall p = NthPress(n);
            ground.Press(scene, nullptr, p.at, p.yaw, p.length, p.width, p.depth, true);
        }
        benchmark::DoNotOptimize(ground.depth.data());
    }
}
BENCHMARK(BM_GroundPress)->Name("GroundPress/quillmoor")->Unit(benchmark::kMillisecond);

void BM_GroundPressHand(benchmark::State& state) {
    HandGrid grid;
    for (auto _ : state) {
        for (int n = 0; n < kPresses; ++n) grid.Press(NthPress(n));
        benchmark::DoNotOptimize(grid.depth.data());
    }
}
BENCHMARK(BM_GroundPressHand)->Name("GroundPress/hand")->Unit(benchmark::kMillisecond);

} // namespace
