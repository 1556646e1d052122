#pragma once
// The engine's small zip code: unpacking zip mods (stored and deflated entries) and packing a
// mod folder into a stored zip. No Zip64, no encryption, no split archives.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kx {

// The CRC-32 of zip and PNG. Pass the previous result as `running` to go on over more bytes.
uint32_t Crc32(const void* bytes, size_t length, uint32_t running = 0);

// The most a zip may unpack to, in all and as a multiple of its own size; larger ones are
// refused before anything is written.
constexpr uint64_t kMaxUnpackedZipBytes = uint64_t(1) << 30;
constexpr uint64_t kMaxZipExpansion = 200;
// The most the unpacked copies of all zip mods may take in the mod cache together.
constexpr uint64_t kMaxModCacheBytes = uint64_t(4) << 30;

// Unpacks every entry of the zip into the destination folder (created when missing). Every name
// and the total size are checked before anything is written; entries inflate as a stream and
// are never held whole. `room` is what is left of the mod cache's kMaxModCacheBytes: a zip that
// would unpack to more is refused too. False with one message in `error` (when given) on the
// first failure; files unpacked before it stay.
bool ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& destination, std::string* error,
                uint64_t room = kMaxModCacheBytes);

// What one unpacking may write, and whether the entries' Unix permission bits are kept (a game's
// executable stays executable). A mod's unpacking keeps none of them.
struct ZipUnpackLimits {
    uint64_t max_bytes = kMaxUnpackedZipBytes;
    uint64_t max_expansion = kMaxZipExpansion;
    uint64_t room = kMaxModCacheBytes;
    bool keep_modes = false;
};
bool ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& destination, std::string* error,
                const ZipUnpackLimits& limits);

// The message of a zip that doesn't fit in what is left of the mod cache.
std::string ModCacheFullMessage(const std::filesystem::path& zip);

// Writes every file of the folder (as a mod's files are listed: links leading out of the folder
// are left out) into a new stored zip, in path order with fixed times, so the same files always
// give the same bytes. Replaces the zip file only when the whole archive was written.
bool ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip, std::string* error);

} // namespace kx
