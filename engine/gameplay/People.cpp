// Barks at the level start.
#include "gameplay/Barks.h"

namespace kx {

void Barks::Reset() {
    queue.clear();
    last_of_entity.clear();
    last_of_event.clear();
    last_of_line.clear();
    recent.clear();
    last_any = -1000000000.0;
}

} // namespace kx
