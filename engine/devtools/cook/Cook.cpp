/*
 * Cooks one level: CookLevelWith parses the document and hands it to a LevelCook, whose Run
 * collects the image uses, writes the level cache's header and then walks the uses once. An image
 * without an external file becomes an entry of the level cache; an external picture goes to its
 * own shared cache, unless the one there still matches the picture. Both kinds of cache are
 * written through WholeFile and take their final name only at Commit. The set of handled shared
 * paths outlives a LevelCook, so levels cooked in one process share that work.
 */
#include "devtools/cook/Cook.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "base/Files.h"
#include "base/Log.h"
#include "devtools/cook/Encoders.h"
#include "devtools/cook/ImageUses.h"
#include "render_data/Texture.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/Utf8Path.h"

namespace fs = std::filesystem;

namespace kx::cook {

bool ImageBytes(const gltf::Model& document, const gltf::Image& image, const fs::path& folder,
                std::vector<uint8_t>& out) {
    out.clear();
    // A buffer view takes precedence over a URI. Its index comes from the document, so it is
    // checked before use; when GltfViewBytes gives null, out stays empty and the result is false.
    if (image.buffer_view >= 0) {
        if (static_cast<size_t>(image.buffer_view) >= document.buffer_views.size()) return false;
        const size_t length = document.buffer_views[static_cast<size_t>(image.buffer_view)].byte_length;
        std::string why;
        const uint8_t* bytes = GltfViewBytes(document, image.buffer_view, 0, length, why);
        if (bytes) out.assign(bytes, bytes + length);
        return !out.empty();
    }
    const fs::path file = ExternalImagePath(image, folder);
    if (file.empty()) return false;
    return ReadWholeFile(file, out, kMaxGltfFileBytes) && !out.empty();
}

namespace {

// The shared caches this process handled (cooked, found up to date, or failed).
std::set<std::string>& HandledSharedPaths() {
    static std::set<std::string> paths;
    return paths;
}

// A file written to "<path>.part" and renamed into place when it closed good.
class WholeFile {
public:
    explicit WholeFile(fs::path path) : path_(std::move(path)), part_(path_.string() + ".part") {
        out_.open(part_, std::ios::binary | std::ios::trunc);
    }
    std::ostream& Stream() { return out_; }
    bool Good() const { return out_.good(); }
    // Closing comes first because it flushes the buffered bytes, so a full disk may show only
    // then. On failure the part file is removed and the file already at the final path is left as
    // it was.
    bool Commit() {
        out_.close();
        std::error_code ec;
        if (!out_.fail()) fs::rename(part_, path_, ec);
        if (out_.fail() || ec) {
            fs::remove(part_, ec);
            return false;
        }
        return true;
    }

private:
    // Must stay declared before part_, whose initialiser reads path_ because the constructor's
    // argument has been moved from by then.
    fs::path path_;
    fs::path part_;
    std::ofstream out_;
};

// One level's cook: its document, its cache being written and the totals of its summary.
class LevelCook {
public:
    LevelCook(const gltf::Model& document, fs::path level, bool astc, const Encoder& encoder, std::string* error)
        : document_(document), level_(std::move(level)), folder_(level_.parent_path()), astc_(astc),
          encoder_(encoder), error_(error) {}

    bool Run() {
        const auto start = std::chrono::steady_clock::now();
        const std::set<ImageUse> uses = ImageUses(document_);
        uint32_t embedded = 0;
        // The header states the entry count ahead of the entries, so the embedded uses are counted
        // first, with the same test CookUse applies. An image used in both colour spaces counts
        // twice, as it gets two entries.
        for (const ImageUse& use : uses)
            if (ExternalImagePath(Image(use), folder_).empty()) ++embedded;
        const fs::path cache_path = astc_ ? AstcCachePath(level_) : CachePath(level_);
        WholeFile cache(cache_path);
        WriteHeader(cache.Stream(), astc_, HashFile(level_), embedded);
        for (const ImageUse& use : uses) CookUse(use, cache.Stream());
        if (!cache.Commit()) return Fail("could not write " + cache_path.string());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        Log(LogLevel::Info, "Cooked %s: %u textures (+%d shared ones), %.1f MB -> %.1f MB GPU memory (%s), %.0f ms",
            level_.string().c_str(), embedded, shared_, double(rawBytes_) / 1048576.0,
            double(gpuBytes_) / 1048576.0, astc_ ? "ASTC" : "BC7", ms);
        return !sharedFailed_;
    }

private:
    // The index needs no check here: ImageUses admits only images that exist in the document.
    const gltf::Image& Image(const ImageUse& use) const { return document_.images[static_cast<size_t>(use.image)]; }

    // Returns false so that a caller can return the call itself. A later failure replaces the
    // message of an earlier one.
    bool Fail(const std::string& why) {
        if (error_) *error_ = why;
        return false;
    }

