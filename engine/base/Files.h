#pragma once
// Small file helpers: reading a whole file, the executable's place, and the ones the engine's
// files go through. None of them throws: a failure is silent (reading) or one warning line, and
// the caller gets a value it can go on with.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Platform.h"

namespace kx {

using FileReadError = platform::ReadStatus;

// Reads a whole regular file as it is into `out` (no line-end changes). False, with `out` empty,
// when the path is not a regular file (a folder, a FIFO or a device is refused without waiting on
// it), can't be opened or read, or holds more than `maxBytes`. An empty file gives true and an
// empty `out`.
inline constexpr uint64_t kAnyFileSize = std::numeric_limits<uint64_t>::max();
bool ReadWholeFile(const std::filesystem::path& path, std::string& out, uint64_t maxBytes = kAnyFileSize);
bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = kAnyFileSize);
// The same, saying what went wrong: Missing, NotRegular, TooBig or Failed, and `reason` (when
// given) in a few words ("not a regular file", "Permission denied", ...).
FileReadError ReadWholeFileChecked(const std::filesystem::path& path, std::string& out, uint64_t maxBytes,
                                   std::string* reason = nullptr);
FileReadError ReadWholeFileChecked(const std::filesystem::path& path, std::vector<uint8_t>& out,
                                   uint64_t maxBytes, std::string* reason = nullptr);
// The same into storage the file fills directly (never cleared first): for large files.
using FileBytes = platform::FileBytes;
FileReadError ReadWholeFileChecked(const std::filesystem::path& path, FileBytes& out, uint64_t maxBytes,
                                   std::string* reason = nullptr);

// Whether the path, taken inside `folder` when relative, lies inside that folder once "..", "."
// and links are resolved. False when either is empty.
bool PathInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

// The path's text in UTF-8 (an empty path gives the empty string).
std::string PathToUtf8(const std::filesystem::path& path);

// The running executable's full file name as the system reports it (empty when it can't), and
// its folder.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableFolder();

// Largest JSON file read as a manifest or as settings (game.json, settings.json).
constexpr std::uint64_t kMaxJsonFileBytes = std::uint64_t(16) << 20;
// Deepest nesting of arrays and objects in any JSON the engine reads or writes. Deeper text is
// refused: writing or copying such a value would take the stack with it.
constexpr int kMaxJsonDepth = 100;

// Parses JSON text nested at most kMaxJsonDepth deep. A text that doesn't parse, or nests
// deeper, gives a discarded value (is_discarded()) and `reason` (when given) says why.
nlohmann::json ParseJsonText(std::string_view text, bool allowComments, std::string* reason = nullptr);

// Whether a value nests at most `maxDepth` arrays and objects deep (walked without recursion).
bool JsonDepthWithin(const nlohmann::json& value, int maxDepth = kMaxJsonDepth);

enum class JsonFileResult {
    Read,        // `value` holds the parsed file, of whatever JSON type
    Missing,     // nothing of that name
    Unreadable,  // not a regular file, too large, unreadable, not JSON or nested too deep
};
// Reads a JSON file (a regular file of at most kMaxJsonFileBytes) and says what became of it;
// `reason` says why an unreadable one was refused.
JsonFileResult ReadJsonFile(const std::filesystem::path& path, nlohmann::json& value, std::string& reason,
                            bool allowComments = false);

// The parsed file, of whatever JSON type it holds; an empty object when the file is missing or
// cannot be read or parsed (comments are not allowed).
nlohmann::json ReadJsonFile(const std::filesystem::path& path);

// Why a file could not be written: the line to log as it stands ("Could not write %s", or "Could
// not replace %s: %s" with the system's message when the rename failed) and the reason that
// helps the user, for the line after it (LogWithReason).
struct FileFailure {
    std::string line;
    std::string reason;
};

// Replaces the file with `bytes` through "<path>.tmp": whatever is at the temporary's name (an
// old temporary, a planted link) is removed, a new file is made there without following links,
// every write is checked, the data is flushed to the device and renamed over the target (a few
// tries), and the folder is flushed. On any failure the temporary is removed, the old file is
// left as it was and `failure` says why. Logs nothing itself.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, FileFailure& failure);

// The same, logging a failure as a warning.
bool WriteBytesAtomic(const std::filesystem::path& path, std::string_view bytes);

// Writes the value as JSON indented by 2 blanks through WriteBytesAtomic. True when the file now
// holds the value. A value nested deeper than kMaxJsonDepth is refused ("Could not write %s").
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::json& value);

// Deletes the file; true when it is gone (or never existed). A file that cannot be deleted
// (after 20 tries) is emptied to "{}" instead, and that write's result is returned.
bool RemoveFileOrEmpty(const std::filesystem::path& path);

} // namespace kx
