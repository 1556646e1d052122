// The character creator's work on humanoid skins of 65 joints (a root, hips, three spine bones,
// neck, head, jaw, eyes and head top; per side a clavicle, arm, forearm and their twist bones, a
// hand with five three-bone fingers, a thigh, shin and their twist bones, a foot and a toe).
//
// Reshape: ReshapeSkin of one skin with height, build, weight, muscle, shoulders and hips set,
// against its floor, the same 65 inverse bind matrices recomputed as plain matrix products
// (recorded x translate(P) x M x translate(-P), the scales M and places P known beforehand), and
// against the strictest floor, one product a joint (recorded x its whole change, known beforehand).
//
// Frame: the restore and the apply of a frame (RestoreBodyShapeTransforms, ApplyBodyShapes) over
// 200 shaped bodies that nothing changed since the last frame; its counters are the time a body
// ("per_body", seconds) and the heap allocations a frame ("allocations"), which should be none.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BodyShapeBench quillmoor floor
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BodyShapeBench quillmoor product
//   flock /tmp/bench.lock build/bench/bench_BodyShapeBench --benchmark_filter=Frame
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "HeapCount.h"
#include "SameWork.h"
#include "gameplay/BodyShape.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

const std::map<std::string, float> kShape = {{"height", 0.4f}, {"build", 0.3f},     {"weight", 0.6f},
                                             {"muscle", -0.2f}, {"shoulders", 0.5f}, {"hips", -0.4f}};

// Adds one humanoid of 65 skinned joints (Y up, its right on +X) standing at `at`; its root.
entt::entity AddHumanoid(kx::Scene& scene, glm::vec3 at) {
    const entt::entity root = scene.CreateEntity("Character", kx::Transform{at});
    const entt::entity mesh = scene.CreateEntity("BodyMesh");
    scene.registry.emplace<kx::Parent>(mesh, kx::Parent{root});
    std::map<std::string, std::pair<entt::entity, glm::vec3>> bones;   // each bone and its place on the body
    std::vector<entt::entity> joints;
    kx::Skin skin;
    const auto bone = [&](const std::string& name, const std::string& parent, glm::vec3 place) {
        const auto [p, from] = parent.empty() ? std::pair{root, glm::vec3(0.0f)} : bones.at(parent);
        kx::Transform t;
        t.position = place - from;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<kx::Parent>(e, kx::Parent{p});
        bones[name] = {e, place};
        joints.push_back(e);
        // The mesh sits at the root and no bone turns: the inverse bind matrix takes the joint's
        // place back.
        skin.inverse_bind.push_back(glm::translate(glm::mat4(1.0f), -place));
    };
    bone("Root", "", {0, 0, 0});
    bone("Hips", "Root", {0, 1.0f, 0});
    bone("Spine", "Hips", {0, 1.1f, 0});
    bone("Spine1", "Spine", {0, 1.25f, 0});
    bone("Spine2", "Spine1", {0, 1.4f, 0});
    bone("Neck", "Spine2", {0, 1.55f, 0});
    bone("Head", "Neck", {0, 1.65f, 0});
    bone("Jaw", "Head", {0, 1.62f, 0.05f});
    bone("LeftEye", "Head", {-0.03f, 1.7f, 0.08f});
    bone("RightEye", "Head", {0.03f, 1.7f, 0.08f});
    bone("HeadTop", "Head", {0, 1.85f, 0});
    for (const auto& [side, x] : {std::pair{"Left", -1.0f}, std::pair{"Right", 1.0f}}) {
        const std::string s = side;
        bone(s + "Shoulder", "Spine2", {0.05f * x, 1.45f, 0});
        bone(s + "Arm", s + "Shoulder", {0.2f * x, 1.45f, 0});
        bone(s + "ArmTwist", s + "Arm", {0.2f * x, 1.3f, 0});
        bone(s + "ForeArm", s + "Arm", {0.2f * x, 1.15f, 0});
        bone(s + "ForeArmTwist", s + "ForeArm", {0.2f * x, 1.02f, 0});
        bone(s + "Hand", s + "ForeArm", {0.2f * x, 0.9f, 0});
        const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
        for (int f = 0; f < 5; ++f) {
            std::string parent = s + "Hand";
            for (int k = 1; k <= 3; ++k) {
                const std::string name = s + "Hand" + fingers[f] + std::to_string(k);
                bone(name, parent, {(0.2f + 0.01f * f) * x, 0.85f - 0.025f * k, 0.01f * (f - 2)});
                parent = name;
            }
        }
        bone(s + "UpLeg", "Hips", {0.1f * x, 1.0f, 0});
        bone(s + "UpLegTwist", s + "UpLeg", {0.1f * x, 0.75f, 0});
        bone(s + "Leg", s + "UpLeg", {0.1f * x, 0.5f, 0});
        bone(s + "LegTwist", s + "Leg", {0.1f * x, 0.3f, 0});
        bone(s + "Foot", s + "Leg", {0.1f * x, 0.08f, 0});
        bone(s + "ToeBase", s + "Foot", {0.1f * x, 0.02f, 0.12f});
    }
    skin.joints = joints;
    scene.registry.emplace<kx::Skin>(mesh, skin);
    if (joints.size() != 65) {
        std::fprintf(stderr, "the humanoid has %zu joints, not 65\n", joints.size());
        std::abort();
    }
    return root;
}

