/*
 * Reads whole files, parses JSON under a depth limit and replaces files so that a reader finds
 * either the old bytes or the new. Both directions rest on the platform layer: reads end in
 * ReadChecked, writes in ReplaceFileAtomically. JSON reading goes from bytes to ParseJsonText to a
 * result code, while WriteFileAtomic checks the depth, makes the text and hands it to
 * WriteBytesAtomic, which logs a failure. No state is kept between calls.
 */
#include "base/Files.h"

#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Log.h"

namespace kx {
namespace fs = std::filesystem;

namespace {
// Shared by the rename and the delete loops. No sleep follows the last try, so a call that keeps
// failing sleeps 19 times 10 ms, about 190 ms, on the calling thread.
constexpr int kAttempts = 20;
constexpr int kRetryMs = 10;
} // namespace

namespace {

// The few words that say why a read failed; the system's own for an error it reported.
template <typename Buffer>
FileReadError ReadChecked(const fs::path& path, Buffer& out, uint64_t maxBytes, std::string* reason) {
    const FileReadError status = platform::ReadRegularFile(path, maxBytes, out);
    if (reason) {
        switch (status) {
        case FileReadError::Ok: break;
        case FileReadError::Missing: *reason = "no such file"; break;
        case FileReadError::NotRegular: *reason = "not a regular file"; break;
        case FileReadError::TooBig: *reason = "larger than " + std::to_string(maxBytes) + " bytes"; break;
        // The system's error is asked for straight after the failed read, as a later system call
        // could overwrite it.
        case FileReadError::Failed: *reason = platform::ErrorText(platform::LastError()); break;
        }
    }
    return status;
}

} // namespace

// The platform's reader never blocks on a pipe or a device put where a file was expected.
FileReadError ReadWholeFileChecked(const fs::path& path, std::string& out, uint64_t maxBytes, std::string* reason) {
    return ReadChecked(path, out, maxBytes, reason);
}

FileReadError ReadWholeFileChecked(const fs::path& path, std::vector<uint8_t>& out, uint64_t maxBytes,
                                   std::string* reason) {
    return ReadChecked(path, out, maxBytes, reason);
}

FileReadError ReadWholeFileChecked(const fs::path& path, FileBytes& out, uint64_t maxBytes, std::string* reason) {
    return ReadChecked(path, out, maxBytes, reason);
}

bool ReadWholeFile(const fs::path& path, std::string& out, uint64_t maxBytes) {
    return ReadWholeFileChecked(path, out, maxBytes) == FileReadError::Ok;
}

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& out, uint64_t maxBytes) {
    return ReadWholeFileChecked(path, out, maxBytes) == FileReadError::Ok;
}

// u8string gives char8_t text, which does not convert to std::string, so the bytes are copied over
// one by one unchanged.
std::string PathToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path ExecutablePath() { return fs::path(platform::ExecutablePathRaw()); }

fs::path ExecutableFolder() { return ExecutablePath().parent_path(); }

// Depth counts the containers around the one being opened: with a limit of 100, the 100th nested
// array opens at depth 99 and passes, the 101st opens at depth 100 and is refused. Exceptions stay
// on inside so that the parser's message can be passed on as the reason.
nlohmann::json ParseJsonText(std::string_view text, bool allowComments, std::string* reason) {
    using nlohmann::json;
    bool tooDeep = false;
    // The callback sees every array and object as it opens, with the number of containers
    // around it: a deeper one is dropped unread, and the whole text refused below.
    json::parser_callback_t limit = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true, allowComments);
    } catch (const json::exception& e) {
        if (reason) {
            // Without the library's "[json.exception.parse_error.101] " tag.
            const std::string what = e.what();
            const size_t tag = what.find("] ");
            *reason = tag == std::string::npos ? what : what.substr(tag + 2);
        }
        return json(json::value_t::discarded);
    }
    // Dropping a container is no parse error, so without this check the caller would get a value
    // with its deepest parts silently gone.
    if (tooDeep) {
        if (reason) *reason = "nested more than " + std::to_string(kMaxJsonDepth) + " deep";
        return json(json::value_t::discarded);
    }
    return value;
}

// Keeps its own stack of pointers into the value, so deep nesting costs heap and not call stack.
// An empty array still counts as a level and a plain number as none: [[1]] passes with maxDepth 2,
// but with 1 the inner array gives 0 + 1 + 1 = 2 and fails.
bool JsonDepthWithin(const nlohmann::json& value, int maxDepth) {
    std::vector<std::pair<const nlohmann::json*, int>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [at, depth] = open.back();
        open.pop_back();
        if (!at->is_structured()) continue;
        if (depth + 1 > maxDepth) return false;
        for (const nlohmann::json& child : *at) open.emplace_back(&child, depth + 1);
    }
    return true;
}

