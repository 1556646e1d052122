// The character IK pass against a hand-written loop doing the same solves on plain arrays.
//
// 100 humanoids stand on a ramp, each with a look goal, two hand goals, foot placement and a
// four-bone tail chain; one iteration is 600 frames. "quillmoor" runs UpdateCharacterIk and the
// world-transform refresh the frame runs after it; "arrays" keeps each character's bones as
// plain positions and rotations and does per frame the same work: the two foot rays, two leg and
// two arm limb solves, a 16-round FABRIK over the tail, the look's clamped and smoothed turn
// shared over chest, neck and head, and a forward-kinematics pass over every bone.
//
//   bench/ratios.py build/bench/bench_CharacterIkBench quillmoor arrays
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "SameWork.h"
#include "gameplay/CharacterIk.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;

constexpr int kCharacters = 100;
constexpr int kFrames = 600;
constexpr float kDt = 1.0f / 60.0f;

// One humanoid's bones: name, parent index (-1: the character), offset from the parent.
struct BoneDef {
    const char* name;
    int parent;
    glm::vec3 offset;
};
const std::vector<BoneDef>& Skeleton() {
    static const std::vector<BoneDef> bones = [] {
        std::vector<BoneDef> b = {
            {"Hips", -1, {0, 1.0f, 0}},        {"Spine", 0, {0, 0.2f, 0}},          {"Chest", 1, {0, 0.2f, 0}},
            {"Neck", 2, {0, 0.15f, 0}},        {"Head", 3, {0, 0.05f, 0}},          {"LeftUpLeg", 0, {-0.1f, -0.05f, 0}},
            {"LeftLeg", 5, {0, -0.45f, 0.01f}}, {"LeftFoot", 6, {0, -0.42f, -0.01f}}, {"RightUpLeg", 0, {0.1f, -0.05f, 0}},
            {"RightLeg", 8, {0, -0.45f, 0.01f}}, {"RightFoot", 9, {0, -0.42f, -0.01f}}, {"LeftArm", 2, {-0.2f, 0.1f, 0}},
            {"LeftForeArm", 11, {-0.28f, 0, 0.01f}}, {"LeftHand", 12, {-0.25f, 0, -0.01f}}, {"RightArm", 2, {0.2f, 0.1f, 0}},
            {"RightForeArm", 14, {0.28f, 0, 0.01f}}, {"RightHand", 15, {0.25f, 0, -0.01f}}, {"Tail1", 0, {0, 0, 0.1f}},
            {"Tail2", 17, {0, 0, 0.15f}},       {"Tail3", 18, {0, 0, 0.15f}},         {"Tail4", 19, {0, 0, 0.15f}},
        };
        return b;
    }();
    return bones;
}
enum Bone { Hips, Spine, Chest, Neck, Head, LThigh, LShin, LFoot, RThigh, RShin, RFoot, LUpper, LFore, LHand, RUpper, RFore, RHand, T1, T2, T3, T4 };

glm::vec3 Spot(int i) { return glm::vec3(static_cast<float>(i % 10) * 2.0f - 9.0f, 0.0f, static_cast<float>(i / 10) * 2.0f - 9.0f); }
glm::vec3 LookPoint(int i) { return Spot(i) + glm::vec3(-2.0f, 1.7f, -3.0f); }
glm::vec3 HandPoint(int i, int side) { return Spot(i) + glm::vec3(side ? 0.45f : -0.45f, 1.2f, -0.2f); }
glm::vec3 TailPoint(int i) { return Spot(i) + glm::vec3(0.3f, 1.3f, 0.35f); }

