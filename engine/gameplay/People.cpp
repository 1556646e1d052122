// Crowds and barks at the level start.
#include "gameplay/Barks.h"
#include "gameplay/Crowds.h"

namespace kx {

// ---- crowds: nothing bakes or spawns yet, so no group ever exists

void Crowds::Clear() { threats.clear(); }

int32_t Crowds::Bake(Scene&, const std::string&, const CrowdBakeSettings&) { return -1; }

const CrowdFigure* Crowds::FigureAt(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= figures.size()) return nullptr;
    return &figures[static_cast<size_t>(index)];
}

int32_t Crowds::Spawn(Scene&, const CrowdGroupSettings&) { return -1; }
void Crowds::Remove(Scene&, int) {}
void Crowds::SetGoal(int, const glm::vec3&) {}
void Crowds::SetFormation(int, CrowdFormation, float) {}
void Crowds::Stampede(int, float) {}
// Without groups a threat scatters nobody; the crowd update that empties them each frame comes
// with the groups, so none is kept meanwhile.
void Crowds::AddThreat(const glm::vec3&, const glm::vec3&, float, float) {}
std::vector<glm::vec3> Crowds::Agents(int) const { return {}; }
int32_t Crowds::CountIn(int, const glm::vec3&, const glm::vec3&) const { return 0; }
int32_t Crowds::Walkable(int, const glm::vec3&) const { return 0; }
glm::vec3 Crowds::Centre(int) const { return glm::vec3(0.0f); }
int32_t Crowds::GroupCount() const { return 0; }

void Barks::Reset() {
    queue.clear();
    last_of_entity.clear();
    last_of_event.clear();
    last_of_line.clear();
    recent.clear();
    last_any = -1000000000.0;
}

} // namespace kx
