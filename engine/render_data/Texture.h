#pragma once
// kx::Texture: the engine's one picture type. CPU data (decoded RGBA8 or cooked compressed
// levels) and, while the OpenGL renderer draws, the OpenGL objects made from it. Always held
// by std::shared_ptr; made only by the factories below (null means failure).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx {

// A rectangle of pixels, ends exclusive. Empty when x0 >= x1 or y0 >= y1.
struct IntRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
    void Clear() { x0 = y0 = x1 = y1 = 0; }
};

// The bytes of one cooked level: a vector of its own, or its part of a block shared by the levels
// of a texture read from a cache (one allocation for them all, filled straight from the file).
// Copies are deep; a moved-from one is empty.
class CookedBytes {
public:
    CookedBytes() = default;
    // Takes the vector's storage (no copy).
    CookedBytes(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor): levels are made from vectors
    // `size` bytes at `offset` of `block`, which the level keeps alive.
    CookedBytes(const std::shared_ptr<uint8_t>& block, size_t offset, size_t size);
    CookedBytes(const CookedBytes& other);
    CookedBytes& operator=(const CookedBytes& other);
    CookedBytes(CookedBytes&& other) noexcept;
    CookedBytes& operator=(CookedBytes&& other) noexcept;

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return bytes_.get()[i]; }
    const uint8_t& operator[](size_t i) const { return bytes_.get()[i]; }
    const uint8_t* begin() const { return bytes_.get(); }
    const uint8_t* end() const { return bytes_.get() + size_; }
    std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(begin(), end()); }

private:
    std::shared_ptr<uint8_t> bytes_;  // points at the level's first byte; owns its block
    size_t size_ = 0;
};

