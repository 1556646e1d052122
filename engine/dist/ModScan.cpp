// Discovery: the mod folders and zip mods in one folder, each read into a record and given a
// content hash.
#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "dist/ModCache.h"
#include "dist/ModFiles.h"
#include "dist/Mods.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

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

// Unpacked once while the zip stays as it is (see ModCache.h). A zip without a mod.json gets no
// record; its copy stays.
void AddZipMod(Mods& mods, const fs::path& zip, bool pack) {
    if (mods.options.cache_folder.empty())
        return AppendBrokenZip(mods, zip, pack, "there's no mod cache to unpack it into");
    std::string error;
    const fs::path copy = UnpackedCopy(mods, zip, error);
    if (copy.empty()) return AppendBrokenZip(mods, zip, pack, std::move(error));
    const fs::path folder = ZipModFolder(copy);
    std::string hash;
    uint32_t files = 0;
    if (!KeepUnpackedCopy(mods, zip, copy, folder, hash, files, error))
        return AppendBrokenZip(mods, zip, pack, std::move(error));
    ModRecord record;
    if (folder.empty() || !ReadModManifest(folder, zip, pack, record)) return;
    record.hash = std::move(hash);
    record.files = files;
    mods.records.push_back(std::move(record));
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
    return HashListedFiles(ListModFiles(folder), [&](const fs::path& relative) { return Sha256File(folder / relative); },
                           files);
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
