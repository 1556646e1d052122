/*
 * Turns raw RGB pixels into finished picture files and decides where a script's file name may
 * lead. WriteCapture drives the picture side: ShapeCapture plans a crop and an output size,
 * CropRgb and ResizeRgb carry them out, ApplyCaptureLook tints the result, and WriteRgbFile
 * encodes it in memory before touching the disk. The thumbnail is scaled from the finished pixels,
 * so it shows the same look. The path functions stand apart from that chain and have to be asked
 * first, since WriteRgbFile creates folders and writes without checking the location. Nothing here
 * keeps state between calls.
 */
#include "script/CaptureFiles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <stb_image_write.h>

#include "script/BindingHelpers.h"
#include "scene/Utf8Path.h"
#include "script/GameContext.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// What part of the source is kept and the size it is brought to.
struct CaptureShape {
    int32_t x = 0, y = 0, width = 0, height = 0;   // the kept rectangle
    int32_t out_width = 0, out_height = 0;
};

// The floor of 1 keeps an extreme aspect ratio from giving an empty side: 4000x10 brought to width
// 100 has a height of 0.25, which would round to 0.
int32_t RoundAtLeastOne(float value) {
    return std::max<int32_t>(1, static_cast<int32_t>(std::lround(value)));
}

CaptureShape ShapeCapture(int32_t W, int32_t H, int32_t w, int32_t h) {
    CaptureShape s{0, 0, w, h, w, h};
    if (W <= 0 && H <= 0) return s;
    // One side asked: the other follows from the source's ratio and nothing is cropped. Height 540
    // from 1920x1080 gives the width 540 * 1920 / 1080 = 960.
    if (W <= 0) {
        s.out_height = H;
        s.out_width = RoundAtLeastOne(static_cast<float>(H) * static_cast<float>(w) / static_cast<float>(h));
        return s;
    }
    if (H <= 0) {
        s.out_width = W;
        s.out_height = RoundAtLeastOne(static_cast<float>(h) * static_cast<float>(W) / static_cast<float>(w));
        return s;
    }
    s.out_width = W;
    s.out_height = H;
    // Both sides asked: a central crop to the asked ratio comes first, so the resize keeps
    // proportions up to rounding. From 1920x1080, 1920x800 is the wider shape and keeps 800 rows
    // from y = 140; 1000x1000 is narrower and keeps 1080 columns from x = 420. The std::min stops
    // rounding from pushing the rectangle past the source, which CropRgb relies on.
    if (static_cast<float>(W) / static_cast<float>(H) > static_cast<float>(w) / static_cast<float>(h)) {
        s.height = std::min(h, RoundAtLeastOne(static_cast<float>(w) * static_cast<float>(H) / static_cast<float>(W)));
        s.y = (h - s.height) / 2;
    } else {
        s.width = std::min(w, RoundAtLeastOne(static_cast<float>(h) * static_cast<float>(W) / static_cast<float>(H)));
        s.x = (w - s.width) / 2;
    }
    return s;
}

std::vector<uint8_t> CropRgb(const std::vector<uint8_t>& pixels, int32_t source_width, const CaptureShape& s) {
    std::vector<uint8_t> out(static_cast<size_t>(s.width) * s.height * 3);
    const size_t row = static_cast<size_t>(s.width) * 3;
    for (int32_t y = 0; y < s.height; ++y) {
        const size_t from = (static_cast<size_t>(s.y + y) * source_width + s.x) * 3;
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(from), row, out.begin() + static_cast<std::ptrdiff_t>(y * row));
    }
    return out;
}

