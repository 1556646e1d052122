#pragma once
// The gaits of ridden animals: each horse's gait clips blended around its speed on one shared
// cycle, its stand clip while it is still, and its body pitched and banked.
#include <vector>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct GaitAnimation;

// The per-frame gait step of every entity with a kx::GaitAnimation; run by
// UpdateCharacterAnimations before the characters. Nothing happens when dt <= 0.
void UpdateGaitAnimations(Scene& scene, float dt);

// Turns the horse's children by its pitch and roll about a point 1 m above its origin (their
// rest transforms are captured the first time).
void LeanGaitChildren(Scene& scene, entt::entity horse, GaitAnimation& gait);

// Each gait's weight for the measure `s` (the larger of |speed| and the turning); a negative
// `speed` backs up on the slowest gait. The weights fade out below 0.45 m/s.
std::vector<float> GaitWeights(float s, float speed, const std::vector<float>& speeds);

} // namespace kx