    // Whether an external picture's shared cache is already handled or up to date.
    bool SharedUpToDate(const fs::path& imageFile, const fs::path& sharedPath) {
        // The path is recorded before the outcome is known, so a second use in this process is
        // skipped whatever became of the first.
        if (!HandledSharedPaths().insert(sharedPath.string()).second) return true;
        const bool exists = fs::exists(imageFile);  // an existence that can't be determined throws
        std::ifstream in(sharedPath, std::ios::binary);
        // A picture that is gone can't count as up to date, since its hash would be the bare
        // kHashStart. CookUse then goes on to EncodeUse, which finds no bytes, and no shared cache
        // is written.
        if (!in || !exists) return false;
        uint32_t count = 0;
        return CheckHeader(in, astc_, FileHash(imageFile), count);
    }

    std::vector<Level> EncodeUse(const ImageUse& use) {
        std::vector<uint8_t> bytes, pixels;
        int w = 0, h = 0;
        if (!ImageBytes(document_, Image(use), folder_, bytes) || !DecodeImageData(bytes.data(), bytes.size(), pixels, w, h))
            return {};
        const int block = astc_ ? (use.srgb ? 6 : 4) : 0;
        std::vector<Level> levels = encoder_(pixels, w, h, use.srgb, block);
        // The totals cover only what this run encoded. A 1024 x 1024 level adds 4194304 raw bytes
        // and, in BC7's 16-byte blocks of 4 x 4, 1048576 encoded ones.
        for (const Level& l : levels) {
            rawBytes_ += uint64_t(l.width) * uint64_t(l.height) * 4;
            gpuBytes_ += l.bytes.size();
        }
        return levels;
    }

    CookedTexture Texture(const ImageUse& use, std::vector<Level> levels) const {
        CookedTexture t;
        t.astc = astc_;
        // Has to repeat the choice made in EncodeUse, because the entry states the block size its
        // bytes were encoded with.
        t.block_width = t.block_height = astc_ ? (use.srgb ? 6 : 4) : 0;
        t.levels = std::move(levels);
        return t;
    }

    void WriteShared(const ImageUse& use, const fs::path& imageFile, const fs::path& sharedPath,
                     std::vector<Level> levels) {
        ++shared_;
        WholeFile file(sharedPath);
        WriteHeader(file.Stream(), astc_, FileHash(imageFile), 1);
        WriteEntry(file.Stream(), astc_, kSharedImage, use.srgb, Texture(use, std::move(levels)));
        if (!file.Commit()) {
            Fail("could not write " + sharedPath.string());
            // A shared cache that can't be written doesn't stop the run: the other uses are still
            // cooked and the level cache committed, and only then does Run return false.
            sharedFailed_ = true;
        }
    }

    void CookUse(const ImageUse& use, std::ostream& cache) {
        const fs::path imageFile = ExternalImagePath(Image(use), folder_);
        if (imageFile.empty()) {
            // Written even when EncodeUse gave no levels, because the header has already counted
            // this use.
            WriteEntry(cache, astc_, uint32_t(use.image), use.srgb, Texture(use, EncodeUse(use)));
            return;
        }
        const fs::path sharedPath = SharedCachePath(imageFile, use.srgb, astc_);
        if (SharedUpToDate(imageFile, sharedPath)) return;
        std::vector<Level> levels = EncodeUse(use);
        if (!levels.empty()) WriteShared(use, imageFile, sharedPath, std::move(levels));
    }

    // The document and the encoder are held by reference, so both must outlive this object;
    // CookLevelWith keeps them alive across Run.
    const gltf::Model& document_;
    fs::path level_;
    fs::path folder_;
    bool astc_;
    const Encoder& encoder_;
    std::string* error_;
    uint64_t rawBytes_ = 0, gpuBytes_ = 0;
    int shared_ = 0;
    bool sharedFailed_ = false;
};

} // namespace

bool CookLevelWith(const std::string& level_path, bool astc, const Encoder& encoder, std::string* error) {
    const GltfParseResult parsed = ParseGltf(level_path);
    if (!parsed.model) {
        if (error) *error = "could not read " + level_path;
        return false;
    }
    LevelCook cook(*parsed.model, PathFromUtf8(level_path), astc, encoder, error);
    return cook.Run();
}

bool CookLevel(const std::string& level_path, std::string* error) {
    // BC7 blocks are encoded alike for both colour spaces and have one size, so the lambda ignores
    // the last two arguments.
    return CookLevelWith(level_path, false,
                         [](std::vector<uint8_t> rgba, int w, int h, bool, int) { return EncodeBC7(std::move(rgba), w, h); },
                         error);
}

bool CookLevelAstc(const std::string& level_path, std::string* error) {
    return CookLevelWith(level_path, true,
                         [](std::vector<uint8_t> rgba, int w, int h, bool srgb, int block) {
                             return EncodeAstc(std::move(rgba), w, h, srgb, block, block);
                         },
                         error);
}

} // namespace kx::cook
