#pragma once
// Screenshot files of the OpenGL renderer: the finished back buffer of the window read as RGB
// and written as an upright 3-channel PNG of the framebuffer's size.
#include <cstdint>
#include <string>
#include <vector>

#include "base/Files.h"

namespace kx {

// Encodes RGB rows (3 bytes a pixel, `bottomUp` as below) as the bytes of an upright PNG file;
// false (and `png` empty) when there are no pixels or zlib fails.
bool EncodePngRgb(const uint8_t* rgb, int width, int height, bool bottomUp, std::vector<uint8_t>& png);

// Writes RGB rows (3 bytes a pixel) as a PNG; `bottomUp` rows run from the bottom (the OpenGL
// read order) and are flipped so the file is upright. The file is replaced atomically
// (ReplaceFileAtomically: a temporary flushed to the device, then renamed over the target).
// False when it can't be written; nothing is logged, `failure` (when given) says why ("Could not
// write %s" and the reason).
bool WritePngRgb(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp,
                 FileFailure* failure = nullptr);

// Reads the window's back buffer (the default framebuffer, `width` x `height`) as RGB.
std::vector<uint8_t> ReadBackBufferRgb(int width, int height);

// Writes a screenshot file (WritePngRgb) and logs "Saved screenshot %s" or, at level "error",
// "Could not write %s" with the reason on the line after it; both renderers' screenshots go
// through it.
bool WriteScreenshot(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, bool bottomUp);

// Reads the back buffer and writes it to `path` (WriteScreenshot). Needs the window's context
// current.
bool SaveScreenshotGl(const std::string& path, int width, int height);

// A picture on its way back from the GPU: the back buffer read into a pixel-pack buffer of
// width x height x 4 RGBA bytes, and the fence that says the copy is done.
struct PixelRead {
    uint32_t buffer = 0;
    void* fence = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// Starts reading the back buffer into a new pixel-pack buffer; false (nothing made) when the
// size is empty.
bool StartPixelRead(int width, int height, PixelRead& out);
// The same for the first colour picture of a framebuffer of our own (0: the back buffer).
bool StartFramebufferRead(uint32_t framebuffer, int width, int height, PixelRead& out);

enum class PixelReadState { Waiting, Done, Failed };
// Asks the fence without waiting. Waiting: nothing changes. Otherwise the fence and the buffer
// are deleted, and Done leaves the picture in `rgb` as RGB rows from top to bottom; Failed (the
// wait failed or the buffer couldn't be mapped) leaves `rgb` empty.
PixelReadState FinishPixelRead(PixelRead& read, std::vector<uint8_t>& rgb);

} // namespace kx
