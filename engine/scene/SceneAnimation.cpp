// The scene's clip and montage playback. The clip player comes with the animation system; until
// then the frame's "Animation" phase calls these and nothing moves.
#include "scene/Scene.h"

namespace kx {

void Scene::UpdateAnimations(float) {}

void Scene::UpdateMontages(float) {}

} // namespace kx
