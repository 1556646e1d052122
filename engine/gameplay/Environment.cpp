// The environment's systems at the level start and in the frame. Effects aren't simulated in
// this build yet: their step keeps the level as it is.
#include "gameplay/Effects.h"
#include "scene/Scene.h"

namespace kx {

void UpdateEffects(Effects&, Scene&, PhysicsWorld&, float) {}

} // namespace kx
