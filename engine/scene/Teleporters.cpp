#include "scene/Teleporters.h"

#include <utility>

namespace kx {

void Teleporters::Reset(GameContext& levelContext) {
    context = &levelContext;
    destinations.clear();
    requests.clear();
    level_changes.clear();
}

std::vector<TeleportRequest> Teleporters::TakeLevelRequests() { return std::move(level_changes); }

} // namespace kx
