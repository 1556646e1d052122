#pragma once
// The converted-model cache: a foreign model converted once to a .glb kept under a name made from
// the source's path, size and time, and the conversion task that fills it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kx {

using ModelConvertFn =
    std::function<bool(const std::filesystem::path& source, const std::filesystem::path& output, std::string& error)>;

// "Quillmoor Model Viewer" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), made
// private (0700) with its parents on every call; failures are left to the writers to meet.
std::filesystem::path ModelCacheFolder();
// The text the cache name is made from: "<absolute normal path>|<size>|<time in 100-ns ticks
// since 1601>", with the largest size and the smallest time for what can't be read.
std::string ModelCacheKey(const std::filesystem::path& source);
std::uint64_t Fnv1a64(const std::string& text);
// "<16 hex digits of the key's FNV-1a>.glb" in the cache folder.
std::filesystem::path CachedModelPath(const std::filesystem::path& source);
// A regular file whose size isn't 0 (a size that can't be read counts as not 0).
bool CachedModelUsable(const std::filesystem::path& cache);
// The conversion task's body: the converter writes "<cache stem>.part.glb", which is moved to
// `cache` once complete. Returns the empty text on success, else the reason for the user.
std::string ConvertToCache(const ModelConvertFn& convert, const std::filesystem::path& source,
                           const std::filesystem::path& cache);

}  // namespace kx
