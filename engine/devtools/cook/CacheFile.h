#pragma once
// Texture caches: BC7 or ASTC mip chains cooked ahead of time, beside a level (its embedded
// images) and beside each external picture (shared by every level that uses it). The loader reads
// them instead of decoding pictures; the cooking tool writes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "render_data/Texture.h"

namespace kx {
namespace gltf {
struct Image;
struct Model;
} // namespace gltf

namespace cook {

// One mip level (width, height and its 16-byte blocks, row-major) and a cooked texture (levels
// full size first; block_width/block_height 0 for BC7): the records the renderers upload.
using Level = CookedLevel;
using kx::CookedTexture;

// The key of a cooked texture: a glTF image in one colour space. Orders by image, then linear
// before sRGB.
struct ImageUse {
    int32_t image = 0;
    bool srgb = false;
    bool operator<(const ImageUse& o) const { return image != o.image ? image < o.image : srgb < o.srgb; }
    bool operator==(const ImageUse& o) const { return image == o.image && srgb == o.srgb; }
};
using CookedTextures = std::map<ImageUse, CookedTexture>;

// Which cooked format the drawing renderer samples. Set once at start-up, before any load.
struct FormatSwitches {
    bool bc7 = true;
    bool astc = false;
};
FormatSwitches& Formats();
// The switches for a run: headless turns both off; Vulkan takes the device's support, BC7 off
// when `texturesEnv` is "astc" and ASTC works; OpenGL keeps BC7 on and ASTC off.
FormatSwitches ChooseFormats(bool headless, bool vulkan, bool deviceBc7, bool deviceAstc, const char* texturesEnv);
// Whether a reader uses caches at all, and whether they are the ASTC ones.
bool CachesInUse();
bool AstcInUse();

constexpr uint32_t kBc7Magic = 0x3143584Bu;   // "KXC1"
constexpr uint32_t kAstcMagic = 0x3141584Bu;  // "KXA1"
constexpr uint32_t kCacheVersion = 1;
constexpr uint32_t kSharedImage = 0xFFFFFFFFu;
constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
// What an entry may state before it is trusted.
constexpr int32_t kMaxSide = 16384;
constexpr uint32_t kMaxLevels = 15;

// The path with its file name's extension replaced ("." and "..", and names whose only dot is the
// first character, have none).
std::filesystem::path ReplaceExtension(const std::filesystem::path& path, const std::string& extension);
std::filesystem::path CachePath(const std::filesystem::path& level);      // ".kxcache"
std::filesystem::path AstcCachePath(const std::filesystem::path& level);  // ".astc.kxcache"
// ".srgb" or ".linear", then ".kxcache" or ".astc.kxcache".
std::filesystem::path SharedCachePath(const std::filesystem::path& image, bool srgb, bool astc);
// The file of an image without a buffer view whose URI doesn't start "data:": the percent-decoded
// URI joined to the level's folder. Empty for every other image.
std::filesystem::path ExternalImagePath(const gltf::Image& image, const std::filesystem::path& folder);

// 64-bit FNV-1a over the file's bytes from kHashStart; an unopenable file hashes to kHashStart.
uint64_t HashFile(const std::filesystem::path& path);
// HashFile remembered for the process, refreshed when the file's time or size changes.
uint64_t FileHash(const std::filesystem::path& path);

// Reads the 20-byte header: true when whole, of the kind, version 1 and of the expected hash.
bool CheckHeader(std::istream& in, bool astc, uint64_t expectedHash, uint32_t& count);
// Reads one entry (its levels appended to `out`); false on a short read or on sizes that don't
// hold together (level bytes, sides, level count, ASTC block, bytes beyond the file's end).
bool ReadEntry(std::istream& in, bool astc, uint32_t& image, bool& srgb, CookedTexture& out);
// The bytes one level of w x h takes in blocks of bw x bh (4 x 4 for BC7).
uint64_t LevelByteCount(int32_t w, int32_t h, int32_t bw, int32_t bh);

void WriteHeader(std::ostream& out, bool astc, uint64_t hash, uint32_t count);
void WriteEntry(std::ostream& out, bool astc, uint32_t image, bool srgb, const CookedTexture& texture);

// Skips the shared cache of an image (its path as the level names it) the caller already holds.
using SkipImage = std::function<bool(const std::string& path, bool srgb)>;
// Every cooked texture of a level: the shared caches of its external images (when the document is
// given), then its level cache, whose entries replace them under the same key. A cache's headers
// are walked and checked in order; then all its level bytes are read at once over the job pool,
// straight into one block of storage per texture (see platform::AllocateBulkBytes).
void ReadCache(const std::string& level_path, const gltf::Model* document, CookedTextures& out,
               const SkipImage& skip);
// The shared cache of one image file in one colour space; true when it holds a texture.
bool ReadSharedImageCache(const std::string& imagePath, bool srgb, CookedTexture& out);

} // namespace cook
} // namespace kx