// A ramp under everyone: a box tilted 10 degrees about X.
void AddRamp(Scene& scene) {
    Transform t;
    t.position = glm::vec3(0, -0.5f, 0);
    t.rotation = glm::angleAxis(glm::radians(10.0f), glm::vec3(1, 0, 0));
    const entt::entity ramp = scene.CreateEntity("Ramp", t);
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(15, 0.5f, 15), 1.0f), nullptr});
    scene.registry.emplace<MeshRenderer>(ramp, std::move(renderer));
    PhysicsBody body;
    body.motion = BodyMotion::Static;
    body.shape = BodyShape::Box;
    scene.registry.emplace<PhysicsBody>(ramp, body);
}

struct World {
    Scene scene;
    PhysicsWorld physics;
    std::vector<std::vector<entt::entity>> skeletons;   // each character's bones
    World() {
        GlRendererActive = false;
        AddRamp(scene);
        for (int i = 0; i < kCharacters; ++i) {
            Transform root;
            root.position = Spot(i);
            const entt::entity hero = scene.CreateEntity("Hero" + std::to_string(i), root);
            std::vector<entt::entity> bones;
            for (const BoneDef& d : Skeleton()) {
                Transform t;
                t.position = d.offset;
                const entt::entity e = scene.CreateEntity(d.name, t);
                scene.registry.emplace<Parent>(e, Parent{d.parent < 0 ? hero : bones[d.parent]});
                bones.push_back(e);
            }
            skeletons.push_back(bones);
            const entt::entity skin = scene.CreateEntity("Body");
            scene.registry.emplace<Parent>(skin, Parent{hero});
            scene.registry.emplace<Skin>(skin, Skin{bones, std::vector<glm::mat4>(bones.size(), glm::mat4(1.0f))});
            CharacterIK& ik = scene.registry.emplace<CharacterIK>(hero);
            ik.look.active = true;
            ik.look.point = LookPoint(i);
            for (int side = 0; side < 2; ++side) {
                ik.hands[side].active = true;
                ik.hands[side].point = HandPoint(i, side);
            }
            ik.foot_enabled = true;
            IkChain tail;
            tail.name = "Tail4";
            tail.bones = 3;
            tail.target.active = true;
            tail.target.point = TailPoint(i);
            ik.chains.push_back(tail);
        }
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
};

// The bones whose places the solves decide: the head, the hands, the feet and the tail's tip.
constexpr int kEnds[] = {4, 13, 16, 7, 10, 20};
// The frames a fresh world plays after the timing for the check, the same on both sides.
constexpr int kCheckFrames = 30;
// The check sums how far each of those bones is from its character's spot. The two sides smooth
// the hips' drop and the look's turn each in its own way, so they differ by tenths of a millimetre
// a bone; a solve left out moves its bones by centimetres.
constexpr double kReachTolerance = 2e-4;

void QuillmoorFrame(World& world) {
    const glm::vec3 camera(0, 1.7f, 0);
    UpdateCharacterIk(world.scene, &world.physics, camera, kDt, 60.0f);
    world.scene.UpdateWorldTransforms();
}

void Quillmoor(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        for (int frame = 0; frame < kFrames; ++frame) QuillmoorFrame(world);
    }
    World fresh;
    for (int frame = 0; frame < kCheckFrames; ++frame) QuillmoorFrame(fresh);
    double reach = 0.0;
    for (int i = 0; i < kCharacters; ++i)
        for (int end : kEnds) {
            const entt::entity bone = fresh.skeletons[static_cast<size_t>(i)][static_cast<size_t>(end)];
            reach += glm::length(glm::vec3(fresh.scene.registry.get<WorldTransform>(bone).world[3]) - Spot(i));
        }
    bench::SameWork(state, "CharacterIk", reach, kReachTolerance);
}
BENCHMARK(Quillmoor)->Name("CharacterIk/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the peer: plain arrays

struct Body {
    glm::vec3 root;
    std::array<glm::quat, 21> local;     // animated local rotations (all identity here)
    std::array<glm::vec3, 21> offset;    // local offsets
    std::array<glm::vec3, 21> position;  // world
    std::array<glm::quat, 21> rotation;  // world
    glm::quat head_turn{1, 0, 0, 0};
    float hips_drop = 0.0f;
};

void Forward(Body& b) {
    const auto& defs = Skeleton();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const int p = defs[i].parent;
        const glm::vec3 parent_at = p < 0 ? b.root : b.position[p];
        const glm::quat parent_rot = p < 0 ? glm::quat(1, 0, 0, 0) : b.rotation[p];
        b.position[i] = parent_at + parent_rot * b.offset[i];
        b.rotation[i] = parent_rot * b.local[i];
    }
}

