// The pose editor's reach with planted feet against the engine's two-bone IK alone.
//
// The 70-bone humanoid of the pose editor's tests, its hips lowered so the knees bend. One
// iteration is a thousand edits, each a goal for the left hand a little further along a circle.
// "quillmoor" is PoseEditor::Reach on the arm followed by PoseEditor::AfterEdit with "Keep feet
// planted" on, so both legs are bent back onto their targets (three limbs solved, and the world
// transforms the editor reads between its steps). "twobone" is the floor: the same arm solved by
// SolveTwoBoneIk after the world-transform refresh it needs, and nothing else.
//
//   bench/ratios.py build/bench/bench_PoseEditorBench quillmoor twobone
//
// Measured: 14.1 ms against 2.8 ms a thousand edits, 5.1 times the floor. The editor solves three
// limbs to the floor's one and passes over the scene's world transforms five times an edit (before
// each solve, which reads them, and at the end of Reach and of AfterEdit) to the floor's once.
#include <benchmark/benchmark.h>

#include <cmath>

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
            const glm::quat keep = QuatFromBasis(rig.scene.WorldMatrix(hand));
            rig.editor.Reach(rig.scene, rig.hand, HandGoal(rig.shoulder, edit), keep);
            rig.editor.AfterEdit(rig.scene);
        }
        benchmark::DoNotOptimize(rig.scene.WorldMatrix(hand));
    }
}

void BM_TwoBoneAlone(benchmark::State& state) {
    PosedRig rig;
    const PoseEditor::Bone& hand = rig.editor.bones[rig.hand];
    const entt::entity fore = rig.editor.bones[hand.parent].entity;
    const entt::entity arm = rig.editor.bones[rig.editor.bones[hand.parent].parent].entity;
    for (auto _ : state) {
        for (int edit = 0; edit < kEdits; ++edit) {
            rig.scene.UpdateWorldTransforms();
            const glm::vec3 elbow = glm::vec3(rig.scene.WorldMatrix(fore)[3]);
            SolveTwoBoneIk(rig.scene, arm, fore, hand.entity, HandGoal(rig.shoulder, edit), elbow + glm::vec3(0, 0, 0.3f));
        }
        rig.scene.UpdateWorldTransforms();
        benchmark::DoNotOptimize(rig.scene.WorldMatrix(hand.entity));
    }
}

}  // namespace

BENCHMARK(BM_ReachPlanted)->Name("PoseReach/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoBoneAlone)->Name("PoseReach/twobone")->Unit(benchmark::kMillisecond);
