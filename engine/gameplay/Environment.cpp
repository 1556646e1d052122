// The environment's systems at the level start and in the frame. Of the weather only the sky
// exposure grid is kept; its presets and clock and effects aren't simulated in this build
// yet: their steps keep the level as it is.
#include <algorithm>

#include "gameplay/Effects.h"
#include "gameplay/Weather.h"
#include "scene/Scene.h"

namespace kx {

void Weather::Start(Scene&) { shelter.Clear(); }

void Weather::Update(Scene& scene, PhysicsWorld& physics, AudioSystem&, const ViewPoint& view, float) {
    if (scene.environment.weather) UpdateShelterGrid(&physics, view.position);
}

void UpdateEffects(Effects&, Scene&, PhysicsWorld&, float) {}

} // namespace kx
