// The peer's half of the registry benchmark. The peer's namespace is renamed here so that its
// names never meet the engine's own `entt` handle names in one program.
#define entt peer_entt
#include <entt.hpp>
#undef entt

#include "../RegistryWork.h"

namespace {
const int registered = RegistryWork<peer_entt::registry>::Register("entt");
} // namespace
