#pragma once
// Characters that animate themselves: each frame every entity with a kx::CharacterAnimation has
// its world speed and air time measured, and the idle, walk, run, band or jump clip that fits is
// cross-faded in and re-rated to the speed. Main thread only.

namespace kx {

class Scene;

// Cross-fade of a newly chosen locomotion clip, seconds.
constexpr float kLocomotionFade = 0.25f;

// The per-frame step, first in the frame's animation: the horses' gaits, then every character
// that neither an enabled animation graph nor enabled motion matching drives. Nothing when
// dt <= 0.
void UpdateCharacterAnimations(Scene& scene, float dt);

} // namespace kx
