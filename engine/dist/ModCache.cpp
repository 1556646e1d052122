// The unpacked copies of zip mods in the mod cache, their markers and the cache's room.
#include "dist/ModCache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "dist/Mods.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"

namespace kx {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kMarkerSuffix = ".unpacked";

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

fs::path MarkerOf(const fs::path& copy) {
    fs::path marker = copy;
    marker += kMarkerSuffix;
    return marker;
}

bool IsDigest(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What the marker remembers: an object, or an empty one (a marker of an older engine, which only
// said the unpack was whole).
json ReadMarker(const fs::path& copy) {
    json value;
    std::string reason;
    if (ReadJsonFile(MarkerOf(copy), value, reason) != JsonFileResult::Read || !value.is_object()) return json::object();
    return value;
}

// Written whole through a temporary; a marker too large for the reader keeps only the zip's
// digest (the files are then read again at every resolve, as they would be anyway).
void WriteMarker(const fs::path& copy, json marker) {
    std::string text = marker.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMaxJsonFileBytes) {
        marker.erase("files");
        text = marker.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    FileFailure failure;
    ReplaceFileAtomically(MarkerOf(copy), text, failure);  // without it, the next resolve unpacks again
}

bool InUse(const Mods& mods, const std::string& name) { return mods.cache_use.copies.count(name) > 0; }

// A whole copy that no zip of this resolve uses, whose zip had these bytes; empty when none.
fs::path CopyOfSameZip(const Mods& mods, const fs::path& root, const std::string& zipDigest) {
    for (const fs::path& entry : ListFolderSorted(root)) {
        const std::string name = Utf8Text(entry.filename());
        if (name.size() <= 9 || name.compare(name.size() - 9, 9, kMarkerSuffix) != 0) continue;
        const std::string copyName = name.substr(0, name.size() - 9);
        const fs::path copy = root / Utf8Path(copyName);
        std::error_code ec;
        if (!IsCopyName(copyName) || InUse(mods, copyName) || !fs::is_directory(fs::symlink_status(copy, ec))) continue;
        const json marker = ReadMarker(copy);
        if (auto it = marker.find("zip"); it != marker.end() && IsDigest(*it) && *it == zipDigest) return copy;
    }
    return {};
}

uint64_t RoomLeft(const Mods& mods) {
    return kMaxModCacheBytes - std::min(kMaxModCacheBytes, mods.cache_use.bytes);
}

struct FileFacts {
    uint64_t size = 0;
    int64_t time = std::numeric_limits<int64_t>::min();
};

FileFacts FactsOf(const fs::path& file) {
    FileFacts facts;
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (!ec) facts.size = size;
    const fs::file_time_type time = fs::last_write_time(file, ec);
    if (!ec) facts.time = time.time_since_epoch().count();
    return facts;
}

} // namespace

bool IsCopyName(const std::string& name) {
    // From the end: the time (perhaps with a minus), a "-", the size, a "-", a stem.
    size_t at = name.size();
    auto digits = [&] {
        const size_t end = at;
        while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
        return at < end;
    };
    if (!digits()) return false;
    if (at > 1 && name[at - 1] == '-' && name[at - 2] == '-') --at;  // a negative time
    if (at == 0 || name[--at] != '-' || !digits()) return false;
    return at >= 2 && name[at - 1] == '-';
}

std::string HashListedFiles(const std::vector<ModFile>& listed, const std::function<std::string(const fs::path&)>& digest,
                            uint32_t* files) {
    std::vector<std::string> lines;
    for (const ModFile& file : listed) {
        if (file.folder) continue;
        const std::string relative = PortableText(file.relative);
        if (relative == "pack.sig") continue;
        lines.push_back(relative + " " + digest(file.relative));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (files) *files = static_cast<uint32_t>(lines.size());
    return platform::HexText(platform::Sha256::Of(text.data(), text.size()));
}

fs::path UnpackedCopy(Mods& mods, const fs::path& zip, std::string& error) {
    const fs::path& root = mods.options.cache_folder;
    const std::string name = CacheName(zip);
    const fs::path copy = root / Utf8Path(name);
    const fs::path marker = MarkerOf(copy);
    std::error_code ec;
    if (fs::is_regular_file(marker, ec) && fs::is_directory(copy, ec)) return copy;
    fs::remove(marker, ec);
    fs::remove_all(copy, ec);
    // Changed in size or time: the bytes tell whether it changed at all.
    const std::string digest = Sha256File(zip);
    if (!digest.empty()) {
        const fs::path same = CopyOfSameZip(mods, root, digest);
        if (!same.empty()) {
            fs::rename(same, copy, ec);
            if (!ec) fs::rename(MarkerOf(same), marker, ec);
            if (!ec) return copy;
            fs::remove(marker, ec);
            fs::remove_all(copy, ec);
        }
    }
    if (!ExtractZip(zip, copy, &error, RoomLeft(mods))) return {};
    WriteMarker(copy, json{{"zip", digest}});
    return copy;
}

bool KeepUnpackedCopy(Mods& mods, const fs::path& zip, const fs::path& copy, const fs::path& modFolder,
                      std::string& hash, uint32_t& files, std::string& error) {
    json marker = ReadMarker(copy);
    const json none = json::object();
    auto rememberedAt = marker.find("files");
    const json& remembered = rememberedAt != marker.end() && rememberedAt->is_object() ? *rememberedAt : none;
    json now = json::object();
    bool changed = false;
    // Each file's digest: the remembered one while the file keeps its size and time.
    auto digestOf = [&](const fs::path& file) {
        const std::string key = PortableText(file.lexically_relative(copy));
        const FileFacts facts = FactsOf(file);
        auto it = remembered.find(key);
        if (it != remembered.end() && it->is_array() && it->size() == 3 && (*it)[0] == facts.size &&
            (*it)[1] == facts.time && IsDigest((*it)[2])) {
            now[key] = *it;
            return (*it)[2].get<std::string>();
        }
        const std::string digest = Sha256File(file);
        now[key] = json::array({facts.size, facts.time, digest});
        changed = true;
        return digest;
    };

    uint64_t bytes = 0;
    const std::vector<ModFile> listed = ListModFiles(copy);
    for (const ModFile& file : listed)
        if (!file.folder) bytes += FactsOf(copy / file.relative).size;
    if (bytes > RoomLeft(mods)) {
        error = ModCacheFullMessage(zip);
        return false;
    }
    mods.cache_use.bytes += bytes;
    mods.cache_use.copies.insert(Utf8Text(copy.filename()));
    if (modFolder.empty()) return true;

    const std::vector<ModFile> modFiles = modFolder == copy ? listed : ListModFiles(modFolder);
    hash = HashListedFiles(modFiles, [&](const fs::path& relative) { return digestOf(modFolder / relative); }, &files);
    if (changed || now.size() != remembered.size()) {
        marker["files"] = std::move(now);
        if (!marker.contains("zip")) marker["zip"] = "";
        WriteMarker(copy, std::move(marker));
    }
    return true;
}

void PruneModCache(const Mods& mods) {
    const fs::path& root = mods.options.cache_folder;
    if (root.empty()) return;
    for (const fs::path& entry : ListFolderSorted(root)) {
        std::string name = Utf8Text(entry.filename());
        for (const char* suffix : {".unpacked.tmp", ".unpacked"}) {
            const size_t n = std::char_traits<char>::length(suffix);
            if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
                name.resize(name.size() - n);
                break;
            }
        }
        if (!IsCopyName(name) || InUse(mods, name)) continue;
        std::error_code ec;
        fs::remove_all(entry, ec);
    }
}

} // namespace kx
