#pragma once
// The picture files of captures and screenshots: where a script's file name leads, how the
// captured pixels become the picture asked for (central crop, resize, the monochrome look, film
// grain, a thumbnail) and how it is written (PNG, or JPEG by the file's extension).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx {

struct GameContext;

// The absolute, lexically normalised file name (forward slashes) of a capture, a thumbnail or
// a statistics file: a relative text is taken inside the game's user folder.
std::string ResolveCapturePath(const GameContext& context, const std::string& text);

// Why `screenshot` may not write at the path the script gave, or nothing when it may. Leaves no
// file behind and an existing file as it was.
std::optional<std::string> CheckScreenshotPath(const GameContext& context, const std::string& text);

// Whether `path` lies inside `folder` (the folder counts as inside itself).
bool PathIsUnder(const std::string& path, const std::string& folder);

// One picture to write: RGB, 8 bits a channel, rows top first, exactly 3 * width * height bytes.
struct CaptureJob {
    std::string path;              // UTF-8
    std::string thumb_path;        // empty: no thumbnail
    int32_t width = 0, height = 0; // asked size; 0 or less: not asked
    int32_t thumb_width = 256;
    bool ir = false;               // the monochrome look
    float grain = 0.0f;
    uint64_t seed = 0;             // the request's id: the grain repeats for it
    std::vector<uint8_t> pixels;
    int32_t source_width = 0, source_height = 0;
};

struct CaptureWritten {
    bool ok = false;
    int32_t width = 0, height = 0;  // the main picture as written
};

// Shapes, tints and writes the job's picture and its thumbnail. Logs nothing.
CaptureWritten WriteCapture(CaptureJob job);

// The picture scaled to width x height: a box mean when shrinking on either axis, else bilinear.
std::vector<uint8_t> ResizeRgb(const std::vector<uint8_t>& pixels, int32_t source_width,
                               int32_t source_height, int32_t width, int32_t height);

// Writes the picture as a JPEG at quality 90 when the extension is .jpg or .jpeg (any case),
// else as a PNG. The file is written under a temporary name and renamed into place, so a failed
// write leaves an old file as it was.
bool WriteRgbFile(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

} // namespace kx
