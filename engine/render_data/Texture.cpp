/*
 * Turns encoded, raw RGBA and block-compressed pictures into Texture records and moves streamed
 * ones between levels of detail. RGBA input goes through MakeRgba8 at once or through
 * TextureUpload in bands, and with OpenGL both end in FinishRgba8; compressed levels have their
 * own factories. GlRendererActive splits the paths: while it is set the calling thread needs a
 * current context, otherwise the record just keeps the bytes. Streamed and editable textures put
 * raw pointers to themselves into shared lists, which the destructor takes out again. The file
 * cache and the registry hold weak pointers, so neither keeps a texture alive.
 */
#include "render_data/Texture.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <stb_image.h>

#include "base/Files.h"
#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

std::atomic<int64_t> g_liveTextures{0};
// Raised in MakeRenderTarget together with setting render_target, and lowered in the destructor by
// that same flag, so the two must change together.
std::atomic<int64_t> g_liveRenderTargets{0};

// Largest side of a picture the decoder accepts; larger files are refused before decoding
// (a hostile header must not make us allocate gigabytes).
constexpr int kMaxImageSide = 16384;

// One slot per thread, so a decode on another thread can't replace the reason before the caller
// reads it. Success doesn't clear it, so it means something only after a failed decode.
thread_local const char* t_decodeReason = "";

constexpr float kAnisotropy = 8.0f;

// The sRGB formats make the GPU convert colour to linear when it samples; alpha is linear in both.
GLenum PlainFormat(bool srgb) { return srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8; }
GLenum Bc7Format(bool srgb) {
    return srgb ? GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM : GL_COMPRESSED_RGBA_BPTC_UNORM;
}

void RemoveAll(std::vector<Texture*>& list, Texture* t) {
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
}

// The smallest box around both rects: {0,0,2,2} and {5,1,8,3} give {0,0,8,3}. An empty rect is
// passed over first, since its corners would otherwise stretch the box.
IntRect Union(const IntRect& a, const IntRect& b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    return IntRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                   std::max(a.y1, b.y1)};
}

// Rounds to the nearest step after clamping: 0.5 becomes 127.5 + 0.5 = 128.
uint8_t ToByte(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// The per-path cache of LoadTexture and the keys that failed; made on first use, kept to exit.
struct TextureFileCache {
    // Guards both containers. LoadTexture drops it while it reads and decodes, so a slow file
    // doesn't hold up lookups of others.
    std::mutex mutex;
    // An entry whose texture has died stays here until the next load of that key replaces it.
    std::map<std::string, std::weak_ptr<Texture>> textures;
    // Nothing here removes a key, so a file that failed once isn't tried again during the run,
    // even if it appears later.
    std::set<std::string> failed;
};
TextureFileCache& FileCache() {
    static TextureFileCache* cache = new TextureFileCache();
    return *cache;
}

struct RegistryEntry {
    std::weak_ptr<Texture> texture;
    bool cooked = false;
};
struct Registry {
    std::mutex mutex;
    // Keyed by name and colour space, so the sRGB and linear forms of one picture are separate
    // entries.
    std::map<std::pair<std::string, bool>, RegistryEntry> entries;
};
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Record

Texture::Texture() { g_liveTextures.fetch_add(1); }

// With OpenGL active this deletes GL names, so the last reference must go away on a thread with
// the context current. If the switch is off by then, no GL call is made at all.
Texture::~Texture() {
    g_liveTextures.fetch_sub(1);
    const bool gl = GlRendererActive.load();
    if (render_target) {
        g_liveRenderTargets.fetch_sub(1);
        if (gl) {
            if (target_fbo) glDeleteFramebuffers(1, &target_fbo);
            if (draw_fbo) glDeleteFramebuffers(1, &draw_fbo);
            if (draw_texture) glDeleteTextures(1, &draw_texture);
        }
    }
    // An editable texture's gl_name is one of its buffer_textures, so it is deleted through the
    // array and not a second time through gl_name.
    if (editable) {
        if (gl)
            for (uint32_t& name : buffer_textures)
                if (name) glDeleteTextures(1, &name);
    } else if (gl && gl_name) {
        glDeleteTextures(1, &gl_name);
    }
    // The lists hold raw pointers; one left behind would dangle for the next code that walks the
    // list.
    if (streamable) RemoveAll(StreamableTextures(), this);
    if (editable) RemoveAll(EditableTextures(), this);
}

int64_t Texture::LiveCount() { return g_liveTextures.load(); }
int64_t Texture::RenderTargetCount() { return g_liveRenderTargets.load(); }

// The vector is allocated once and never destroyed, so a texture released during static
// destruction can still take itself out of the list. The same holds for EditableTextures.
std::vector<Texture*>& StreamableTextures() {
    static std::vector<Texture*>* list = new std::vector<Texture*>();
    return *list;
}
std::vector<Texture*>& EditableTextures() {
    static std::vector<Texture*>* list = new std::vector<Texture*>();
    return *list;
}

// ---------------------------------------------------------------------------------------------
// Decoding

bool DecodeImage(const uint8_t* bytes, size_t length, std::vector<uint8_t>& pixels, int& width,
                 int& height) {
    // A headless run doesn't look at the bytes, so even broken or missing data counts as decoded
    // here. DecodeImageData is the way past this when real pixels are needed.
    if (HeadlessRun.load()) {
        width = height = 1;
        pixels.assign(4, 255);
        return true;
    }
    return DecodeImageData(bytes, length, pixels, width, height);
}

// Reads the header first, checks the size, and only then decodes. On failure the outputs keep
// their old values and the reason goes to DecodeFailureReason.
bool DecodeImageData(const uint8_t* bytes, size_t length, std::vector<uint8_t>& pixels, int& width,
                     int& height) {
    if (!bytes || length == 0) {
        t_decodeReason = "no image data";
        return false;
    }
    // stb_image takes the length as an int, so a larger size would be cut by the cast below.
    if (length > static_cast<size_t>(INT_MAX)) {
        t_decodeReason = "image data too large";
        return false;
    }
    const int len = static_cast<int>(length);
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, len, &w, &h, &comp)) {
        t_decodeReason = stbi_failure_reason() ? stbi_failure_reason() : "unknown image format";
        return false;
    }
    if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide) {
        t_decodeReason = "image too large";
        return false;
    }
    // The final 4 asks for RGBA whatever the file holds, so `comp` reports the file's own channel
    // count and must not be used to size the buffer.
    stbi_uc* data = stbi_load_from_memory(bytes, len, &w, &h, &comp, 4);
    if (!data) {
        t_decodeReason = stbi_failure_reason() ? stbi_failure_reason() : "decoding failed";
        return false;
    }
    // Each factor is widened before multiplying. The largest accepted picture, 16384 x 16384,
    // needs 1 GiB, and that count is worked out in size_t.
    pixels.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(data);
    width = w;
    height = h;
    return true;
}

