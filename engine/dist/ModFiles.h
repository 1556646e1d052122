#pragma once
// The files that make up a mod, as the hash, the conflicts, the overrides and the zip writer
// see them. Internal to the mod code.
#include <filesystem>
#include <string>
#include <vector>

namespace kx {

struct ModFile {
    std::filesystem::path relative;  // from the mod's folder, as on disk
    bool folder = false;
};

// Every regular file and folder below `folder`, at any depth, sorted by path. Links to
// folders are never followed; a link to a file counts only when its target lies inside the
// mod's folder (else it isn't part of the mod); pipes, devices and sockets are left out. An
// error while listing ends the listing with one warning in the log; what was listed counts.
std::vector<ModFile> ListModFiles(const std::filesystem::path& folder);

// Whether `path` is `root` or lies below it, element by element (both canonical).
bool LiesWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// The entries directly in `folder` (full paths), sorted by path. An error while listing ends the
// listing with one warning in the log; what was listed counts.
std::vector<std::filesystem::path> ListFolderSorted(const std::filesystem::path& folder);

// Paths as UTF-8 text and back.
std::string Utf8Text(const std::filesystem::path& path);
std::filesystem::path Utf8Path(const std::string& text);
// A relative path as UTF-8 text with "/" between its elements.
std::string PortableText(const std::filesystem::path& relative);

} // namespace kx
