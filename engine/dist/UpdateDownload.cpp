// The download of an accepted update: its archive fetched into the work folder beside the game,
// proved by its SHA-512 digest, unpacked into the staging folder, and its new executable found.
#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include "dist/ModFiles.h"
#include "base/Log.h"
#include "dist/Http.h"
#include "dist/Signatures.h"
#include "dist/Update.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"

namespace kx::update {
namespace {

namespace fs = std::filesystem;

constexpr int kArchiveTimeoutMs = 30000;

const char kLargerThanSigned[] = "the download is damaged (it is larger than its signed size)";

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// What an earlier attempt left is removed; a failure shows when the folder is made again.
void ClearWorkFolder(const fs::path& work) {
    std::error_code ec;
    if (!fs::remove(work, ec) && ec) fs::remove_all(work, ec);
}

// The most bytes the archive may have: its signed size, or the largest update when the offer
// gives none.
uint64_t MostArchiveBytes(const Info& offer) {
    return offer.size >= 1 ? static_cast<uint64_t>(offer.size) : kMaxUpdateBytes;
}

// Writes the archive as it arrives, hashes it and reports the share received. A body announced
// or grown past the archive's signed size is refused at once, before its bytes reach the disk.
class ArchiveSink {
public:
    ArchiveSink(std::ofstream& file, const Info& offer, const std::function<void(float)>& progress,
                const std::atomic<bool>& cancel)
        : file_(file), offer_(offer), progress_(progress), cancel_(cancel), most_(MostArchiveBytes(offer)) {}

    bool Take(const char* data, size_t size, int64_t content_length) {
        if (static_cast<uint64_t>(std::max<int64_t>(content_length, 0)) > most_ || received_ + size > most_) {
            too_large_ = true;
            return false;
        }
        file_.write(data, static_cast<std::streamsize>(size));
        hash_.Update(data, size);
        received_ += size;
        const int64_t total = content_length >= 1 ? content_length : offer_.size >= 1 ? offer_.size : 0;
        if (total > 0 && progress_)
            progress_(static_cast<float>(static_cast<double>(received_) / static_cast<double>(total) * 0.9));
        return !cancel_.load();
    }

    std::string DigestText() {
        const platform::Sha512::Digest digest = hash_.Finish();
        return Base64Encode(std::vector<uint8_t>(digest.begin(), digest.end()));
    }
    bool TooLarge() const { return too_large_; }

private:
    std::ofstream& file_;
    const Info& offer_;
    const std::function<void(float)>& progress_;
    const std::atomic<bool>& cancel_;
    platform::Sha512 hash_;
    const uint64_t most_;
    uint64_t received_ = 0;
    bool too_large_ = false;
};

// Fetches the archive into `archive`; true with its digest's base64 when the whole of it came.
bool FetchArchive(const std::string& url, const fs::path& archive, const Info& offer,
                  const std::function<void(float)>& progress, const std::atomic<bool>& cancel, std::string& digest,
                  std::string* error) {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    if (!file) return Fail(error, "can't write to the game's folder");
    ArchiveSink sink(file, offer, progress, cancel);
    std::string text;
    const bool fetched = HttpGet(url, kArchiveTimeoutMs, [&sink](const char* data, size_t size, int64_t total) {
        return sink.Take(data, size, total);
    }, &text);
    digest = sink.DigestText();
    file.close();
    if (sink.TooLarge()) return Fail(error, kLargerThanSigned);
    if (!fetched || file.fail()) return Fail(error, text.empty() ? "the download failed" : text);
    return true;
}

// A refused or broken-off archive isn't kept: the next attempt starts over anyway.
bool DropArchive(const fs::path& archive) {
    std::error_code ec;
    fs::remove(archive, ec);
    return false;
}

bool Unpack(const fs::path& archive, const fs::path& staged, std::string* error) {
    ZipUnpackLimits limits;
    limits.max_bytes = kMaxUpdateBytes;
    limits.max_expansion = kMaxUpdateExpansion;
    limits.room = kMaxUpdateBytes;
    limits.keep_modes = true;
    std::string reason;
    if (ExtractZip(archive, staged, &reason, limits)) return true;
    Log(LogLevel::Warn, "Update: couldn't unpack %s: %s", Utf8Text(archive).c_str(), reason.c_str());
    return Fail(error, "couldn't unpack the update");
}

// The one folder inside `staged` when it holds nothing else; `staged` itself otherwise. An entry
// whose status can't be read counts as not a folder.
fs::path StagedRoot(const fs::path& staged) {
    std::error_code ec;
    fs::path only;
    int count = 0;
    for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
        if (++count == 1) only = it->path();
    }
    if (count == 1 && fs::is_directory(fs::symlink_status(only, ec))) return only;
    return staged;
}

// The new executable: a regular file named as the running one, made executable.
bool FindNewExecutable(const fs::path& root, const fs::path& executable, std::string* error) {
    const fs::path candidate = root / executable.filename();
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(candidate, ec)))
        return Fail(error, "the update has no " + Utf8Text(executable.filename()));
    fs::permissions(candidate, fs::perms(0755), fs::perm_options::replace, ec);
    return true;
}

bool SameSigner(const fs::path& executable, const fs::path& candidate, std::string* error) {
    const std::u16string running = SignerName(executable);
    if (running.empty() || SignerName(candidate) == running) return true;
    return Fail(error, "the update isn't signed by this game's maker");
}

} // namespace

std::u16string SignerName(const fs::path&) { return {}; }

bool Download(const std::string& update_feed, const Info& offer, const fs::path& folder, const fs::path& executable,
              fs::path* staged_root, const std::function<void(float)>& progress, const std::atomic<bool>& cancel,
              std::string* error) {
    const fs::path work = folder / "update";
    const fs::path staged = work / "staged";
    const fs::path archive = work / "update.zip";
    ClearWorkFolder(work);
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) return Fail(error, "can't write to the game's folder (" + ec.message() + ")");
    // The archive's address isn't signed: only its bytes are, through the digest and the size.
    std::string digest;
    if (!FetchArchive(JoinUrl(update_feed, offer.url), archive, offer, progress, cancel, digest, error))
        return cancel.load() ? false : DropArchive(archive);  // a cancelled one is cleared next time
    if (!offer.sha512.empty() && digest != offer.sha512) {
        Fail(error, "the download is damaged (its checksum doesn't match)");
        return DropArchive(archive);
    }
    if (!Unpack(archive, staged, error)) return DropArchive(archive);
    if (progress) progress(0.95f);
    fs::remove(archive, ec);
    const fs::path root = StagedRoot(staged);
    if (!FindNewExecutable(root, executable, error)) return false;
    if (!SameSigner(executable, root / executable.filename(), error)) return false;
    if (progress) progress(1.0f);
    if (staged_root) *staged_root = root;
    return true;
}

} // namespace kx::update
