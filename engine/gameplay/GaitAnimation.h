#pragma once
// The gaits of ridden animals: each horse's stand and gait clips blended by its speed.

namespace kx {

class Scene;

// The per-frame gait step of every entity with a kx::GaitAnimation; run by
// UpdateCharacterAnimations before the characters.
void UpdateGaitAnimations(Scene& scene, float dt);

} // namespace kx
