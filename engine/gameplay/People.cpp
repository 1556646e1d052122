// Crowds and barks at the level start.
#include "gameplay/Barks.h"
#include "gameplay/Crowds.h"

namespace kx {

int32_t Crowds::Walkable(int, const glm::vec3&) const { return 0; }
glm::vec3 Crowds::Centre(int) const { return glm::vec3(0.0f); }

void Crowds::Clear() {
    groups.clear();
    group_of_entity.clear();
    threats.clear();
    baked.clear();
}

const CrowdFigure* Crowds::FigureAt(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= figures.size()) return nullptr;
    return &figures[static_cast<size_t>(index)];
}

void Barks::Reset() {
    queue.clear();
    last_of_entity.clear();
    last_of_event.clear();
    last_of_line.clear();
    recent.clear();
    last_any = -1000000000.0;
}

} // namespace kx