// One shaped humanoid, bound and reshaped once.
struct OneBody {
    kx::Scene scene;
    entt::entity root = AddHumanoid(scene, glm::vec3(0.0f));
    OneBody() {
        kx::SetBodyMorphs(scene, root, kShape, true);
        kx::ApplyBodyShapes(scene);
        const kx::BodyMorph& morph = scene.registry.get<kx::BodyMorph>(root);
        if (!morph.humanoid_found || morph.skins.size() != 1 || morph.skins[0].joints.size() < 13) {
            std::fprintf(stderr, "the humanoid was not reshaped\n");
            std::abort();
        }
    }
};

// Every inverse bind matrix of the skin, each element: what the three sides compute.
double Matrices(const std::vector<glm::mat4>& matrices) {
    bench::Mix mix;
    for (const glm::mat4& m : matrices)
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) mix.Add(m[c][r]);
    return mix.sum;
}

void Reshape(benchmark::State& state) {
    OneBody body;
    kx::BodyMorph& morph = body.scene.registry.get<kx::BodyMorph>(body.root);
    for (auto _ : state) {
        kx::ReshapeSkin(body.scene, body.root, morph);
        benchmark::DoNotOptimize(body.scene.registry.get<kx::Skin>(morph.skins[0].skin).inverse_bind.data());
    }
    bench::SameWork(state, "Reshape", Matrices(body.scene.registry.get<kx::Skin>(morph.skins[0].skin).inverse_bind), 1e-5);
}
BENCHMARK(Reshape)->Name("Reshape/quillmoor");

// The floor: every joint's inverse bind matrix as the product of its recorded one and its scale
// about its place, with the scales and places worked out beforehand (identity for the joints the
// reshaping leaves alone).
void ReshapeFloor(benchmark::State& state) {
    OneBody body;
    const kx::BodyMorph& morph = body.scene.registry.get<kx::BodyMorph>(body.root);
    const kx::BodyMorph::SkinRecord& record = morph.skins[0];
    const kx::Skin& shaped = body.scene.registry.get<kx::Skin>(record.skin);
    const size_t n = record.inverse_bind.size();
    std::vector<glm::mat4> scale(n, glm::mat4(1.0f)), out(n);
    std::vector<glm::vec3> place(n, glm::vec3(0.0f));
    for (const kx::BodyJoint& j : record.joints) {
        const size_t i = static_cast<size_t>(j.joint);
        place[i] = j.position;
        scale[i] = glm::translate(glm::mat4(1.0f), -j.position) * glm::inverse(record.inverse_bind[i]) *
                   shaped.inverse_bind[i] * glm::translate(glm::mat4(1.0f), j.position);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            out[i] = record.inverse_bind[i] * glm::translate(glm::mat4(1.0f), place[i]) * scale[i] *
                     glm::translate(glm::mat4(1.0f), -place[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::SameWork(state, "Reshape", Matrices(out), 1e-5);
}
BENCHMARK(ReshapeFloor)->Name("Reshape/floor");

// The strictest floor: one product a joint, each joint's whole change known beforehand.
void ReshapeProducts(benchmark::State& state) {
    OneBody body;
    const kx::BodyMorph& morph = body.scene.registry.get<kx::BodyMorph>(body.root);
    const kx::BodyMorph::SkinRecord& record = morph.skins[0];
    const kx::Skin& shaped = body.scene.registry.get<kx::Skin>(record.skin);
    const size_t n = record.inverse_bind.size();
    std::vector<glm::mat4> about(n), out(n);
    for (size_t i = 0; i < n; ++i) about[i] = glm::inverse(record.inverse_bind[i]) * shaped.inverse_bind[i];
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) out[i] = record.inverse_bind[i] * about[i];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::SameWork(state, "Reshape", Matrices(out), 1e-5);
}
BENCHMARK(ReshapeProducts)->Name("Reshape/product");

// 200 shaped bodies in a row, each bound, reshaped and applied by a first frame.
void Frame(benchmark::State& state) {
    constexpr int kBodies = 200;
    kx::Scene scene;
    for (int i = 0; i < kBodies; ++i) {
        const entt::entity root = AddHumanoid(scene, glm::vec3(1.0f * i, 0.0f, 0.0f));
        kx::SetBodyMorphs(scene, root, kShape, true);
    }
    kx::RestoreBodyShapeTransforms(scene);
    kx::ApplyBodyShapes(scene);
    const long before = gHeapAllocations;
    for (auto _ : state) {
        kx::RestoreBodyShapeTransforms(scene);
        benchmark::DoNotOptimize(kx::ApplyBodyShapes(scene));
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(gHeapAllocations - before), benchmark::Counter::kAvgIterations);
    state.counters["per_body"] =
        benchmark::Counter(kBodies, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Frame)->Name("Frame/200 bodies");

} // namespace
