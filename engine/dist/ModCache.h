#pragma once
// The mod cache: the unpacked copies of zip mods, each in <cache>/<stem>-<size>-<time> with a
// marker beside it (<copy>.unpacked) that is written only after a whole unpack. The marker
// remembers the zip's SHA-256 and each unpacked file's size, time and SHA-256, so that an
// unchanged copy is neither unpacked nor read whole again at the next resolve, and a zip that
// was only copied or touched finds its copy by its bytes. Internal to the mod code.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dist/ModFiles.h"

namespace kx {

class Mods;

// The unpacked copy of the zip: the copy of its size and time as it stands; else a copy no zip of
// this resolve uses whose zip had the same bytes, renamed; else a fresh unpack into what is left
// of the cache's kMaxModCacheBytes. Empty with `error` set when the zip can't be unpacked.
std::filesystem::path UnpackedCopy(Mods& mods, const std::filesystem::path& zip, std::string& error);

// Keeps the copy for this resolve, its bytes counted against kMaxModCacheBytes, and gives the
// content hash of the mod folder in it (the copy itself or one of its folders; empty: none) as
// HashModFolder would, reading again only the files whose size or time changed since the marker
// remembered them. False with `error` set when the copy doesn't fit in what is left of the cache.
bool KeepUnpackedCopy(Mods& mods, const std::filesystem::path& zip, const std::filesystem::path& copy,
                      const std::filesystem::path& modFolder, std::string& hash, uint32_t& files,
                      std::string& error);

// Removes from the cache folder every unpacked copy (and marker) that no zip of this resolve
// uses: old copies of zips that changed, copies of zips that are gone. Entries whose names aren't
// those of copies are left alone.
void PruneModCache(const Mods& mods);

// The content hash of the listed files of `folder` (see HashModFolder), each file's digest from
// `digest` (given its path relative to the folder).
std::string HashListedFiles(const std::vector<ModFile>& listed,
                            const std::function<std::string(const std::filesystem::path&)>& digest,
                            uint32_t* files);

// Whether a name is one a copy is given: <stem>-<size>-<time>, the time perhaps negative.
bool IsCopyName(const std::string& name);

} // namespace kx