uint8_t ToByte(float v) {
    // Adding 0.5 before the truncating cast rounds to nearest; the clamp absorbs grain that
    // overshoots, so 260 becomes 255 and -3 becomes 0.
    return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// The film grain's generator: two steps of a linear congruential generator per pixel.
class GrainNoise {
public:
    GrainNoise(uint64_t seed, float amplitude)
        : state_(static_cast<uint32_t>(12345u + seed * 2654435761u)), amplitude_(amplitude) {}
    float Next() {
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so u1 and u2 lie in [0,
        // 1). Their sum minus 1 lies in [-1, 1) and clusters around 0.
        const float u1 = static_cast<float>(Step() >> 8) * (1.0f / 16777216.0f);
        const float u2 = static_cast<float>(Step() >> 8) * (1.0f / 16777216.0f);
        return (u1 + u2 - 1.0f) * amplitude_;
    }

private:
    uint32_t Step() { return state_ = state_ * 1664525u + 1013904223u; }
    uint32_t state_;
    float amplitude_;
};

void ApplyCaptureLook(std::vector<uint8_t>& pixels, bool ir, float grain, uint64_t seed) {
    if (!(grain == grain)) grain = 0.0f;   // NaN: no grain
    // Grain above 1 counts as 1. The amplitude is in byte steps: a grain of 0.5 moves a channel by
    // at most 24.
    const float amplitude = std::min(std::max(grain, 0.0f), 1.0f) * 48.0f;
    if (!ir && !(grain > 0.0f)) return;
    const bool noisy = amplitude > 0.0f;
    GrainNoise noise(seed, amplitude);
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
        // One value is added to all three channels. Values are drawn in pixel order, so the same
        // seed repeats the grain only at the same picture size.
        const float n = noisy ? noise.Next() : 0.0f;
        if (ir) {
            const float y = (0.299f * pixels[i] + 0.587f * pixels[i + 1] + 0.114f * pixels[i + 2]) / 255.0f;
            // The exponent below 1 lifts darker tones: pure red has y = 0.299 and comes out at
            // about 103, where a linear conversion would give 76.
            pixels[i] = pixels[i + 1] = pixels[i + 2] = ToByte(255.0f * std::pow(y, 0.75f) + n);
        } else {
            for (size_t c = 0; c < 3; ++c) pixels[i + c] = ToByte(static_cast<float>(pixels[i + c]) + n);
        }
    }
}

bool WriteThumbnail(const CaptureJob& job, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
    // A picture narrower than thumb_width keeps its own width; otherwise thumb_width is raised to
    // at least 8, which also covers zero and negative values. 1920x1080 with 256 gives 256x144.
    const int32_t thumb_width = width < job.thumb_width ? width : std::max(job.thumb_width, 8);
    const int32_t thumb_height =
        RoundAtLeastOne(static_cast<float>(thumb_width) * static_cast<float>(height) / static_cast<float>(width));
    return WriteRgbFile(job.thumb_path, ResizeRgb(pixels, width, height, thumb_width, thumb_height), thumb_width,
                        thumb_height);
}

void BoxPixel(const std::vector<uint8_t>& src, int32_t sw, int32_t sh, float sx, float sy, int32_t x, int32_t y,
              uint8_t* out) {
    // The source block under this output pixel, widened to whole pixels that count equally. Going
    // from 10 to 4 columns, sx is 2.5: pixel 0 averages columns 0 to 2 and pixel 1 columns 2 to 4,
    // so column 2 enters both. The std::max keeps at least one column and row, so the count is
    // never zero, even on an axis that is being enlarged.
    const int32_t x0 = std::min(static_cast<int32_t>(x * sx), sw - 1);
    const int32_t x1 = std::max(x0 + 1, std::min(static_cast<int32_t>(std::ceil((x + 1) * sx)), sw));
    const int32_t y0 = std::min(static_cast<int32_t>(y * sy), sh - 1);
    const int32_t y1 = std::max(y0 + 1, std::min(static_cast<int32_t>(std::ceil((y + 1) * sy)), sh));
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t yy = y0; yy < y1; ++yy)
        for (int32_t xx = x0; xx < x1; ++xx)
            for (int c = 0; c < 3; ++c) sum[c] += src[(static_cast<size_t>(yy) * sw + xx) * 3 + c];
    const float count = static_cast<float>((x1 - x0) * (y1 - y0));
    for (int c = 0; c < 3; ++c) out[c] = ToByte(sum[c] / count);
}

