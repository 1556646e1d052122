#include "scene/Cinematics.h"

namespace kx {

void Cinematics::Load(const std::string&) {
    list.clear();
    playing = -1;
    queued = -1;
}

std::vector<CinematicEvent> Cinematics::TakeEvents(float, Scene&) { return {}; }

bool Cinematics::IsSkippable() const { return playing >= 0 && skippable; }

void Cinematics::Skip() {}

void Cinematics::Update(Scene&, Camera&) {}

} // namespace kx
