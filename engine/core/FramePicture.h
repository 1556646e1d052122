#pragma once
// The frame picture the game context keeps for scripts: RGB rows from bottom to top, as OpenGL
// reads them, whichever renderer drew it.
#include <cstdint>
#include <vector>

namespace kx {

struct GameContext;

// Stores a presented picture whose rows run top to bottom (the Vulkan read-back), flipped to the
// kept order, with its size, and counts it.
void StoreFramePicture(GameContext& context, const std::vector<uint8_t>& topFirst, uint32_t width, uint32_t height);

} // namespace kx