const char* DecodeFailureReason() { return t_decodeReason; }

// Reads only the header, so a true result doesn't promise that the pixels decode. kMaxImageSide
// isn't applied either, so larger sizes are reported as they are.
bool EncodedImageSize(const uint8_t* bytes, size_t length, int& width, int& height) {
    int comp = 0;
    width = height = 0;
    if (!bytes || length == 0 || length > static_cast<size_t>(INT_MAX)) return false;
    return stbi_info_from_memory(bytes, static_cast<int>(length), &width, &height, &comp) != 0 && width > 0 &&
           height > 0;
}

// Clears `out` before anything else, so after a failure it holds no picture from an earlier call.
// Unlike DecodeImage it pays no attention to HeadlessRun, and reasons go to `why` instead of the
// thread's slot.
bool ReadPictureFile(const std::string& path, int channels, bool floats, PictureFile& out, std::string& why) {
    out = PictureFile{};
    std::vector<uint8_t> bytes;
    switch (ReadWholeFileChecked(std::filesystem::u8path(path), bytes, kMaxPictureFileBytes, &why)) {
    case FileReadError::Ok: break;
    case FileReadError::Missing: why = "no such file"; return false;
    case FileReadError::TooBig: why = "larger than the 256 MiB a picture file may be"; return false;
    default: return false;
    }
    int w = 0, h = 0, comp = 0;
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX) ||
        !stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp)) {
        why = stbi_failure_reason() ? stbi_failure_reason() : "not a picture the engine reads";
        return false;
    }
    // Worked out in 64 bits, from the requested channels and not the file's. A 4096 x 4096 picture
    // with 4 float channels comes to 4096 * 4096 * 4 * 4 = 256 MiB, four times its 8-bit size.
    const uint64_t decoded = uint64_t(w) * uint64_t(h) * uint64_t(channels) * (floats ? sizeof(float) : 1);
    if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide || decoded > kMaxDecodedPictureBytes) {
        why = "its " + std::to_string(w) + " x " + std::to_string(h) + " pixels are more than a picture may hold";
        return false;
    }
    void* pixels = floats ? static_cast<void*>(stbi_loadf_from_memory(bytes.data(), static_cast<int>(bytes.size()),
                                                                      &w, &h, &comp, channels))
                          : static_cast<void*>(stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w,
                                                                     &h, &comp, channels));
    if (!pixels) {
        why = stbi_failure_reason() ? stbi_failure_reason() : "decoding failed";
        return false;
    }
    // The buffer belongs to stb_image, so it travels with a deleter that calls stbi_image_free;
    // the caller gets it without a copy.
    out.pixels = std::unique_ptr<void, void (*)(void*)>(pixels, [](void* p) { stbi_image_free(p); });
    out.width = w;
    out.height = h;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Factories

void ApplyMipSampling(int n) {
    // `n` is the number of levels present. Naming the last one keeps a short chain complete: with
    // OpenGL's default maximum, a mipmapped texture lacking its smallest levels counts as
    // incomplete and can't be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, std::max(0, n - 1));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, n < 2 ? GL_LINEAR : GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, kAnisotropy);
}