// The bytes of a cooked level as a texture factory reads them (not owned): a vector's or a
// cooked level's. Null when made from a null pointer.
class LevelView {
public:
    LevelView() = default;
    LevelView(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    LevelView(const std::vector<uint8_t>* bytes)  // NOLINT(google-explicit-constructor)
        : data_(bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0), set_(bytes != nullptr) {}
    LevelView(const CookedBytes* bytes)  // NOLINT(google-explicit-constructor)
        : data_(bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0), set_(bytes != nullptr) {}
    explicit operator bool() const { return set_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool set_ = false;
};

// One cooked mip level: its size and the bytes of its compressed blocks (not owned).
struct TextureLevel {
    int32_t width = 0;
    int32_t height = 0;
    LevelView data;
};

// One cooked mip level with its own bytes.
struct CookedLevel {
    int32_t width = 0;
    int32_t height = 0;
    CookedBytes bytes;
};

// A cooked texture as the texture caches hold it: compressed mip levels, level 0 first.
// `astc` picks ASTC blocks of block_width x block_height; otherwise the levels are BC7.
struct CookedTexture {
    int32_t width = 0;
    int32_t height = 0;
    bool astc = false;
    int32_t block_width = 0;
    int32_t block_height = 0;
    std::vector<CookedLevel> levels;
};

// The texture made from a cooked record (BC7 or ASTC); null when it has no levels or the
// format can't be used by the renderer that draws.
std::shared_ptr<class Texture> TextureFromCooked(const CookedTexture& cooked, bool srgb);

class Texture {
public:
    Texture();
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    uint32_t gl_name = 0;
    int32_t width = 1;
    int32_t height = 1;
    std::vector<uint8_t> pixels;               // RGBA8, top row first; empty unless kept
    std::vector<std::vector<uint8_t>> levels;  // cooked levels; empty unless kept
    int32_t block_width = 0;
    int32_t block_height = 0;
    bool srgb = false;
    int32_t base_level = 0;
    bool streamable = false;
    bool keep_full_resolution = false;   // the Vulkan streaming never lowers its detail
    bool editable = false;
    bool render_target = false;
    uint32_t target_fbo = 0;
    uint32_t draw_fbo = 0;
    uint32_t draw_texture = 0;
    IntRect pending_dirty;
    std::array<uint32_t, 3> buffer_textures{0, 0, 0};
    std::array<IntRect, 3> buffer_dirty{};
    int32_t buffer_index = 0;

    // Factories.
    static std::shared_ptr<Texture> FromRgba8(const uint8_t* rgba, int width, int height, bool srgb);
    // The same from pixels the caller gives up: a texture that keeps its pixels (no OpenGL, or
    // streamed) takes them without a copy and leaves `rgba` empty; otherwise they are uploaded
    // and `rgba` stays as it was.
    static std::shared_ptr<Texture> FromRgba8(std::vector<uint8_t>&& rgba, int width, int height, bool srgb);
    // The same with the levels below the first made beforehand (MakeMipChain): the OpenGL
    // texture takes them as they are instead of generating its mipmaps; a chain that doesn't fit
    // the size leaves the generating to OpenGL.
    static std::shared_ptr<Texture> FromRgba8Levels(const uint8_t* rgba, const std::vector<std::vector<uint8_t>>& chain,
                                                    int width, int height, bool srgb);
    static std::shared_ptr<Texture> FromEncoded(const uint8_t* bytes, size_t length, bool srgb);
    static std::shared_ptr<Texture> FromColor(float r, float g, float b, float a, bool srgb);
    static std::shared_ptr<Texture> FromBc7Levels(const std::vector<TextureLevel>& levels, bool srgb);
    static std::shared_ptr<Texture> FromAstcLevels(const std::vector<TextureLevel>& levels, bool srgb,
                                                   int block_width, int block_height);
    static std::shared_ptr<Texture> MakeEditable(int width, int height, bool srgb);
    static std::shared_ptr<Texture> MakeRenderTarget(int width, int height);

    // Editable textures: copy `rect` of `source` (a whole image of this texture's size) into
    // pixels and schedule its upload. Does nothing unless editable.
    void UpdateRegion(const uint8_t* source, IntRect rect);
    // The changed rectangle since the last call (no OpenGL), cleared.
    IntRect TakeDirtyRect();

    void Bind(int unit) const;
    int LevelCount() const;
    size_t LevelBytes(int first_level) const;
    // Texture streaming: rebuild the OpenGL texture to start at source level `level`.
    bool SetBaseLevel(int level);

    static int64_t LiveCount();
    static int64_t RenderTargetCount();
};

// A texture of RGBA8 pixels (Texture::FromRgba8Levels's) made over several calls, for a caller
// that spreads the upload over frames: a band of rows of one level a call, the first level and
// then each level of the chain below it. Nothing may draw it until Step returned true. Without
// OpenGL the first call makes it whole. The pixels and the chain must outlive the upload.
class TextureUpload {
public:
    TextureUpload(const uint8_t* rgba, const std::vector<std::vector<uint8_t>>* chain, int width, int height,
                  bool srgb);
    // Uploads the next band of at most `band_bytes` of a level (at least a row; 0: all that is
    // left); true once the texture is whole. False, with no texture, for no pixels.
    bool Step(size_t band_bytes);
    bool Done() const { return done_; }
    // Set by the first Step (null for no pixels); whole once Done().
    const std::shared_ptr<Texture>& texture() const { return texture_; }

private:
    void Start();
    void Finish();
    // The level being uploaded: its pixels and size.
    const uint8_t* LevelPixels() const;
    void LevelSize(int& width, int& height) const;

    const uint8_t* rgba_;
    const std::vector<std::vector<uint8_t>>* chain_;
    int width_, height_;
    bool srgb_;
    bool chain_fits_ = false;
    int level_ = 0;        // the level being uploaded
    int rows_done_ = 0;    // of that level
    bool done_ = false;
    std::shared_ptr<Texture> texture_;
};

// Decodes an encoded picture (PNG, JPEG, ...) to RGBA8. Headless runs: one white pixel.
// False on failure, nothing logged. Safe on any thread.
bool DecodeImage(const uint8_t* bytes, size_t length, std::vector<uint8_t>& pixels, int& width,
                 int& height);
// The same in every run, headless ones too: for pictures whose pixels are data the engine reads
// (a terrain's splat weights), not a texture to draw.
bool DecodeImageData(const uint8_t* bytes, size_t length, std::vector<uint8_t>& pixels, int& width,
                     int& height);
// The decoder's reason for the last failure on this thread.
const char* DecodeFailureReason();
// The size of an encoded picture read from its header alone (nothing is decoded, in headless
// runs too); false when the bytes aren't a picture the decoder knows.
bool EncodedImageSize(const uint8_t* bytes, size_t length, int& width, int& height);

// Biggest picture file read from a level or a mod, and the most its decoded pixels may take.
inline constexpr uint64_t kMaxPictureFileBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxDecodedPictureBytes = uint64_t(1) << 30;

// A picture file's pixels, `channels` values a pixel (floats for HDR use, else bytes), freed by
// the decoder's own free.
struct PictureFile {
    std::unique_ptr<void, void (*)(void*)> pixels{nullptr, nullptr};
    int width = 0;
    int height = 0;
    const float* Floats() const { return static_cast<const float*>(pixels.get()); }
    float* Floats() { return static_cast<float*>(pixels.get()); }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(pixels.get()); }
};
// Reads a picture a level names by path (a sky, a lightmap, a grading table): a regular file of
// at most kMaxPictureFileBytes (a device, a pipe or a folder is refused without waiting on it),
// whose header's size is held to 16,384 a side and kMaxDecodedPictureBytes in all before
// anything is decoded. False with `why` set when it can't be read or decoded. Any thread.
bool ReadPictureFile(const std::string& path, int channels, bool floats, PictureFile& out, std::string& why);

// The test level's 256 x 256 grid (sRGB).
std::shared_ptr<Texture> MakeGridTexture(const float base[3], const float line[3]);

// The shared texture of an image file in one colour space, decoded once while any owner keeps it.
std::shared_ptr<Texture> LoadTexture(const std::string& path, bool srgb);

// Halves an RGBA8 image (the sRGB variant averages squares of the colour channels).
std::vector<uint8_t> HalveRgba8(const std::vector<uint8_t>& image, int width, int height, bool srgb);

// The levels below the first of an RGBA8 image, each HalveRgba8 of the one above, down to 1 x 1
// (any thread).
std::vector<std::vector<uint8_t>> MakeMipChain(const std::vector<uint8_t>& image, int width, int height, bool srgb);

// Sampling state of the bound 2D texture for n levels.
void ApplyMipSampling(int level_count);

// The textures that stream and the editable ones (non-owning; main thread).
std::vector<Texture*>& StreamableTextures();
std::vector<Texture*>& EditableTextures();

// The process-wide texture registry shared by every glTF load: (key, sRGB) to a weak reference
// and whether it was made from cooked data. Keys are image file paths, or a source name
// followed by "#image" and an image index. Guarded by one mutex.
std::shared_ptr<Texture> FindRegisteredTexture(const std::string& key, bool srgb,
                                               bool* cooked = nullptr);
bool IsTextureRegistered(const std::string& key, bool srgb);
void RegisterTexture(const std::string& key, bool srgb, const std::shared_ptr<Texture>& texture,
                     bool cooked);

} // namespace kx