void BilinearPixel(const std::vector<uint8_t>& src, int32_t sw, int32_t sh, float sx, float sy, int32_t x,
                   int32_t y, uint8_t* out) {
    // Positions are measured between pixel centres, hence the half-pixel shifts. From 2 to 4
    // columns they are -0.25, 0.25, 0.75 and 1.25; the clamp makes the outer two 0 and 1, so edges
    // repeat instead of reading outside. At equal sizes the weights are 0 and pixels pass
    // unchanged.
    const float fx = std::clamp((x + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(sw - 1));
    const float fy = std::clamp((y + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(sh - 1));
    const int32_t x0 = static_cast<int32_t>(fx), y0 = static_cast<int32_t>(fy);
    const int32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
    const float wx = fx - static_cast<float>(x0), wy = fy - static_cast<float>(y0);
    auto at = [&](int32_t px, int32_t py, int c) {
        return static_cast<float>(src[(static_cast<size_t>(py) * sw + px) * 3 + c]);
    };
    for (int c = 0; c < 3; ++c) {
        const float top = at(x0, y0, c) + (at(x1, y0, c) - at(x0, y0, c)) * wx;
        const float bottom = at(x0, y1, c) + (at(x1, y1, c) - at(x0, y1, c)) * wx;
        out[c] = ToByte(top + (bottom - top) * wy);
    }
}

bool IsJpegName(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".jpg" || extension == ".jpeg";
}

// stb may deliver the encoded data in several pieces, so each call appends to the vector that
// EncodeRgb passed as context.
void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// The encoded file; empty when the encoder failed. Rows go top first: stb's process-wide flip
// is never touched.
std::vector<uint8_t> EncodeRgb(bool jpeg, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
    std::vector<uint8_t> encoded;
    const int ok = jpeg ? stbi_write_jpg_to_func(AppendBytes, &encoded, width, height, 3, pixels.data(), 90)
                        : stbi_write_png_to_func(AppendBytes, &encoded, width, height, 3, pixels.data(), width * 3);
    if (!ok) encoded.clear();
    return encoded;
}

bool WriteBytesInPlace(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // The suffix goes after the whole name ("shot.png.part"), which keeps the temporary file in
    // the target's own folder for the rename.
    fs::path temporary = path;
    temporary += ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) {
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (!error) return true;
    fs::remove(temporary, error);
    return false;
}

// A script's path with its backslashes as the separators they are on the platform games are
// written for: checked and written alike, so a "..\\" in a name can't step out after the check.
fs::path ScriptPath(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return PathFromUtf8(text);
}

bool HasBadNameCharacter(const std::string& name) {
    return name.find_first_of("<>:\"|?*") != std::string::npos;
}

// Creates the folders above the file and opens it for appending (never truncating); a file that
// did not exist before is deleted again.
bool CanWriteAt(const fs::path& path) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // Append mode creates a missing file, so its absence has to be noted before opening. Folders
    // created on the way stay.
    const bool existed = fs::exists(path, ignored);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return false;
    std::fclose(file);
    if (!existed) fs::remove(path, ignored);
    return true;
}

} // namespace

std::string ResolveCapturePath(const GameContext& context, const std::string& text) {
    fs::path path = ScriptPath(text);
    if (!path.is_absolute()) path = UserFolderOf(context) / path;
    // Normalising folds ".." away, so "../x.png" can lead out of the user folder; whether the
    // result may be used is the caller's test.
    return Utf8FromPath(path.lexically_normal());
}