namespace {

// The pixels a texture keeps: taken from `owned` when the caller gives them up, else copied.
void KeepPixels(Texture& t, const uint8_t* rgba, std::vector<uint8_t>* owned, size_t bytes) {
    // An owned buffer may be longer than the picture, so it is trimmed to `bytes` after the move.
    // The caller's vector ends up empty.
    if (owned) {
        t.pixels = std::move(*owned);
        owned->clear();
        t.pixels.resize(bytes);
    } else {
        t.pixels.assign(rgba, rgba + bytes);
    }
}

// Whether a chain holds every level below the first of a width x height picture.
bool ChainFits(const std::vector<std::vector<uint8_t>>* chain, int width, int height) {
    // An empty chain never fits, not even for a 1 x 1 picture, which has no level below its first.
    if (!chain || chain->empty()) return false;
    int w = width, h = height;
    for (const std::vector<uint8_t>& level : *chain) {
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
        if (level.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return false;
    }
    // The sizes were right, but the chain must also reach the end. For 4 x 2 it needs 2 x 1 (8
    // bytes) and 1 x 1 (4 bytes); with the first alone this is false.
    return w == 1 && h == 1;
}

// The bound texture's levels: the chain's when it fits, else generated.
void UploadMipLevels(const std::vector<std::vector<uint8_t>>* chain, int width, int height, bool srgb) {
    // Generating reads level 0 of the bound texture, so the first level's pixels must all be in
    // before this runs.
    if (!ChainFits(chain, width, height)) {
        glGenerateMipmap(GL_TEXTURE_2D);
        return;
    }
    int w = width, h = height;
    for (size_t i = 0; i < chain->size(); ++i) {
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
        // chain[0] is the first halved picture, hence level i + 1.
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i + 1), static_cast<GLint>(PlainFormat(srgb)), w, h, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, (*chain)[i].data());
    }
}

std::shared_ptr<Texture> NewRgba8(int width, int height, bool srgb) {
    auto t = std::make_shared<Texture>();
    t->width = width;
    t->height = height;
    t->srgb = srgb;
    return t;
}

size_t Rgba8Bytes(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }

// The bound texture's storage for its first level, the pixels given or none yet.
void DefineFirstLevel(const uint8_t* rgba, int width, int height, bool srgb) {
    // Rows are packed without padding. RGBA rows are multiples of four anyway, but setting this
    // means the upload doesn't depend on what earlier code left in the context.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(PlainFormat(srgb)), width, height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba);
}

// The bound texture, its first level in: the levels below (unless `levels_in`), the pixels kept
// for streaming, sampling.
void FinishRgba8(Texture& t, const uint8_t* rgba, std::vector<uint8_t>* owned,
                 const std::vector<std::vector<uint8_t>>* chain, bool levels_in = false) {
    if (!levels_in) UploadMipLevels(chain, t.width, t.height, t.srgb);
    // Only pictures of more than 4096 pixels are streamed: 64 x 64 is exactly 4096 and stays out,
    // 65 x 64 is 4160 and joins. The cast keeps the product from overflowing an int.
    if (TextureStreamingOn.load() && static_cast<int64_t>(t.width) * t.height > 4096) {
        KeepPixels(t, rgba, owned, Rgba8Bytes(t.width, t.height));
        t.streamable = true;
        StreamableTextures().push_back(&t);
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, kAnisotropy);
}

std::shared_ptr<Texture> MakeRgba8(const uint8_t* rgba, std::vector<uint8_t>* owned, int width, int height,
                                   bool srgb, const std::vector<std::vector<uint8_t>>* chain = nullptr) {
    if (!rgba || width < 1 || height < 1) return nullptr;
    std::shared_ptr<Texture> t = NewRgba8(width, height, srgb);
    // Without OpenGL the record keeps the first level's pixels only. The chain is not stored, and
    // the texture doesn't become streamable.
    if (!GlRendererActive.load()) {
        KeepPixels(*t, rgba, owned, Rgba8Bytes(width, height));
        return t;
    }
    glGenTextures(1, &t->gl_name);
    glBindTexture(GL_TEXTURE_2D, t->gl_name);
    DefineFirstLevel(rgba, width, height, srgb);
    FinishRgba8(*t, rgba, owned, chain);
    return t;
}

} // namespace

// Keeps the pointers and copies nothing, so the pixels and the chain must stay alive and unchanged
// until Step returns true.
TextureUpload::TextureUpload(const uint8_t* rgba, const std::vector<std::vector<uint8_t>>* chain, int width,
                             int height, bool srgb)
    : rgba_(rgba), chain_(chain), width_(width), height_(height), srgb_(srgb) {}

