#include "scene/WorldStreaming.h"

namespace kx {

WorldStreaming::~WorldStreaming() {
    for (StreamedCell& c : cells)
        if (c.load_started && c.load.valid()) c.load.wait();
    cells.clear();
}

} // namespace kx
