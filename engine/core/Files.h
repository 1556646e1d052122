#pragma once
// Small file helpers that the engine's JSON files go through. None of them throws: a failure is
// silent (reading) or one warning line, and the caller gets a value it can go on with.
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// The whole file's bytes as they are (no line-end or encoding change). False, with `out`
// empty, when the path is no regular file or can't be opened.
bool ReadFileBytes(const std::filesystem::path& path, std::string& out);
// The same, with an empty text for a file that can't be read.
std::string ReadWholeFile(const std::filesystem::path& path);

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