// The texture and its first level's storage, no pixels in it yet; or, without OpenGL, all of it.
void TextureUpload::Start() {
    if (!GlRendererActive.load()) {
        texture_ = MakeRgba8(rgba_, nullptr, width_, height_, srgb_, chain_);
        done_ = true;
        return;
    }
    texture_ = NewRgba8(width_, height_, srgb_);
    glGenTextures(1, &texture_->gl_name);
    glBindTexture(GL_TEXTURE_2D, texture_->gl_name);
    DefineFirstLevel(nullptr, width_, height_, srgb_);
    // Decided once and kept: Step uses it to choose whether to go on past level 0, and Finish to
    // choose whether the lower levels still have to be generated.
    chain_fits_ = ChainFits(chain_, width_, height_);
    if (!chain_fits_) return;
    for (size_t i = 0; i < chain_->size(); ++i) {
        const GLint level = static_cast<GLint>(i + 1);
        // Every level gets its storage up front because glTexSubImage2D can only fill a level that
        // already exists. Shifting by the level gives the sizes ChainFits checked: 5 becomes 2,
        // then 1.
        glTexImage2D(GL_TEXTURE_2D, level, static_cast<GLint>(PlainFormat(srgb_)), std::max(1, width_ >> level),
                     std::max(1, height_ >> level), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
}

// Works on whatever texture is bound, so it relies on Step having bound this one just before.
void TextureUpload::Finish() {
    // A chain that fits went up band by band; one that doesn't leaves the levels to OpenGL.
    FinishRgba8(*texture_, rgba_, nullptr, chain_, chain_fits_);
    done_ = true;
}

const uint8_t* TextureUpload::LevelPixels() const {
    // Level 0 is the source picture and level k is chain entry k - 1, so a nonzero level_ needs a
    // chain that fits.
    return level_ == 0 ? rgba_ : (*chain_)[static_cast<size_t>(level_ - 1)].data();
}

void TextureUpload::LevelSize(int& width, int& height) const {
    width = std::max(1, width_ >> level_);
    height = std::max(1, height_ >> level_);
}

// Sends one band of rows and returns true once the texture is complete; later calls then do
// nothing. level_ and rows_done_ carry the position between calls. One call never crosses into the
// next level, so a small level takes a whole call for itself.
bool TextureUpload::Step(size_t band_bytes) {
    if (done_) return true;
    if (!rgba_ || width_ < 1 || height_ < 1) return false;
    if (!texture_) {
        Start();
        if (done_) return true;
    }
    int w = 0, h = 0;
    LevelSize(w, h);
    const size_t row_bytes = Rgba8Bytes(w, 1);
    const int left = h - rows_done_;
    // Zero means the whole rest of the level. Otherwise whole rows are sent, at least one so that
    // a tiny band still makes progress: at width 1024 a row is 4096 bytes, and a band of 65536
    // gives 16 rows.
    const int rows = band_bytes == 0 ? left : std::clamp(static_cast<int>(band_bytes / row_bytes), 1, left);
    // Bound again on each call, because other code may have bound something else since the last
    // band.
    glBindTexture(GL_TEXTURE_2D, texture_->gl_name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, level_, 0, rows_done_, w, rows, GL_RGBA, GL_UNSIGNED_BYTE,
                    LevelPixels() + static_cast<size_t>(rows_done_) * row_bytes);
    rows_done_ += rows;
    if (rows_done_ < h) return false;
    rows_done_ = 0;
    // level_ runs from 0 to chain_->size() inclusive. With a chain of two, levels 0 and 1 move on
    // and level 2 falls through to Finish.
    if (chain_fits_ && static_cast<size_t>(level_) < chain_->size()) {
        ++level_;
        return false;
    }
    Finish();
    return true;
}

std::shared_ptr<Texture> Texture::FromRgba8(const uint8_t* rgba, int width, int height, bool srgb) {
    return MakeRgba8(rgba, nullptr, width, height, srgb);
}

// The vector is taken over only if the texture keeps its pixels, that is without OpenGL or when it
// is streamed. Otherwise, and when the size check fails, the caller still has its contents.
std::shared_ptr<Texture> Texture::FromRgba8(std::vector<uint8_t>&& rgba, int width, int height, bool srgb) {
    if (width < 1 || height < 1 || rgba.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        return nullptr;
    return MakeRgba8(rgba.data(), &rgba, width, height, srgb);
}

// A chain that doesn't match the picture isn't an error: the levels are generated by OpenGL
// instead.
std::shared_ptr<Texture> Texture::FromRgba8Levels(const uint8_t* rgba, const std::vector<std::vector<uint8_t>>& chain,
                                                  int width, int height, bool srgb) {
    return MakeRgba8(rgba, nullptr, width, height, srgb, &chain);
}

// Returns null after logging when the bytes can't be decoded. The decoded vector is moved onward,
// so a picture that is kept isn't copied again.
std::shared_ptr<Texture> Texture::FromEncoded(const uint8_t* bytes, size_t length, bool srgb) {
    if (HeadlessRun.load()) {
        const uint8_t white[4] = {255, 255, 255, 255};
        return FromRgba8(white, 1, 1, srgb);
    }
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    if (!DecodeImage(bytes, length, pixels, w, h)) {
        Log(LogLevel::Warn, "Could not decode image: %s", DecodeFailureReason());
        return nullptr;
    }
    return FromRgba8(std::move(pixels), w, h, srgb);
}

std::shared_ptr<Texture> Texture::FromColor(float r, float g, float b, float a, bool srgb) {
    const uint8_t px[4] = {ToByte(r), ToByte(g), ToByte(b), ToByte(a)};
    return FromRgba8(px, 1, 1, srgb);
}

std::shared_ptr<Texture> MakeGridTexture(const float base[3], const float line[3]) {
    constexpr int N = 256;
    std::vector<uint8_t> img(static_cast<size_t>(N) * N * 4);
    // Truncates where ToByte rounds, so 0.5 gives 127 here and 128 there.
    auto channel = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f); };
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            float c[3];
            for (int i = 0; i < 3; ++i) {
                // The first three rows and columns get the full line colour, and since the texture
                // repeats they form the border between tiles. Fainter lines, 45% line and 55%
                // base, fall at 64, 128 and 192.
                if (x < 3 || y < 3) c[i] = line[i];
                else if (x % 64 == 0 || y % 64 == 0) c[i] = 0.45f * line[i] + 0.55f * base[i];
                else c[i] = base[i];
            }
            uint8_t* p = &img[(static_cast<size_t>(y) * N + x) * 4];
            p[0] = channel(c[0]);
            p[1] = channel(c[1]);
            p[2] = channel(c[2]);
            p[3] = 255;
        }
    }
    return Texture::FromRgba8(img.data(), N, N, true);
}

