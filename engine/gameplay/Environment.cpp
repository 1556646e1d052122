// The environment's systems at the level start and in the frame. Vegetation, cell lighting and
// effects aren't simulated in this build yet: their steps keep the level as it is.
#include <algorithm>

#include "gameplay/CellLighting.h"
#include "gameplay/Effects.h"
#include "gameplay/Vegetation.h"
#include "scene/Scene.h"

namespace kx {

void Vegetation::Reset() {
    std::fill(bend.begin(), bend.end(), 0);
    std::fill(bend_next.begin(), bend_next.end(), 0);
    pushers.clear();
    weight_of.clear();
    time = 0.0f;
}

void Vegetation::Update(Scene&, Crowds&, const ViewPoint&, float) {}

void CellLighting::Start(const WorldSettings&) {}

void CellLighting::Update(const WorldSettings&, const std::vector<size_t>&, bool) {}

const ProbeGridData* CellLighting::ProbesAt(const glm::vec3&) const { return nullptr; }

int32_t CellLighting::LoadedCount() const { return 0; }

void UpdateEffects(Effects&, Scene&, PhysicsWorld&, float) {}

} // namespace kx