bool PathIsUnder(const std::string& path, const std::string& folder) {
    std::error_code error;
    const fs::path base = fs::weakly_canonical(PathFromUtf8(folder), error);
    if (error || base.empty()) return false;
    // Compares path elements, not text, so /u/game2 is not taken for a child of /u/game. Against
    // /u/game, /u/game/a.png gives "a.png" (inside), /u/b.png gives "../b.png" (outside) and the
    // folder itself gives ".". A relative `path` against an absolute folder gives an empty result
    // and counts as outside.
    const fs::path relative = PathFromUtf8(path).lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<std::string> CheckScreenshotPath(const GameContext& context, const std::string& text) {
    if (text.empty()) return "no path";
    // Without the cast, a signed char would make the bytes of non-ASCII UTF-8 letters negative and
    // refuse them as control characters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        return "not a file name";
    const fs::path given = ScriptPath(text);
    const std::string name = Utf8FromPath(given.filename());
    if (name.empty() || HasBadNameCharacter(name)) return "not a file name";
    std::error_code error;
    fs::path absolute = fs::absolute(given, error);
    if (!error) absolute = fs::weakly_canonical(absolute, error);
    if (error) return "not a path";
    // With script_files set an absolute path skips the folder test; a relative one still has to
    // land in one of the two folders.
    if (!(context.script_files && given.is_absolute())) {
        const std::string at = Utf8FromPath(absolute);
        const fs::path working = fs::current_path(error);
        const bool inside = (!error && PathIsUnder(at, Utf8FromPath(working))) ||
                            PathIsUnder(at, Utf8FromPath(UserFolderOf(context)));
        if (!inside) return "outside the game's folder and the user folder";
    }
    // Comes last because it touches the disk: folders and the probe file are created only for an
    // accepted location.
    if (!CanWriteAt(absolute)) return "can't be written there";
    return std::nullopt;
}

std::vector<uint8_t> ResizeRgb(const std::vector<uint8_t>& pixels, int32_t source_width, int32_t source_height,
                               int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || source_width <= 0 || source_height <= 0 ||
        pixels.size() < static_cast<size_t>(source_width) * source_height * 3)
        return {};
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
    const float sx = static_cast<float>(source_width) / static_cast<float>(width);
    const float sy = static_cast<float>(source_height) / static_cast<float>(height);
    const bool shrinking = sx > 1.0f || sy > 1.0f;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* at = &out[(static_cast<size_t>(y) * width + x) * 3];
            if (shrinking)
                BoxPixel(pixels, source_width, source_height, sx, sy, x, y, at);
            else
                BilinearPixel(pixels, source_width, source_height, sx, sy, x, y, at);
        }
    return out;
}

bool WriteRgbFile(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
    // The match must be exact, because the encoder gets a bare pointer and reads width * height *
    // 3 bytes.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * height * 3) return false;
    const fs::path file = PathFromUtf8(path);
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    const std::vector<uint8_t> encoded = EncodeRgb(IsJpegName(file), pixels, width, height);
    return !encoded.empty() && WriteBytesInPlace(file, encoded);
}

CaptureWritten WriteCapture(CaptureJob job) {
    const int32_t w = job.source_width, h = job.source_height;
    if (w <= 0 || h <= 0 || job.pixels.size() != static_cast<size_t>(w) * h * 3) return {};
    const CaptureShape shape = ShapeCapture(job.width, job.height, w, h);
    std::vector<uint8_t> pixels = std::move(job.pixels);
    // The crop goes first because its rectangle is in source pixels. The look goes last, so the
    // grain is made per output pixel and not blurred by scaling.
    if (shape.width != w || shape.height != h) pixels = CropRgb(pixels, w, shape);
    if (shape.out_width != shape.width || shape.out_height != shape.height)
        pixels = ResizeRgb(pixels, shape.width, shape.height, shape.out_width, shape.out_height);
    ApplyCaptureLook(pixels, job.ir, job.grain, job.seed);
    CaptureWritten result{WriteRgbFile(job.path, pixels, shape.out_width, shape.out_height), shape.out_width,
                          shape.out_height};
    // A failed thumbnail clears `ok` although the main picture is already in place.
    if (result.ok && !job.thumb_path.empty())
        result.ok = WriteThumbnail(job, pixels, shape.out_width, shape.out_height);
    return result;
}

} // namespace kx