// Levels come largest first, each half the one before, since SetBaseLevel later works out their
// sizes by shifting the first. They may stop before 1 x 1.
std::shared_ptr<Texture> Texture::FromBc7Levels(const std::vector<TextureLevel>& levels, bool srgb) {
    if (levels.empty()) return nullptr;
    auto t = std::make_shared<Texture>();
    t->width = std::max(1, levels[0].width);
    t->height = std::max(1, levels[0].height);
    t->srgb = srgb;
    // The input only refers to its bytes, so levels that must outlive this call are copied into
    // the record.
    auto copyLevels = [&] {
        t->levels.clear();
        for (const TextureLevel& l : levels)
            t->levels.push_back(l.data.ToVector());
    };
    if (!GlRendererActive.load()) {
        copyLevels();
        return t;
    }
    const int n = static_cast<int>(levels.size());
    glGenTextures(1, &t->gl_name);
    glBindTexture(GL_TEXTURE_2D, t->gl_name);
    for (int i = 0; i < n; ++i) {
        const TextureLevel& l = levels[static_cast<size_t>(i)];
        const GLsizei size = static_cast<GLsizei>(l.data.size());
        glCompressedTexImage2D(GL_TEXTURE_2D, i, Bc7Format(srgb), l.width, l.height, 0, size,
                               l.data.data());
    }
    // The chain may be short: three levels of a 1024 picture give a maximum of 2, and sampling
    // never asks for the absent ones.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, n - 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, n < 2 ? GL_LINEAR : GL_LINEAR_MIPMAP_LINEAR);
    if (TextureStreamingOn.load() && static_cast<int64_t>(levels[0].width) * levels[0].height > 4096) {
        copyLevels();
        t->streamable = true;
        StreamableTextures().push_back(t.get());
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, kAnisotropy);
    return t;
}

std::shared_ptr<Texture> Texture::FromAstcLevels(const std::vector<TextureLevel>& levels, bool srgb,
                                                 int block_width, int block_height) {
    // Null under OpenGL, so a caller needs another form of the picture there. Otherwise the blocks
    // are just kept, with the block size needed to read them.
    if (levels.empty() || GlRendererActive.load()) return nullptr;
    auto t = std::make_shared<Texture>();
    t->width = std::max(1, levels[0].width);
    t->height = std::max(1, levels[0].height);
    t->srgb = srgb;
    t->block_width = block_width;
    t->block_height = block_height;
    for (const TextureLevel& l : levels) t->levels.push_back(l.data.ToVector());
    return t;
}

CookedBytes::CookedBytes(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    size_ = owned->size();
    // The pointer aims at the vector's bytes but shares ownership of the vector itself, so the
    // bytes live as long as any holder does. An empty input leaves the object empty.
    bytes_ = std::shared_ptr<uint8_t>(owned, owned->data());
}

// A view into a larger block, without a copy. Each view keeps the whole block alive, even if it
// covers a few bytes. Offset and size must lie inside the block; nothing checks them here.
CookedBytes::CookedBytes(const std::shared_ptr<uint8_t>& block, size_t offset, size_t size)
    : bytes_(block, block.get() + offset), size_(size) {}

// Copying duplicates the bytes, so a copy of a small view no longer holds on to its block. Move
// instead where that cost matters.
CookedBytes::CookedBytes(const CookedBytes& other) : CookedBytes(other.ToVector()) {}

CookedBytes& CookedBytes::operator=(const CookedBytes& other) {
    if (this != &other) *this = CookedBytes(other.ToVector());
    return *this;
}

