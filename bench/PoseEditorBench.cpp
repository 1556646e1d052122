// The pose editor's reach with planted feet against the engine's two-bone IK alone.
//
// The 70-bone humanoid of the pose editor's tests, its hips lowered so the knees bend. One
// iteration is a thousand edits, each a goal for the left hand a little further along a circle.
// "quillmoor" is the editor's reach edit of the hand (PoseEditor::MoveBone with the reach flag,
// as the handle and the move command make it) with "Keep feet planted" on, so both legs are bent
// back onto their targets (three limbs solved, and the world transforms the editor reads between
// its steps). "twobone" is the floor: the same three limbs
// solved by SolveTwoBoneIk after the world-transform refresh they need, and nothing else.
//
//   bench/ratios.py build/bench/bench_PoseEditorBench quillmoor twobone
//
// Measured (load 10-20): 5.3 ms against 3.5 ms a thousand edits, 1.49 times the floor. Besides the
// floor's work an edit keeps an undo step, refreshes each limb's chain of world matrices before
// and after its solve, and keeps each end bone's world rotation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "../tests/devtools/PoseRig.h"
#include "devtools/PoseEditor.h"
#include "gameplay/TwoBoneIk.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;

constexpr int kEdits = 1000;

glm::vec3 HandGoal(glm::vec3 shoulder, int edit) {
    const float a = static_cast<float>(edit) * 0.01f;
    return shoulder + glm::vec3(0.15f + 0.1f * std::cos(a), -0.35f + 0.1f * std::sin(a), 0.15f);
}

struct PosedRig {
    Scene scene;
    PoseEditor editor;
    int hand = -1;
    glm::vec3 shoulder{0.0f};

    PosedRig() {
        test::AddPoseRig(scene);
        editor.Attach(scene, "/nowhere/hero.glb");
        editor.SetPlantFeet(scene, true);
        editor.MoveBone(scene, editor.FindBone("Hips"), glm::vec3(0.0f, -0.08f, 0.0f), false);
        hand = editor.FindBone("LeftHand");
        shoulder = glm::vec3(scene.WorldMatrix(editor.bones[editor.FindBone("LeftArm")].entity)[3]);
        editor.selected = hand;
    }
};

void BM_ReachPlanted(benchmark::State& state) {
    PosedRig rig;
    const entt::entity hand = rig.editor.bones[rig.hand].entity;
    for (auto _ : state) {
        for (int edit = 0; edit < kEdits; ++edit) {
            const glm::vec3 at(rig.scene.WorldMatrix(hand)[3]);
            rig.editor.MoveBone(rig.scene, rig.hand, HandGoal(rig.shoulder, edit) - at, true);
        }
        benchmark::DoNotOptimize(rig.scene.WorldMatrix(hand));
    }
}

// One limb of the floor: its three bones and the goal its end bone is solved toward.
struct Limb {
    entt::entity upper, middle, end;
};

Limb LimbOf(const PoseEditor& editor, int endBone) {
    const PoseEditor::Bone& end = editor.bones[endBone];
    const PoseEditor::Bone& middle = editor.bones[end.parent];
    return {editor.bones[middle.parent].entity, middle.entity, end.entity};
}

void SolveLimb(Scene& scene, const Limb& limb, glm::vec3 goal) {
    const glm::vec3 joint = glm::vec3(scene.WorldMatrix(limb.middle)[3]);
    SolveTwoBoneIk(scene, limb.upper, limb.middle, limb.end, goal, joint + glm::vec3(0, 0, 0.3f));
}

// The same chains the editor solves (the arm, then each planted leg toward its foot's target),
// with the one refresh of the world transforms they need: the three limbs don't share bones.
void BM_TwoBoneAlone(benchmark::State& state) {
    PosedRig rig;
    const Limb arm = LimbOf(rig.editor, rig.hand);
    std::vector<Limb> legs;
    for (const int foot : rig.editor.feet) legs.push_back(LimbOf(rig.editor, foot));
    const std::vector<glm::vec3> footGoals = rig.editor.foot_targets;
    if (legs.size() != 2 || footGoals.size() != 2) state.SkipWithError("the rig's two feet weren't found");
    for (auto _ : state) {
        for (int edit = 0; edit < kEdits; ++edit) {
            rig.scene.UpdateWorldTransforms();
            SolveLimb(rig.scene, arm, HandGoal(rig.shoulder, edit));
            for (std::size_t i = 0; i < legs.size(); ++i) SolveLimb(rig.scene, legs[i], footGoals[i]);
        }
        rig.scene.UpdateWorldTransforms();
        benchmark::DoNotOptimize(rig.scene.WorldMatrix(arm.end));
    }
}

}  // namespace

BENCHMARK(BM_ReachPlanted)->Name("PoseReach/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoBoneAlone)->Name("PoseReach/twobone")->Unit(benchmark::kMillisecond);
