#pragma once
// The frame picture the game context keeps for scripts: RGB rows from bottom to top, as OpenGL
// reads them, whichever renderer drew it.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct GameContext;

// Stores a presented picture whose rows run top to bottom (the Vulkan read-back), flipped to the
// kept order, with its size, and counts it. It is also the scripts' last screen picture (rows
// from the top), which screen_color reads from the next frame on.
void StoreFramePicture(GameContext& context, const std::vector<uint8_t>& topFirst, uint32_t width, uint32_t height);
// The same for a picture read bottom row first (the OpenGL back buffer).
void StoreFramePictureBottomFirst(GameContext& context, std::vector<uint8_t> bottomFirst, uint32_t width,
                                  uint32_t height);

// The scripts' capture requests of this frame, after the scripts ran: capture_screen() asks for
// the frame picture, capture_scene() for the scene's one-shot read-back (motion and depth).
void TakeScriptCaptureRequests(GameContext& context, bool& sceneReadbackRequest);
// At a level change: what the old level's scripts asked for is dropped and their picture
// forgotten, so the new level's scripts never receive it (screen_color answers nil until they
// capture).
void DropScriptCaptures(GameContext& context, bool& sceneReadbackRequest);

// A script's presented-frame picture becomes the frame's screenshot when the frame has none.
void TakeScreenshotSlot(GameContext& context, std::string& frameScreenshot);
// Once the frame's screenshot was written (or dropped), the slot is free again.
void ReleaseScreenshotSlot(GameContext& context, const std::string& frameScreenshot);

} // namespace kx
