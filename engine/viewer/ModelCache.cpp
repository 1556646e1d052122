/*
 * Names, checks and fills the cached .glb of a source model. The source's path, size and time
 * become a key, and the key's hash becomes the file name, so a changed source leads to a new name
 * instead of a stale copy. Conversions write to a partial file that takes the final name only on
 * success.
 */
#include "viewer/ModelCache.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kx {

namespace {

constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;

fs::path UserCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".cache";
    return fs::path();
}

std::uint64_t SourceSize(const fs::path& source) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source, ec);
    return ec ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size);
}

// The modification time as 100-ns ticks since 1601-01-01 UTC.
std::int64_t SourceTicks(const fs::path& source) {
    struct stat st {};
    // A source that can't be read still gets a key, with this value standing for its time.
    if (::stat(source.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100 + kTicksFrom1601To1970;
}

}  // namespace

fs::path ModelCacheFolder() {
    const fs::path folder = UserCacheFolder() / "Quillmoor Model Viewer";
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return folder;
}

std::string ModelCacheKey(const fs::path& source) {
    std::error_code ec;
    fs::path absolute = fs::absolute(source, ec);
    if (ec) absolute = source;
    // Normalising makes "/m/a/../x.fbx" and "/m/x.fbx" share one entry; links aren't resolved.
    return absolute.lexically_normal().generic_string() + "|" + std::to_string(SourceSize(source)) + "|" +
           std::to_string(SourceTicks(source));
}

std::uint64_t Fnv1a64(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken unsigned, since sign extension above 127 would change the hash; the product
    // wraps at 64 bits by design.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

fs::path CachedModelPath(const fs::path& source) {
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".glb", Fnv1a64(ModelCacheKey(source)));
    return ModelCacheFolder() / name;
}

bool CachedModelUsable(const fs::path& cache) {
    std::error_code ec;
    if (!fs::is_regular_file(cache, ec)) return false;
    const std::uintmax_t size = fs::file_size(cache, ec);
    return ec || size != 0;
}

std::string ConvertToCache(const ModelConvertFn& convert, const fs::path& source, const fs::path& cache) {
    fs::path part = cache;
    // "x.glb" becomes "x.part.glb" in the same folder, which keeps the later rename within one
    // file system.
    part.replace_extension(".part.glb");
    std::error_code ec;
    fs::remove(part, ec);
    std::string error;
    bool converted = false;
    try {
        // An empty converter counts as a failure here instead of throwing when called.
        converted = convert && convert(source, part, error);
    } catch (const std::exception& e) {
        return std::string("Couldn't convert it: ") + e.what();
    }
    if (!converted) return error.empty() ? "Couldn't convert it." : error;
    fs::rename(part, cache, ec);
    if (ec) return "Couldn't keep the converted file: " + ec.message();
    return std::string();
}

}  // namespace kx
