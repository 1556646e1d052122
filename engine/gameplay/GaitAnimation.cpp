#include "gameplay/GaitAnimation.h"

namespace kx {

// Horse gaits come with the vehicles: until then a horse's clips stay as they are.
void UpdateGaitAnimations(Scene&, float) {}

} // namespace kx