CookedBytes::CookedBytes(CookedBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

CookedBytes& CookedBytes::operator=(CookedBytes&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

std::shared_ptr<Texture> TextureFromCooked(const CookedTexture& cooked, bool srgb) {
    std::vector<TextureLevel> levels;
    levels.reserve(cooked.levels.size());
    // Points at the cooked bytes instead of copying them, so `levels` is valid only while `cooked`
    // is; the factories copy what they keep.
    for (const CookedLevel& l : cooked.levels) levels.push_back(TextureLevel{l.width, l.height, &l.bytes});
    if (cooked.astc) return Texture::FromAstcLevels(levels, srgb, cooked.block_width, cooked.block_height);
    return Texture::FromBc7Levels(levels, srgb);
}

// ---------------------------------------------------------------------------------------------
// Files

std::shared_ptr<Texture> LoadTexture(const std::string& path, bool srgb) {
    // The colour space is part of the key: "a.png" is stored as "a.png|s" or "a.png|l", and a
    // failure of one doesn't mark the other as failed.
    const std::string key = path + (srgb ? "|s" : "|l");
    TextureFileCache& cache = FileCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.textures.find(key);
        if (it != cache.textures.end())
            if (auto alive = it->second.lock()) return alive;
        if (cache.failed.count(key)) return nullptr;
    }
    // Takes the cache mutex itself, so it must not be called while that lock is held: std::mutex
    // can't be locked twice by one thread.
    auto fail = [&]() -> std::shared_ptr<Texture> {
        Log(LogLevel::Warn, "Image not found or not readable: %s", path.c_str());
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.failed.insert(key);
        return nullptr;
    };
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(std::filesystem::u8path(path), bytes, kMaxPictureFileBytes) || bytes.empty()) return fail();
    std::shared_ptr<Texture> texture;
    // The file was still read, so a missing or empty one fails in a headless run too.
    if (HeadlessRun.load()) {
        const uint8_t white[4] = {255, 255, 255, 255};
        texture = Texture::FromRgba8(white, 1, 1, srgb);
    } else {
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        if (!DecodeImage(bytes.data(), bytes.size(), pixels, w, h)) {
            Log(LogLevel::Warn, "Could not decode image: %s", DecodeFailureReason());
            return fail();
        }
        texture = Texture::FromRgba8(std::move(pixels), w, h, srgb);
    }
    if (!texture) return fail();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Two threads may load the same file at once, as the lock was released in between. The later
    // one replaces the entry, and both returned textures stay valid for their holders.
    cache.textures[key] = texture;
    return texture;
}

// ---------------------------------------------------------------------------------------------
// Editable textures and render targets

std::shared_ptr<Texture> Texture::MakeEditable(int width, int height, bool srgb) {
    // A side below one becomes one, so this never returns null. The picture starts as zero bytes,
    // transparent black, in the record and in all three GL textures alike.
    width = std::max(1, width);
    height = std::max(1, height);
    auto t = std::make_shared<Texture>();
    t->width = width;
    t->height = height;
    t->srgb = srgb;
    t->editable = true;
    t->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    EditableTextures().push_back(t.get());
    if (GlRendererActive.load()) {
        for (uint32_t& name : t->buffer_textures) {
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            // Immutable storage with a single level: the contents can change but the size can't,
            // and edits leave no lower levels to rebuild.
            glTexStorage2D(GL_TEXTURE_2D, 1, PlainFormat(srgb), width, height);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            t->pixels.data());
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, kAnisotropy);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        t->gl_name = t->buffer_textures[0];
    }
    return t;
}

