// Crowds and barks at the level start.
#include "gameplay/Barks.h"
#include "gameplay/Crowds.h"

namespace kx {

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
