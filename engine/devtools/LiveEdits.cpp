#include "devtools/LiveEdits.h"

namespace kx {

LiveEdits::~LiveEdits() {
    // A pending preparation owns its result; waiting keeps the worker from writing into
    // a freed queue.
    for (std::future<void>& f : pending_meshes)
        if (f.valid()) f.wait();
    pending_meshes.clear();
    queue.clear();
    entity_of_name.clear();
}

} // namespace kx