// `source` is a full picture of the texture's size, not just the changed part: rows are found with
// the texture's own width. The rect is half-open, with x1 and y1 outside it.
void Texture::UpdateRegion(const uint8_t* source, IntRect rect) {
    if (!editable || !source) return;
    rect.x0 = std::max(rect.x0, 0);
    rect.y0 = std::max(rect.y0, 0);
    rect.x1 = std::min(rect.x1, width);
    rect.y1 = std::min(rect.y1, height);
    if (rect.Empty()) return;
    const size_t row = static_cast<size_t>(width) * 4;
    const size_t span = static_cast<size_t>(rect.x1 - rect.x0) * 4;
    for (int y = rect.y0; y < rect.y1; ++y) {
        const size_t at = static_cast<size_t>(y) * row + static_cast<size_t>(rect.x0) * 4;
        std::copy(source + at, source + at + span, pixels.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // With no GL texture to write, the changes add up in pending_dirty until TakeDirtyRect
    // collects them.
    if (!GlRendererActive.load() || gl_name == 0) {
        pending_dirty = Union(pending_dirty, rect);
        return;
    }
    // Each of the three textures misses the edits made while another was current, so the rect is
    // added to all of them and only the one written now is cleared. Starting at index 0, edits A,
    // B and C write A to texture 1, A+B to texture 2 and A+B+C to texture 0.
    for (IntRect& d : buffer_dirty) d = Union(d, rect);
    buffer_index = (buffer_index + 1) % 3;
    IntRect r = buffer_dirty[static_cast<size_t>(buffer_index)];
    buffer_dirty[static_cast<size_t>(buffer_index)].Clear();
    gl_name = buffer_textures[static_cast<size_t>(buffer_index)];
    glBindTexture(GL_TEXTURE_2D, gl_name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The region is narrower than the picture, so OpenGL must step by the full width between rows.
    // It is set back to 0 afterwards because other uploads here expect tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
    const size_t first = static_cast<size_t>(r.y0) * row + static_cast<size_t>(r.x0) * 4;
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, GL_RGBA, GL_UNSIGNED_BYTE,
                    pixels.data() + first);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Hands over the collected area and resets it, so one consumer must upload all it gets; a second
// call returns an empty rect until the next edit.
IntRect Texture::TakeDirtyRect() {
    IntRect r = pending_dirty;
    pending_dirty.Clear();
    return r;
}

std::shared_ptr<Texture> Texture::MakeRenderTarget(int width, int height) {
    auto t = std::make_shared<Texture>();
    t->width = std::clamp(width, 1, 4096);
    t->height = std::clamp(height, 1, 4096);
    t->srgb = true;
    t->render_target = true;
    g_liveRenderTargets.fetch_add(1);
    if (!GlRendererActive.load()) return t;
    // Depends on width and height being set already: 1024 x 512 gives 11 levels, and the 4096
    // limit gives at most 13.
    const int n = t->LevelCount();
    glGenTextures(1, &t->gl_name);
    glBindTexture(GL_TEXTURE_2D, t->gl_name);
    glTexStorage2D(GL_TEXTURE_2D, n, GL_SRGB8_ALPHA8, t->width, t->height);
    ApplyMipSampling(n);
    // Replaces the repeat wrapping that ApplyMipSampling has just set, so the order matters.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &t->target_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, t->target_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->gl_name, 0);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // gl_name is still bound here. The clear reached level 0 alone, and this carries the opaque
    // black down, so no level holds undefined pixels.
    glGenerateMipmap(GL_TEXTURE_2D);
    glGenTextures(1, &t->draw_texture);
    glBindTexture(GL_TEXTURE_2D, t->draw_texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_SRGB8_ALPHA8, t->width, t->height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glGenFramebuffers(1, &t->draw_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, t->draw_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->draw_texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Levels and streaming

void Texture::Bind(int unit) const {
    if (!GlRendererActive.load()) return;
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, gl_name);
}

int Texture::LevelCount() const {
    // Stored levels win over the computed count, since a compressed chain may stop early.
    // Otherwise the larger side is halved down to 1: 1024 x 512 gives 11.
    if (!levels.empty()) return static_cast<int>(levels.size());
    int n = 1;
    for (int side = std::max(width, height); side > 1; side >>= 1) ++n;
    return n;
}

// Bytes from `first_level` down to the smallest: a 4 x 4 RGBA picture holds 64 + 16 + 4 = 84, and
// 20 from level 1. A level past the end gives 0.
size_t Texture::LevelBytes(int first_level) const {
    first_level = std::max(0, first_level);
    size_t total = 0;
    if (!levels.empty()) {
        for (size_t i = static_cast<size_t>(first_level); i < levels.size(); ++i) total += levels[i].size();
        return total;
    }
    const int n = LevelCount();
    for (int i = first_level; i < n; ++i)
        total += static_cast<size_t>(std::max(1, width >> i)) * static_cast<size_t>(std::max(1, height >> i)) * 4;
    return total;
}

std::vector<uint8_t> HalveRgba8(const std::vector<uint8_t>& image, int width, int height, bool srgb) {
    const int w2 = std::max(1, width / 2), h2 = std::max(1, height / 2);
    std::vector<uint8_t> out(static_cast<size_t>(w2) * static_cast<size_t>(h2) * 4);
    // Input that is too short gives a black, transparent picture of the right size instead of
    // reading past the end.
    if (width < 1 || height < 1 || image.size() < static_cast<size_t>(width) * height * 4) return out;
    auto at = [&](int x, int y) { return &image[(static_cast<size_t>(y) * width + x) * 4]; };
    for (int y = 0; y < h2; ++y) {
        // The clamp matters when a side is 1: both samples then take the same row or column. For
        // larger odd sides the last one is dropped, so 5 columns become 2 made from columns 0 to
        // 3.
        const int ya = std::min(2 * y, height - 1), yb = std::min(2 * y + 1, height - 1);
        for (int x = 0; x < w2; ++x) {
            const int xa = std::min(2 * x, width - 1), xb = std::min(2 * x + 1, width - 1);
            const uint8_t* p[4] = {at(xa, ya), at(xb, ya), at(xa, yb), at(xb, yb)};
            uint8_t* o = &out[(static_cast<size_t>(y) * w2 + x) * 4];
            for (int c = 0; c < 4; ++c) {
                // sRGB colour is averaged as squares, close to averaging light. Two black and two
                // white pixels give sqrt(0.5) * 255, or 180, where the plain average below gives
                // 128. Alpha takes the plain path.
                if (srgb && c < 3) {
                    float s = 0.0f;
                    for (const uint8_t* q : p) {
                        const float v = q[c] / 255.0f;
                        s += v * v;
                    }
                    o[c] = static_cast<uint8_t>(std::sqrt(s / 4.0f) * 255.0f + 0.5f);
                } else {
                    o[c] = static_cast<uint8_t>((p[0][c] + p[1][c] + p[2][c] + p[3][c] + 2) >> 2);
                }
            }
        }
    }
    return out;
}

std::vector<std::vector<uint8_t>> MakeMipChain(const std::vector<uint8_t>& image, int width, int height, bool srgb) {
    std::vector<std::vector<uint8_t>> chain;
    if (width < 1 || height < 1 || image.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        return chain;
    // Each level is made from the one before, down to 1 x 1. A 1 x 1 picture gives an empty chain,
    // just as bad input does.
    for (int w = width, h = height; w > 1 || h > 1;) {
        std::vector<uint8_t> next = HalveRgba8(chain.empty() ? image : chain.back(), w, h, srgb);
        chain.push_back(std::move(next));
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    return chain;
}

// Makes a new GL texture whose first level is the picture's `level`, then swaps it in. gl_name
// changes on success, so a name read earlier must not be used again. Returns true without work if
// the level is already the base, and false if the texture can't be streamed.
bool Texture::SetBaseLevel(int level) {
    if (gl_name == 0 || !GlRendererActive.load() || !streamable) return false;
    const int L = LevelCount();
    level = std::clamp(level, 0, L - 1);
    if (level == base_level) return true;
    const int n = L - level;
    const int w2 = std::max(1, width >> level), h2 = std::max(1, height >> level);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Compressed levels are all in memory, so either direction uploads them again. Picture level i
    // goes in at i - level, because the new texture counts from zero.
    if (!levels.empty()) {
        for (int i = level; i < L; ++i) {
            const std::vector<uint8_t>& data = levels[static_cast<size_t>(i)];
            glCompressedTexImage2D(GL_TEXTURE_2D, i - level, Bc7Format(srgb), std::max(1, width >> i),
                                   std::max(1, height >> i), 0, static_cast<GLsizei>(data.size()), data.data());
        }
    } else if (level > base_level) {
        // Dropping detail copies between textures on the GPU. Level i of the new one is picture
        // level i + level, which the old one stores base_level places higher up: going from base 1
        // to 3, new level 0 comes from old level 2.
        glTexStorage2D(GL_TEXTURE_2D, n, PlainFormat(srgb), w2, h2);
        for (int i = 0; i < n; ++i)
            glCopyImageSubData(gl_name, GL_TEXTURE_2D, i + level - base_level, 0, 0, 0, name, GL_TEXTURE_2D, i,
                               0, 0, 0, std::max(1, w2 >> i), std::max(1, h2 >> i), 1);
    } else {
        // Regaining detail needs the kept pixels, as the GPU no longer has the larger levels.
        // Without them the new name is dropped and the old texture stays in use, bound as before.
        if (pixels.empty()) {
            glDeleteTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, gl_name);
            return false;
        }
        glTexStorage2D(GL_TEXTURE_2D, n, PlainFormat(srgb), w2, h2);
        if (level == 0) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w2, h2, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        } else {
            // Halved on a copy, because the full-size pixels are needed again for later changes.
            // Each step passes its own size: 1024 x 512 at level 2 ends as 256 x 128, matching w2
            // and h2.
            std::vector<uint8_t> img = pixels;
            int w = width, h = height;
            for (int i = 0; i < level; ++i) {
                img = HalveRgba8(img, w, h, srgb);
                w = std::max(1, w / 2);
                h = std::max(1, h / 2);
            }
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, img.data());
        }
        glGenerateMipmap(GL_TEXTURE_2D);
    }
    ApplyMipSampling(n);
    // Deleted only now, as the copy above reads from the old texture.
    glDeleteTextures(1, &gl_name);
    gl_name = name;
    base_level = level;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registry

std::shared_ptr<Texture> FindRegisteredTexture(const std::string& key, bool srgb, bool* cooked) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find({key, srgb});
    if (it == r.entries.end()) return nullptr;
    std::shared_ptr<Texture> alive = it->second.texture.lock();
    // `cooked` is written only when a live texture is found, so callers should give it a value
    // first.
    if (alive && cooked) *cooked = it->second.cooked;
    return alive;
}

bool IsTextureRegistered(const std::string& key, bool srgb) {
    return FindRegisteredTexture(key, srgb) != nullptr;
}

// An empty key or null texture is ignored, and a second call with the same key and colour space
// replaces the entry. The caller must keep its own reference, or the entry expires.
void RegisterTexture(const std::string& key, bool srgb, const std::shared_ptr<Texture>& texture,
                     bool cooked) {
    if (key.empty() || !texture) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[{key, srgb}] = RegistryEntry{texture, cooked};
}

} // namespace kx
