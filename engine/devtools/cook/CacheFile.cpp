#include "devtools/cook/CacheFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/JobPool.h"
#include "base/Log.h"
#include "devtools/cook/ImageUses.h"
#include "platform/Platform.h"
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

// Where an entry's values and level bytes come from: a stream read in order, or an open file
// whose level bytes are read later, all at once (see ReadFileEntries).
class StreamSource {
public:
    explicit StreamSource(std::istream& in) : in_(in) {}
    bool Read(void* data, size_t size) {
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        return in_.gcount() == static_cast<std::streamsize>(size);
    }
    // Bytes from the read position to the end of the stream (0 when it can't tell).
    uint64_t Left() {
        const std::streampos here = in_.tellg();
        if (here < 0) return 0;
        in_.seekg(0, std::ios::end);
        const std::streampos end = in_.tellg();
        in_.seekg(here);
        return end > here ? static_cast<uint64_t>(end - here) : 0;
    }
    // A level's bytes, read at once into storage of their own.
    bool Bytes(Level& level, uint32_t size) {
        const std::shared_ptr<uint8_t> block = platform::AllocateBulkBytes(size);
        if (!block) return false;
        level.bytes = CookedBytes(block, 0, size);
        return Read(level.bytes.data(), size);
    }

private:
    std::istream& in_;
};

// An open cache file read at a position of its own. Values come through a small window read
// ahead; level bytes are only noted (their place in the file) and read by FileEntries.
class FileSource {
public:
    struct Span {
        uint64_t offset = 0;
        uint32_t size = 0;
    };

    FileSource(platform::FileHandle file, uint64_t size) : file_(file), size_(size) {}
    bool Read(void* data, size_t size) {
        if (at_ < window_start_ || at_ + size > window_start_ + windowSize_) {
            if (at_ >= size_) return false;
            window_start_ = at_;
            windowSize_ = size_t(std::min<uint64_t>(sizeof window_, size_ - at_));
            if (!platform::ReadAt(file_, window_start_, window_, windowSize_)) {
                windowSize_ = 0;
                return false;
            }
            if (size > windowSize_) return false;
        }
        std::memcpy(data, window_ + (at_ - window_start_), size);
        at_ += size;
        return true;
    }
    uint64_t Left() const { return size_ > at_ ? size_ - at_ : 0; }
    bool Bytes(Level&, uint32_t size) {
        spans_.push_back(Span{at_, size});
        at_ += size;
        return true;
    }
    // The level bytes noted since the last call, in order.
    std::vector<Span> TakeSpans() { return std::exchange(spans_, {}); }
    platform::FileHandle File() const { return file_; }

private:
    platform::FileHandle file_;
    uint64_t size_;
    uint64_t at_ = 0;
    uint64_t window_start_ = 0;
    size_t windowSize_ = 0;
    char window_[256];
    std::vector<Span> spans_;
};

template <typename T, typename Source>
bool ReadValue(Source& in, T& value) {
    return in.Read(&value, sizeof(T));
}

template <typename T>
void WriteValue(std::ostream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

bool BlockFits(bool astc, int32_t bw, int32_t bh) {
    if (!astc) return bw == 0 && bh == 0;
    return (bw == 4 && bh == 4) || (bw == 6 && bh == 6);
}

// One level: its sides follow from the previous level (halved, at least 1) and its bytes are the
// block count of its sides, no more than the file still holds (`left`, counted down as it reads).
template <typename Source>
bool ReadLevel(Source& in, const Level* previous, int32_t bw, int32_t bh, uint64_t& left, Level& level) {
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
    return in.Bytes(level, bytes);
}

template <typename Source>
bool ReadHeaderFrom(Source& in, bool astc, uint64_t expectedHash, uint32_t& count) {
    uint32_t magic = 0, version = 0;
    uint64_t hash = 0;
    if (!ReadValue(in, magic) || !ReadValue(in, version) || !ReadValue(in, hash) || !ReadValue(in, count)) return false;
    return magic == (astc ? kAstcMagic : kBc7Magic) && version == kCacheVersion && hash == expectedHash;
}

template <typename Source>
bool ReadEntryFrom(Source& in, bool astc, uint32_t& image, bool& srgb, CookedTexture& out) {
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
    uint64_t left = in.Left();
    for (uint32_t i = 0; i < levelCount; ++i)
        if (!ReadLevel(in, i ? &levels[i - 1] : nullptr, bw, bh, left, levels[i])) return false;
    for (Level& l : levels) out.levels.push_back(std::move(l));
    if (!out.levels.empty()) out.width = out.levels[0].width, out.height = out.levels[0].height;
    return true;
}

} // namespace

uint64_t LevelByteCount(int32_t w, int32_t h, int32_t bw, int32_t bh) {
    if (bw <= 0 || bh <= 0) bw = bh = 4;
    return uint64_t((w + bw - 1) / bw) * uint64_t((h + bh - 1) / bh) * 16;
}

bool CheckHeader(std::istream& in, bool astc, uint64_t expectedHash, uint32_t& count) {
    StreamSource source(in);
    return ReadHeaderFrom(source, astc, expectedHash, count);
}

