// Discovery: the mod folders and zip mods in one folder, each read into a record and given a
// content hash.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "dist/ModFiles.h"
#include "dist/Mods.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// The file-time tick count of the zip's last write: 100-nanosecond units since 1601 (UTC).
int64_t WriteTicks(const fs::path& zip) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(zip, ec);
    if (ec) return std::numeric_limits<int64_t>::min();
    const auto system = std::chrono::file_clock::to_sys(written);
    constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count() / 100 +
           kTicksFrom1601To1970;
}

// <stem>-<size>-<time>: a zip that changes gets a fresh unpacked copy.
std::string CacheName(const fs::path& zip) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(zip, ec);
    const uint64_t shownSize = ec ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(size);
    return Utf8Text(zip.stem()) + "-" + std::to_string(shownSize) + "-" + std::to_string(WriteTicks(zip));
}

bool HasManifest(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "mod.json", ec);
}

// A zip's mod lies at the top of its unpacked copy, or in one of its folders (the last in path
// order that holds a mod.json); empty when there is none.
fs::path ZipModFolder(const fs::path& cache) {
    if (HasManifest(cache)) return cache;
    fs::path found;
    for (const fs::path& entry : ListFolderSorted(cache)) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(entry, ec)) && HasManifest(entry)) found = entry;
    }
    return found;
}

void AppendRecord(Mods& mods, ModRecord record) {
    if (!record.folder.empty()) record.hash = HashModFolder(record.folder, &record.files);
    mods.records.push_back(std::move(record));
}

void AppendBrokenZip(Mods& mods, const fs::path& zip, bool pack, std::string error) {
    ModRecord record;
    record.id = record.name = Utf8Text(zip.stem());
    record.source = zip;
    record.pack = pack;
    record.errors.push_back(std::move(error));
    mods.records.push_back(std::move(record));
}

// Unpacked once: the marker beside the copy is written only after a whole unpack, so a copy
// whose mod sits in a top folder is not unpacked again at every resolve, and one that was cut
// short is.
void AddZipMod(Mods& mods, const fs::path& zip, bool pack) {
    const fs::path& cacheRoot = mods.options.cache_folder;
    if (cacheRoot.empty()) return AppendBrokenZip(mods, zip, pack, "there's no mod cache to unpack it into");
    const fs::path cache = cacheRoot / Utf8Path(CacheName(zip));
    fs::path marker = cache;
    marker += ".unpacked";
    std::error_code ec;
    if (!fs::is_regular_file(marker, ec) || !fs::is_directory(cache, ec)) {
        fs::remove(marker, ec);
        fs::remove_all(cache, ec);
        std::string error;
        if (!ExtractZip(zip, cache, &error)) return AppendBrokenZip(mods, zip, pack, std::move(error));
        platform::CloseFile(platform::OpenFileForWrite(marker, false));
    }
    const fs::path folder = ZipModFolder(cache);
    if (folder.empty()) return;
    ModRecord record;
    if (ReadModManifest(folder, zip, pack, record)) AppendRecord(mods, std::move(record));
}

} // namespace

void ScanModFolder(Mods& mods, const fs::path& root, bool pack) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return;
    for (const fs::path& entry : ListFolderSorted(root)) {
        if (fs::is_directory(entry, ec)) {
            ModRecord record;
            if (HasManifest(entry) && ReadModManifest(entry, entry, pack, record)) AppendRecord(mods, std::move(record));
        } else if (ToLower(Utf8Text(entry.extension())) == ".zip") {
            AddZipMod(mods, entry, pack);
        }
    }
}

// One line per file: its path from the folder ("/" separators, case as on disk), a blank and
// its SHA-256 (empty when it can't be read); sorted bytewise, each ended by a line feed. The
// top-level "pack.sig" is left out, so a signature can lie in the folder it signs.
std::string HashModFolder(const fs::path& folder, uint32_t* files) {
    std::vector<std::string> lines;
    for (const ModFile& file : ListModFiles(folder)) {
        if (file.folder) continue;
        const std::string relative = PortableText(file.relative);
        if (relative == "pack.sig") continue;
        lines.push_back(relative + " " + Sha256File(folder / file.relative));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (files) *files = static_cast<uint32_t>(lines.size());
    return platform::HexText(platform::Sha256::Of(text.data(), text.size()));
}

std::string Sha256File(const fs::path& path) {
    const platform::FileHandle file = platform::OpenRegularFileForRead(path, nullptr);
    if (file == platform::kInvalidFile) return {};
    platform::Sha256 hash;
    std::vector<unsigned char> piece(65536);
    long long n;
    while ((n = platform::ReadSome(file, piece.data(), piece.size())) > 0) hash.Update(piece.data(), static_cast<size_t>(n));
    platform::CloseFile(file);
    if (n < 0) return {};
    return platform::HexText(hash.Finish());
}

} // namespace kx
