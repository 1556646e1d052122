#pragma once
// Screenshot files of the OpenGL renderer: the finished back buffer of the window read as RGB
// and written as an upright 3-channel PNG of the framebuffer's size.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Writes RGB rows (3 bytes a pixel) as a PNG; `bottomUp` rows run from the bottom (the OpenGL
// read order) and are flipped so the file is upright. Writes to a temporary name first and
// moves it over the target. False when the file can't be written (nothing logged).
bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp);

// Reads the window's back buffer (the default framebuffer, `width` x `height`) as RGB.
std::vector<uint8_t> ReadBackBufferRgb(int width, int height);

// Reads the back buffer and writes it to `path`; logs "Saved screenshot %s" or, at level
// "error", "Could not write %s". Needs the window's context current.
bool SaveScreenshotGl(const std::string& path, int width, int height);

} // namespace kx
