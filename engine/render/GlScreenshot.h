#pragma once
// Screenshot files of the OpenGL renderer: the finished back buffer of the window read as RGB
// and written as an upright 3-channel PNG of the framebuffer's size.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Writes RGB rows (3 bytes a pixel) as a PNG; `bottomUp` rows run from the bottom (the OpenGL
// read order) and are flipped so the file is upright. The file is replaced atomically
// (ReplaceFileAtomically: a temporary flushed to the device, then renamed over the target).
// False when it can't be written; nothing is logged, `failure` (when given) holds the line to
// log ("Could not write %s: <why>").
bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp,
                 std::string* failure = nullptr);

// Reads the window's back buffer (the default framebuffer, `width` x `height`) as RGB.
std::vector<uint8_t> ReadBackBufferRgb(int width, int height);

// Reads the back buffer and writes it to `path`; logs "Saved screenshot %s" or, at level
// "error", "Could not write %s: <why>". Needs the window's context current.
bool SaveScreenshotGl(const std::string& path, int width, int height);

} // namespace kx
