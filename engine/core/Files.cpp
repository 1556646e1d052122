/*
 * Reads whole files and JSON, and replaces or deletes files so that what stays on disk can still
 * be read. Reading reports trouble only through its result; writing and deleting also log a
 * warning. A write goes from JSON text to a temporary file to a rename, and a delete that keeps
 * failing falls back on that same write. No state is kept between calls.
 */
#include "core/Files.h"

#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {
// Replacing and deleting each try this often. No sleep follows the last try, so one loop asks for
// at most 19 * 10 = 190 ms.
constexpr int kAttempts = 20;
constexpr int kRetryMs = 10;
} // namespace

// The platform's reader never blocks on a pipe or a device put where a file was expected.
bool ReadWholeFile(const fs::path& path, std::string& out, uint64_t maxBytes) {
    return platform::ReadRegularFile(path, maxBytes, out) == platform::ReadStatus::Ok;
}

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
    return platform::ReadRegularFile(path, maxBytes, out) == platform::ReadStatus::Ok;
}

std::string PathToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path ExecutablePath() { return fs::path(platform::ExecutablePathRaw()); }

fs::path ExecutableFolder() { return ExecutablePath().parent_path(); }

nlohmann::json ReadJsonFile(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return nlohmann::json::object();
        nlohmann::json value = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false,
                                                     /*ignore_comments=*/false);
        // With exceptions off, a syntax error comes back as a discarded value instead of being
        // thrown.
        if (value.is_discarded()) return nlohmann::json::object();
        return value;
    } catch (...) {
        return nlohmann::json::object();
    }
}

bool WriteFileAtomic(const fs::path& path, const nlohmann::json& value) {
    std::string text;
    try {
        // Text that is not valid UTF-8 is written with replacement characters, not thrown over.
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        Log("warn ", "Could not write %s", path.c_str());
        return false;
    }
    // Appending to the whole name turns "a/b.json" into "a/b.json.tmp", in the same folder, so the
    // rename need not cross file systems.
    fs::path temporary = path;
    temporary += ".tmp";
    const platform::FileHandle file = platform::OpenFileForWrite(temporary, false);
    if (file == platform::kInvalidFile) {
        Log("warn ", "Could not write %s", path.c_str());
        return false;
    }
    // A full device, a failed flush or a failed close all mean the new text may not be there:
    // the old file must then stay.
    int error = 0;
    // A failed write skips the flush. The error is read at once, before closing can overwrite it.
    if (!platform::WriteAll(file, text.data(), text.size()) || !platform::SyncFile(file))
        error = platform::LastError();
    // Closing happens even after a failed write, so the handle is released; the earlier error is
    // the one kept.
    if (!platform::CloseFile(file) && error == 0) error = platform::LastError();
    if (error != 0) {
        Log("warn ", "Could not write %s: %s", path.c_str(), platform::ErrorText(error).c_str());
        platform::RemoveFile(temporary, nullptr);
        return false;
    }
    std::string lastError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (platform::ReplaceFile(temporary, path, &lastError)) {
            platform::SyncFolder(path.parent_path());
            return true;
        }
        if (attempt < kAttempts) platform::SleepMs(kRetryMs);
    }
    Log("warn ", "Could not replace %s: %s", path.c_str(), lastError.c_str());
    return false;
}

bool RemoveFileOrEmpty(const fs::path& path) {
    std::string lastError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::error_code ec;
        // Looks at a link itself, not its target, so a dangling link still counts as present.
        // Checking on each try also accepts a file that something else deleted meanwhile.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return true;
        if (platform::RemoveFile(path, &lastError)) return true;
        if (attempt < kAttempts) platform::SleepMs(kRetryMs);
    }
    Log("warn ", "Could not delete %s (%s); emptying it instead", path.c_str(), lastError.c_str());
    return WriteFileAtomic(path, nlohmann::json::object());
}

} // namespace kx
