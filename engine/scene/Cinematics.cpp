#include "scene/Cinematics.h"

#include <algorithm>

namespace kx {

void Cinematics::Load(const std::string&) {
    list.clear();
    playing = -1;
    queued = -1;
}

std::vector<CinematicEvent> Cinematics::TakeEvents(float, Scene&) { return {}; }

bool Cinematics::IsSkippable() const { return playing >= 0 && skippable; }

float Cinematics::Letterbox() const {
    if (playing < 0 || static_cast<size_t>(playing) >= list.size()) return 0.0f;
    const float f = list[static_cast<size_t>(playing)].letterbox;
    return f > 0.0f ? std::min(f, 0.4f) : 0.0f;  // NaN and negatives draw no bars
}

bool Cinematics::HidesHud() const {
    return playing >= 0 && static_cast<size_t>(playing) < list.size() && list[static_cast<size_t>(playing)].hide_hud;
}

void Cinematics::Skip() {}

void Cinematics::Update(Scene&, Camera&) {}

} // namespace kx
