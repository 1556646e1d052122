// The engine's registry against its peer on the same work (bench/peers/EnttRegistry.cpp adds the
// peer's half when the build found the peer's header): create, destroy, get, emplace, and views
// over one and over two components, at 64k and 1M entities. bench/ratios.py pairs the halves.
#include "RegistryWork.h"

#include "scene/Registry.h"

namespace {
const int registered = RegistryWork<kx::Registry>::Register("quillmoor");
} // namespace
