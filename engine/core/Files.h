#pragma once
// Small file helpers: reading a whole file, the executable's place, and the three the engine's
// JSON files go through. None of them throws: a failure is silent (reading) or one warning line,
// and the caller gets a value it can go on with.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// Reads a whole file as it is into `out` (no line-end changes). False, with `out` empty, when the
// path is not a regular file, can't be opened or read, or holds more than `maxBytes`. An empty
// file gives true and an empty `out`.
inline constexpr uint64_t kAnyFileSize = std::numeric_limits<uint64_t>::max();
bool ReadWholeFile(const std::filesystem::path& path, std::string& out, uint64_t maxBytes = kAnyFileSize);
bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                   uint64_t maxBytes = kAnyFileSize);

// The path's text in UTF-8 (an empty path gives the empty string).
std::string PathToUtf8(const std::filesystem::path& path);

// The running executable's full file name as the system reports it (empty when it can't), and
// its folder.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableFolder();

// The parsed file, of whatever JSON type it holds; an empty object when the file cannot be
// opened or does not parse (comments are not allowed).
nlohmann::json ReadJsonFile(const std::filesystem::path& path);

// Replaces the file with the value (JSON indented by 2 blanks) through "<path>.tmp": the
// temporary is written, flushed to the device and renamed over the target. True when the file
// now holds the value. On any failure the old file is left as it was and false is returned.
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::json& value);

// Deletes the file; true when it is gone (or never existed). A file that cannot be deleted
// (after 20 tries) is emptied to "{}" instead, and that write's result is returned.
bool RemoveFileOrEmpty(const std::filesystem::path& path);

} // namespace kx