// Turns bone i (and, through Forward, its children) by a world turn.
void Turn(Body& b, int i, const glm::quat& turn) {
    const int p = Skeleton()[i].parent;
    const glm::quat parent_rot = p < 0 ? glm::quat(1, 0, 0, 0) : b.rotation[p];
    b.rotation[i] = glm::normalize(turn * b.rotation[i]);
    b.local[i] = glm::normalize(glm::inverse(parent_rot) * b.rotation[i]);
}

void Limb(Body& b, int a_i, int b_i, int c_i, const glm::vec3& goal, const glm::vec3& pole) {
    const glm::vec3 a = b.position[a_i], m0 = b.position[b_i], c = b.position[c_i];
    const float l1 = glm::length(m0 - a), l2 = glm::length(c - m0);
    const float dist = glm::length(goal - a);
    const glm::vec3 d = (goal - a) / dist;
    glm::vec3 n = (pole - a) - d * glm::dot(pole - a, d);
    n = glm::normalize(n);
    const float r = std::clamp(dist, std::abs(l1 - l2) + 1e-4f, (l1 + l2) * 0.9995f);
    const float ca = std::clamp((l1 * l1 + r * r - l2 * l2) / (2 * l1 * r), -1.0f, 1.0f);
    const glm::vec3 m = a + d * (l1 * ca) + n * (l1 * std::sqrt(std::max(0.0f, 1 - ca * ca)));
    const glm::quat q1 = RotationBetweenDirections(m0 - a, m - a);
    Turn(b, a_i, q1);
    b.rotation[b_i] = glm::normalize(q1 * b.rotation[b_i]);
    const glm::vec3 c1 = m + q1 * (c - m0);
    const glm::quat q2 = RotationBetweenDirections(c1 - m, (a + d * r) - m);
    Turn(b, b_i, q2);
}

void Fabrik(Body& b) {
    const int chain[4] = {T1, T2, T3, T4};
    std::array<glm::vec3, 4> p;
    std::array<float, 3> l;
    for (int i = 0; i < 4; ++i) p[i] = b.position[chain[i]];
    for (int i = 0; i < 3; ++i) l[i] = glm::length(p[i + 1] - p[i]);
    const glm::vec3 goal = TailPoint(static_cast<int>((b.root.x + 9) / 2) + 10 * static_cast<int>((b.root.z + 9) / 2));
    const glm::vec3 start = p[0];
    for (int round = 0; round < 16 && glm::length(goal - p[3]) > 1e-4f; ++round) {
        p[3] = goal;
        for (int i = 3; i > 0; --i) p[i - 1] = p[i] + glm::normalize(p[i - 1] - p[i] + glm::vec3(1e-7f)) * l[i - 1];
        p[0] = start;
        for (int i = 0; i < 3; ++i) p[i + 1] = p[i] + glm::normalize(p[i + 1] - p[i] + glm::vec3(1e-7f)) * l[i];
    }
    for (int i = 0; i < 3; ++i) {
        Turn(b, chain[i], RotationBetweenDirections(b.position[chain[i + 1]] - b.position[chain[i]], p[i + 1] - p[i]));
        Forward(b);  // positions read after the earlier bones moved
    }
}

// The peer's world: the physics for the rays and every character's bones as arrays.
struct ArrayWorld {
    World world;
    std::vector<Body> bodies = std::vector<Body>(kCharacters);
    ArrayWorld() {
        for (int i = 0; i < kCharacters; ++i) {
            bodies[i].root = Spot(i);
            for (std::size_t j = 0; j < Skeleton().size(); ++j) bodies[i].offset[j] = Skeleton()[j].offset;
        }
    }