JsonFileResult ReadJsonFile(const fs::path& path, nlohmann::json& value, std::string& reason, bool allowComments) {
    // Reset first, so a missing or unreadable file leaves null here, neither the caller's old
    // value nor a discarded one.
    value = nlohmann::json();
    std::string text;
    switch (ReadWholeFileChecked(path, text, kMaxJsonFileBytes, &reason)) {
    case FileReadError::Ok: break;
    case FileReadError::Missing: return JsonFileResult::Missing;
    default: return JsonFileResult::Unreadable;
    }
    nlohmann::json parsed = ParseJsonText(text, allowComments, &reason);
    if (parsed.is_discarded()) return JsonFileResult::Unreadable;
    value = std::move(parsed);
    return JsonFileResult::Read;
}

nlohmann::json ReadJsonFile(const fs::path& path) {
    nlohmann::json value;
    std::string reason;
    if (ReadJsonFile(path, value, reason) != JsonFileResult::Read) return nlohmann::json::object();
    return value;
}

// The order is what protects the old file: write, flush and close the temporary, and only then
// rename it. It sits beside the target because a rename cannot cross file systems.
bool ReplaceFileAtomically(const fs::path& path, std::string_view bytes, FileFailure& failure) {
    fs::path temporary = path;
    temporary += ".tmp";
    auto fail = [&](const std::string& why) {
        failure = {"Could not write " + path.string(), why};
        return false;
    };
    // What an interrupted save left, or a link someone planted: removed (a link itself, never
    // what it points at), so the new temporary is always a fresh file of our own.
    std::string removeError;
    std::error_code ec;
    // symlink_status looks at the link itself; following it would report a dangling link as
    // nothing there, and the removal would be skipped.
    if (fs::symlink_status(temporary, ec).type() != fs::file_type::not_found &&
        !platform::RemoveFile(temporary, &removeError))
        return fail(temporary.string() + " is in the way (" + removeError + ")");
    const platform::FileHandle file = platform::CreateNewFile(temporary);
    if (file == platform::kInvalidFile) return fail(platform::ErrorText(platform::LastError()));
    // A full device, a failed flush or a failed close all mean the new bytes may not be there:
    // the old file must then stay.
    int error = 0;
    if (!platform::WriteAll(file, bytes.data(), bytes.size()) || !platform::SyncFile(file))
        error = platform::LastError();
    // The close runs even after a failed write, so the handle is not leaked, but its error counts
    // only when no earlier one was saved.
    if (!platform::CloseFile(file) && error == 0) error = platform::LastError();
    if (error != 0) {
        platform::RemoveFile(temporary, nullptr);
        return fail(platform::ErrorText(error));
    }
    std::string lastError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (platform::ReplaceFile(temporary, path, &lastError)) {
            // The rename has already happened, so the result of the folder flush does not change
            // the answer.
            platform::SyncFolder(path.parent_path());
            return true;
        }
        if (attempt < kAttempts) platform::SleepMs(kRetryMs);
    }
    platform::RemoveFile(temporary, nullptr);
    failure = {"Could not replace " + path.string() + ": " + lastError, ""};
    return false;
}

// Compares whole path components, not text: with folder /data/mods, "../x" becomes /data/x, whose
// relative form starts with ".." and is refused, while a file named "..x" is accepted. The folder
// itself gives "." and counts as inside.
bool PathInsideFolder(const fs::path& folder, const fs::path& path) {
    if (folder.empty() || path.empty()) return false;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    const fs::path full = fs::weakly_canonical(fs::absolute(path.is_relative() ? folder / path : path, ec), ec);
    const fs::path inside = full.lexically_relative(base);
    return !inside.empty() && *inside.begin() != ".." && !inside.is_absolute();
}

bool WriteBytesAtomic(const fs::path& path, std::string_view bytes) {
    FileFailure failure;
    if (ReplaceFileAtomically(path, bytes, failure)) return true;
    LogWithReason(LogLevel::Warn, failure.line, failure.reason);
    return false;
}

bool WriteFileAtomic(const fs::path& path, const nlohmann::json& value) {
    // Must come before dump, which recurses once per level.
    if (!JsonDepthWithin(value)) {
        Log(LogLevel::Warn, "Could not write %s\na value is nested more than %d deep", path.c_str(), kMaxJsonDepth);
        return false;
    }
    std::string text;
    try {
        // Text that is not valid UTF-8 is written with replacement characters, not thrown over.
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        Log(LogLevel::Warn, "Could not write %s", path.c_str());
        return false;
    }
    return WriteBytesAtomic(path, text);
}

// Each try looks again, so a file that something else deletes meanwhile counts as gone. The
// fallback suits JSON files: the one-argument ReadJsonFile gives an empty object for a missing
// file and for "{}" alike.
bool RemoveFileOrEmpty(const fs::path& path) {
    std::string lastError;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return true;
        if (platform::RemoveFile(path, &lastError)) return true;
        if (attempt < kAttempts) platform::SleepMs(kRetryMs);
    }
    Log(LogLevel::Warn, "Could not delete %s (%s); emptying it instead", path.c_str(), lastError.c_str());
    return WriteFileAtomic(path, nlohmann::json::object());
}

} // namespace kx
