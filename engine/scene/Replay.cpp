#include "scene/Replay.h"

namespace kx {

void Replay::Shutdown() { mode = 0; }

} // namespace kx