    void Frame() {
        for (int i = 0; i < kCharacters; ++i) {
            Body& b = bodies[i];
            b.local.fill(glm::quat(1, 0, 0, 0));  // the clips' pose, the hips where the clip has them:
            b.offset[Hips].y = 1.0f;              // the feet are measured from there, not from last frame's drop
            Forward(b);
            // Feet: two rays, the hips lowered, two leg solves.
            float offset[2] = {0, 0};
            const int feet[2] = {LFoot, RFoot};
            for (int side = 0; side < 2; ++side) {
                const glm::vec3 f = b.position[feet[side]];
                const auto hits = world.physics.RayCastAll(glm::vec3(f.x, b.root.y + 0.8f, f.z), glm::vec3(0, -1, 0), 1.3f, false);
                if (!hits.empty()) offset[side] = std::clamp(hits[0].point.y + 0.08f - f.y, -0.5f, 0.5f);
            }
            b.hips_drop += (std::min({offset[0], offset[1], 0.0f}) - b.hips_drop) * 0.2f;
            b.offset[Hips].y = 1.0f + b.hips_drop;
            Forward(b);
            Limb(b, LThigh, LShin, LFoot, b.position[LFoot] + glm::vec3(0, offset[0], 0), b.position[LShin] + glm::vec3(0, 0, -0.5f));
            Limb(b, RThigh, RShin, RFoot, b.position[RFoot] + glm::vec3(0, offset[1], 0), b.position[RShin] + glm::vec3(0, 0, -0.5f));
            Forward(b);
            // The look: the wanted turn clamped, smoothed, shared over chest, neck and head.
            glm::quat want = RotationBetweenDirections(b.rotation[Head] * glm::vec3(0, 0, -1), LookPoint(i) - b.position[Head]);
            const float angle = QuatAngle(want);
            if (angle > glm::radians(70.0f)) want = glm::slerp(glm::quat(1, 0, 0, 0), want, glm::radians(70.0f) / angle);
            b.head_turn = glm::normalize(glm::slerp(b.head_turn, want, 10.0f * kDt));
            Turn(b, Chest, glm::slerp(glm::quat(1, 0, 0, 0), b.head_turn, 0.2f));
            Forward(b);
            Turn(b, Neck, glm::slerp(glm::quat(1, 0, 0, 0), b.head_turn, 0.3f));
            Forward(b);
            Turn(b, Head, glm::slerp(glm::quat(1, 0, 0, 0), b.head_turn, 0.5f));
            Forward(b);
            // Hands, then the tail.
            Limb(b, LUpper, LFore, LHand, HandPoint(i, 0), b.position[LFore] - glm::vec3(0, 0.3f, 0));
            Forward(b);
            Limb(b, RUpper, RFore, RHand, HandPoint(i, 1), b.position[RFore] - glm::vec3(0, 0.3f, 0));
            Forward(b);
            Fabrik(b);
            benchmark::DoNotOptimize(b.position[LHand]);
        }
    }
};

void Arrays(benchmark::State& state) {
    ArrayWorld arrays;
    for (auto _ : state) {
        for (int frame = 0; frame < kFrames; ++frame) arrays.Frame();
    }
    ArrayWorld fresh;
    for (int frame = 0; frame < kCheckFrames; ++frame) fresh.Frame();
    double reach = 0.0;
    for (int i = 0; i < kCharacters; ++i)
        for (int end : kEnds) reach += glm::length(fresh.bodies[static_cast<size_t>(i)].position[static_cast<size_t>(end)] - Spot(i));
    bench::SameWork(state, "CharacterIk", reach, kReachTolerance);
}
BENCHMARK(Arrays)->Name("CharacterIk/arrays")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
