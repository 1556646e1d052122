#include "devtools/cook/CacheFile.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/Log.h"
#include "devtools/cook/ImageUses.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/Utf8Path.h"

namespace fs = std::filesystem;

namespace kx::cook {

FormatSwitches& Formats() {
    static FormatSwitches switches;
    return switches;
}

FormatSwitches ChooseFormats(bool headless, bool vulkan, bool deviceBc7, bool deviceAstc, const char* texturesEnv) {
    FormatSwitches s;
    if (headless) return FormatSwitches{false, false};
    if (!vulkan) return s;  // OpenGL: BC7, never ASTC (its textures take no ASTC levels)
    s.astc = deviceAstc;
    s.bc7 = deviceBc7;
    if (texturesEnv && std::strcmp(texturesEnv, "astc") == 0 && deviceAstc) s.bc7 = false;
    return s;
}

bool CachesInUse() { return Formats().bc7 || Formats().astc; }
bool AstcInUse() { return !Formats().bc7 && Formats().astc; }

// ---------------------------------------------------------------------------------------------
// Paths

fs::path ReplaceExtension(const fs::path& path, const std::string& extension) {
    std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    const bool hasExtension = name != "." && name != ".." && dot != std::string::npos && dot != 0;
    if (hasExtension) name.erase(dot);
    return path.parent_path() / (name + extension);
}

fs::path CachePath(const fs::path& level) { return ReplaceExtension(level, ".kxcache"); }
fs::path AstcCachePath(const fs::path& level) { return ReplaceExtension(level, ".astc.kxcache"); }

fs::path SharedCachePath(const fs::path& image, bool srgb, bool astc) {
    return ReplaceExtension(image, std::string(srgb ? ".srgb" : ".linear") + (astc ? ".astc.kxcache" : ".kxcache"));
}

fs::path ExternalImagePath(const gltf::Image& image, const fs::path& folder) {
    const std::string named = ImageFilePath(image, Utf8FromPath(folder));
    if (named.empty()) return {};
    // The file the loader opens for it, mods' replacements included; none when it refuses it.
    const std::string file = ResolveGameFile(named);
    return file.empty() ? fs::path() : PathFromUtf8(file);
}

// ---------------------------------------------------------------------------------------------
// Hashes

uint64_t HashFile(const fs::path& path) {
    uint64_t hash = kHashStart;
    std::ifstream in(path, std::ios::binary);
    if (!in) return hash;
    std::vector<char> chunk(65536);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            hash ^= static_cast<uint8_t>(chunk[static_cast<size_t>(i)]);
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
}

namespace {

struct RememberedHash {
    uint64_t hash = 0;
    int64_t time = 0;
    uint64_t size = 0;
};

struct HashTable {
    std::mutex mutex;
    std::map<std::string, RememberedHash> entries;
};

HashTable& Hashes() {
    static HashTable table;
    return table;
}

int64_t WriteTimeOf(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return INT64_MIN;
    return static_cast<int64_t>(time.time_since_epoch().count());
}

uint64_t SizeOf(const fs::path& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? ~uint64_t(0) : static_cast<uint64_t>(size);
}

} // namespace

uint64_t FileHash(const fs::path& path) {
    const int64_t time = WriteTimeOf(path);
    const uint64_t size = SizeOf(path);
    const std::string key = path.string();
    HashTable& table = Hashes();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.entries.find(key);
        if (it != table.entries.end() && it->second.time == time && it->second.size == size) return it->second.hash;
    }
    const uint64_t hash = HashFile(path);
    std::lock_guard<std::mutex> lock(table.mutex);
    table.entries[key] = RememberedHash{hash, time, size};
    return hash;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing entries

namespace {

template <typename T>
bool ReadValue(std::istream& in, T& value) {
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    return in.gcount() == static_cast<std::streamsize>(sizeof(T));
}

template <typename T>
void WriteValue(std::ostream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Bytes from the read position to the end of the stream (0 when it can't tell).
uint64_t BytesLeft(std::istream& in) {
    const std::streampos here = in.tellg();
    if (here < 0) return 0;
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    return end > here ? static_cast<uint64_t>(end - here) : 0;
}

bool BlockFits(bool astc, int32_t bw, int32_t bh) {
    if (!astc) return bw == 0 && bh == 0;
    return (bw == 4 && bh == 4) || (bw == 6 && bh == 6);
}

// One level: its sides follow from the previous level (halved, at least 1) and its bytes are the
// block count of its sides, no more than the file still holds (`left`, counted down as it reads).
bool ReadLevel(std::istream& in, const Level* previous, int32_t bw, int32_t bh, uint64_t& left, Level& level) {
    uint32_t w = 0, h = 0, bytes = 0;
    if (!ReadValue(in, w) || !ReadValue(in, h) || !ReadValue(in, bytes)) return false;
    left = left > 12 ? left - 12 : 0;
    if (w < 1 || h < 1 || w > uint32_t(kMaxSide) || h > uint32_t(kMaxSide)) return false;
    if (previous && (int32_t(w) != std::max(1, previous->width / 2) || int32_t(h) != std::max(1, previous->height / 2)))
        return false;
    if (bytes != LevelByteCount(int32_t(w), int32_t(h), bw, bh) || bytes > left) return false;
    left -= bytes;
    level.width = int32_t(w);
    level.height = int32_t(h);
    level.bytes.resize(bytes);
    in.read(reinterpret_cast<char*>(level.bytes.data()), bytes);
    return in.gcount() == static_cast<std::streamsize>(bytes);
}

} // namespace

uint64_t LevelByteCount(int32_t w, int32_t h, int32_t bw, int32_t bh) {
    if (bw <= 0 || bh <= 0) bw = bh = 4;
    return uint64_t((w + bw - 1) / bw) * uint64_t((h + bh - 1) / bh) * 16;
}

bool CheckHeader(std::istream& in, bool astc, uint64_t expectedHash, uint32_t& count) {
    uint32_t magic = 0, version = 0;
    uint64_t hash = 0;
    if (!ReadValue(in, magic) || !ReadValue(in, version) || !ReadValue(in, hash) || !ReadValue(in, count)) return false;
    return magic == (astc ? kAstcMagic : kBc7Magic) && version == kCacheVersion && hash == expectedHash;
}

bool ReadEntry(std::istream& in, bool astc, uint32_t& image, bool& srgb, CookedTexture& out) {
    uint8_t space = 0, bw = 0, bh = 0;
    uint32_t levelCount = 0;
    if (!ReadValue(in, image) || !ReadValue(in, space)) return false;
    if (astc && (!ReadValue(in, bw) || !ReadValue(in, bh))) return false;
    if (!ReadValue(in, levelCount)) return false;
    if (!BlockFits(astc, bw, bh) || levelCount > kMaxLevels) return false;
    srgb = space != 0;
    out.astc = astc;
    out.block_width = bw;
    out.block_height = bh;
    std::vector<Level> levels(levelCount);
    uint64_t left = BytesLeft(in);
    for (uint32_t i = 0; i < levelCount; ++i)
        if (!ReadLevel(in, i ? &levels[i - 1] : nullptr, bw, bh, left, levels[i])) return false;
    for (Level& l : levels) out.levels.push_back(std::move(l));
    if (!out.levels.empty()) out.width = out.levels[0].width, out.height = out.levels[0].height;
    return true;
}

void WriteHeader(std::ostream& out, bool astc, uint64_t hash, uint32_t count) {
    WriteValue<uint32_t>(out, astc ? kAstcMagic : kBc7Magic);
    WriteValue<uint32_t>(out, kCacheVersion);
    WriteValue<uint64_t>(out, hash);
    WriteValue<uint32_t>(out, count);
}

void WriteEntry(std::ostream& out, bool astc, uint32_t image, bool srgb, const CookedTexture& texture) {
    WriteValue<uint32_t>(out, image);
    WriteValue<uint8_t>(out, srgb ? 1 : 0);
    if (astc) {
        WriteValue<uint8_t>(out, static_cast<uint8_t>(texture.block_width));
        WriteValue<uint8_t>(out, static_cast<uint8_t>(texture.block_height));
    }
    WriteValue<uint32_t>(out, static_cast<uint32_t>(texture.levels.size()));
    for (const Level& l : texture.levels) {
        WriteValue<uint32_t>(out, static_cast<uint32_t>(l.width));
        WriteValue<uint32_t>(out, static_cast<uint32_t>(l.height));
        WriteValue<uint32_t>(out, static_cast<uint32_t>(l.bytes.size()));
        out.write(reinterpret_cast<const char*>(l.bytes.data()), static_cast<std::streamsize>(l.bytes.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// The readers

namespace {

void ReadSharedCaches(const gltf::Model& document, const fs::path& folder, CookedTextures& out, const SkipImage& skip) {
    for (const ImageUse& use : ImageUses(document)) {
        const gltf::Image& image = document.images[static_cast<size_t>(use.image)];
        const std::string named = ImageFilePath(image, Utf8FromPath(folder));
        if (named.empty()) continue;
        if (skip && skip(named, use.srgb)) continue;
        CookedTexture texture;
        if (ReadSharedImageCache(named, use.srgb, texture)) out[use] = std::move(texture);
    }
}

void ReadLevelCache(const fs::path& level, CookedTextures& out) {
    const bool astc = AstcInUse();
    std::ifstream in(astc ? AstcCachePath(level) : CachePath(level), std::ios::binary);
    if (!in) return;
    uint32_t count = 0;
    if (!CheckHeader(in, astc, HashFile(level), count)) {
        Log(LogLevel::Info, "Texture cache is out of date (level re-exported) - decoding textures instead");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t image = 0;
        bool srgb = false;
        CookedTexture texture;
        if (!ReadEntry(in, astc, image, srgb, texture)) return;
        out[ImageUse{static_cast<int32_t>(image), srgb}] = std::move(texture);
    }
}

} // namespace

void ReadCache(const std::string& levelPath, const gltf::Model* document, CookedTextures& out, const SkipImage& skip) {
    out.clear();
    if (!CachesInUse()) return;
    const fs::path level = PathFromUtf8(levelPath);
    if (document) ReadSharedCaches(*document, level.parent_path(), out, skip);
    ReadLevelCache(level, out);
}

bool ReadSharedImageCache(const std::string& imagePath, bool srgb, CookedTexture& out) {
    out = CookedTexture();
    if (!CachesInUse()) return false;
    const bool astc = AstcInUse();
    const std::string resolved = ResolveGameFile(imagePath);
    if (resolved.empty()) return false;
    const fs::path image = PathFromUtf8(resolved);
    std::ifstream in(SharedCachePath(image, srgb, astc), std::ios::binary);
    if (!in) return false;
    uint32_t count = 0;
    if (!CheckHeader(in, astc, FileHash(image), count) || count != 1) return false;
    uint32_t index = 0;
    bool storedSrgb = false;
    CookedTexture texture;
    if (!ReadEntry(in, astc, index, storedSrgb, texture) || storedSrgb != srgb || texture.levels.empty()) return false;
    out = std::move(texture);
    return true;
}

} // namespace kx::cook
