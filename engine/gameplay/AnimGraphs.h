#pragma once
// Animation graphs: binding a character's graph to the level's clips and bones, the per-frame
// evaluation (movement parameters, each layer's state machine, cross-fades, layer blending, the
// bones written), and the blend-space weights and state poses it is built from. Main thread, in
// the frame's "Animation" phase, before clip playback and montages (which blend over the bones
// the graphs posed).
#include <string>
#include <vector>

#include "scene/Scene.h"

namespace kx {

// Parses the graph once (a failure is said once), matches its clip names to the last scene clip
// of each name that belongs to the entity, collects the bones with their rest pose, sizes the
// parameters and layers, queues the start states and stops looping playback of its clips.
bool BindAnimGraph(Scene& scene, entt::entity e, AnimGraph& graph);
// Binds and evaluates every enabled graph (not those under an enabled motion matcher); nothing at
// dt <= 0.
void UpdateAnimGraphs(Scene& scene, float dt);
// Moves every graph's queued state entries to the scene's list for the scripts' on_anim_state.
void TakeAnimGraphStateChanges(Scene& scene);

// The weights of a motion's points for the graph's current parameter values.
std::vector<float> MotionWeights(const AnimGraphDef::Motion& motion, const AnimGraph& graph);
// The pose of a state at a normalised time (the rest pose where no clip contributes); the clip
// weights into *clip_weights when given.
void SampleGraphState(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float time,
                      AnimGraph::Pose& pose, std::vector<AnimGraph::ClipWeight>* clip_weights = nullptr);
// Blends `a` toward `b` by t, over the bone slots both have.
void BlendPoses(AnimGraph::Pose& a, const AnimGraph::Pose& b, float t);
// The same for one bone.
void BlendTransform(Transform& a, const Transform& b, float t);

} // namespace kx
