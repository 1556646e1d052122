#pragma once
// The character systems the network's remote-player bodies animate, aim and seat with.
#include <memory>

#include "net/AvatarRig.h"

namespace kx {

std::unique_ptr<AvatarRig> MakeCharacterAvatarRig();

} // namespace kx
