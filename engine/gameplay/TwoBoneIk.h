#pragma once
// Analytic two-bone IK on a three-joint limb (shoulder, elbow, wrist or hip, knee, ankle) of scene
// bones: the end reaches a world point with the bend turned toward a pole. Used by the seated
// bodies, the player's body, VR arms, remote avatars and the pose editor.
//
// Both read world positions and rotations from kx::WorldTransform, which the caller keeps current,
// and write local rotations into kx::Transform. The middle bone must be a child of the upper one
// and the end bone a child of the middle one. Degenerate limbs leave the pose as it was.
#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;

// Bends `upper` and `middle` so that `end` lands on `target` (clamped to 0.999 of the limb's
// length and to at least |L1 - L2| + 0.001), bending toward `pole`. No allocation, no world
// transform refresh. Returns without change when a bone is shorter than 1e-4 or the pole lies on
// the reach line.
void SolveTwoBoneIk(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, const glm::vec3& target,
                    const glm::vec3& pole);

// Points the limb along the direction from `upper` to `target` at 96 % of its length, the elbow
// toward 0.3 along `poleDirection` and half a metre below the shoulder; when `tip` is valid, turns
// `end` so that the tip's +X points along the reach with its +Y as close to world up as it can.
// Below weight 1 the three rotations blend from the previous pose; weight 0 or less, invalid
// bones or a target on the shoulder change nothing. World transforms are current afterwards
// whenever anything changed.
void SolveTwoBoneIkWeighted(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, entt::entity tip,
                            const glm::vec3& target, const glm::vec3& poleDirection, float weight);

} // namespace kx