bool ReadEntry(std::istream& in, bool astc, uint32_t& image, bool& srgb, CookedTexture& out) {
    StreamSource source(in);
    return ReadEntryFrom(source, astc, image, srgb, out);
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

// An open cache file, closed when it goes.
struct OpenCache {
    platform::FileHandle file = platform::kInvalidFile;
    platform::ReadStatus status = platform::ReadStatus::Failed;
    uint64_t size = 0;
    explicit OpenCache(const fs::path& path) {
        file = platform::OpenRegularFileForRead(path, &status);
        if (file != platform::kInvalidFile && !platform::FileSize(file, size)) status = platform::ReadStatus::Failed;
    }
    ~OpenCache() {
        if (file != platform::kInvalidFile) platform::CloseFile(file);
    }
    OpenCache(const OpenCache&) = delete;
    OpenCache& operator=(const OpenCache&) = delete;
    bool Ok() const { return status == platform::ReadStatus::Ok; }
};

// One entry of a cache file as its headers state it, its level bytes still to be read.
struct FileEntry {
    ImageUse use;
    CookedTexture texture;
    std::vector<FileSource::Span> spans;
};

// A run of one level's bytes that one job reads: within one kPieceBytes stretch of its block (a
// huge page), so that the few large levels of a cache spread over the pool.
struct Piece {
    uint64_t offset = 0;
    uint8_t* to = nullptr;
    size_t size = 0;
    size_t entry = 0;
};
constexpr size_t kPieceBytes = size_t(2) << 20;

// The entries after the header, up to the first whose headers are short or don't hold together.
std::vector<FileEntry> ReadEntryHeaders(FileSource& in, bool astc, uint32_t count) {
    std::vector<FileEntry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        FileEntry entry;
        uint32_t image = 0;
        bool srgb = false;
        if (!ReadEntryFrom(in, astc, image, srgb, entry.texture)) break;
        entry.use = ImageUse{static_cast<int32_t>(image), srgb};
        entry.spans = in.TakeSpans();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Gives an entry's levels their parts of one block of storage for the entry and lists the
// reads that fill them. False when the storage can't be had.
bool PlaceLevels(FileEntry& entry, size_t index, std::vector<Piece>& pieces) {
    uint64_t total = 0;
    for (const FileSource::Span& span : entry.spans) total += span.size;
    const std::shared_ptr<uint8_t> block = platform::AllocateBulkBytes(size_t(total));
    if (!block) return false;
    size_t at = 0;
    for (size_t i = 0; i < entry.spans.size(); ++i) {
        const FileSource::Span& span = entry.spans[i];
        entry.texture.levels[i].bytes = CookedBytes(block, at, span.size);
        // Cut where the block's huge pages end, so no two jobs wait on the same page's fault.
        for (size_t done = 0; done < span.size;) {
            const size_t size = std::min<size_t>(kPieceBytes - (at + done) % kPieceBytes, span.size - done);
            pieces.push_back(Piece{span.offset + done, block.get() + at + done, size, index});
            done += size;
        }
        at += span.size;
    }
    return true;
}

// Reads the pieces over the job pool. The count of entries read whole before the first one a
// read of which failed (the file cut short while it was read).
size_t ReadPieces(platform::FileHandle file, const std::vector<Piece>& pieces, size_t entries) {
    std::atomic<size_t> firstFailed{entries};
    JobPool::ParallelFor(pieces.size(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const Piece& piece = pieces[size_t(i)];
            if (platform::ReadAt(file, piece.offset, piece.to, piece.size)) continue;
            size_t seen = firstFailed.load();
            while (piece.entry < seen && !firstFailed.compare_exchange_weak(seen, piece.entry)) {
            }
        }
    });
    return firstFailed.load();
}

// Every entry of a cache file after its checked header, up to the first short one: the headers
// walked in order, then all level bytes read at once, straight into each entry's storage.
std::vector<FileEntry> ReadFileEntries(FileSource& in, bool astc, uint32_t count) {
    std::vector<FileEntry> entries = ReadEntryHeaders(in, astc, count);
    std::vector<Piece> pieces;
    size_t placed = 0;
    while (placed < entries.size() && PlaceLevels(entries[placed], placed, pieces)) ++placed;
    entries.resize(placed);
    entries.resize(ReadPieces(in.File(), pieces, entries.size()));
    return entries;
}

void ReadLevelCache(const fs::path& level, CookedTextures& out) {
    const bool astc = AstcInUse();
    OpenCache cache(astc ? AstcCachePath(level) : CachePath(level));
    if (!cache.Ok() && cache.status != platform::ReadStatus::NotRegular) return;
    FileSource in(cache.file, cache.size);
    uint32_t count = 0;
    if (!cache.Ok() || !ReadHeaderFrom(in, astc, HashFile(level), count)) {
        Log(LogLevel::Info, "Texture cache is out of date (level re-exported) - decoding textures instead");
        return;
    }
    for (FileEntry& entry : ReadFileEntries(in, astc, count)) out[entry.use] = std::move(entry.texture);
}

} // namespace

void ReadCache(const std::string& level_path, const gltf::Model* document, CookedTextures& out, const SkipImage& skip) {
    out.clear();
    if (!CachesInUse()) return;
    const fs::path level = PathFromUtf8(level_path);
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
    OpenCache cache(SharedCachePath(image, srgb, astc));
    if (!cache.Ok()) return false;
    FileSource in(cache.file, cache.size);
    uint32_t count = 0;
    if (!ReadHeaderFrom(in, astc, FileHash(image), count) || count != 1) return false;
    std::vector<FileEntry> entries = ReadFileEntries(in, astc, 1);
    if (entries.empty() || entries[0].use.srgb != srgb || entries[0].texture.levels.empty()) return false;
    out = std::move(entries[0].texture);
    return true;
}

} // namespace kx::cook
