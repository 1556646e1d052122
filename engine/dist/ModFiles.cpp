/*
 * Lists what a folder holds and turns paths into text that can be compared. ListModFiles walks a
 * whole tree and lets LiesWithin decide about links, while ListFolderSorted reads a single level.
 * Both return what they gathered before an error, sorted, so callers get the same order on any
 * file system. The text functions keep to UTF-8, since callers use their results as names and
 * keys. No state is kept between calls.
 */
#include "dist/ModFiles.h"

#include <algorithm>
#include <system_error>

#include "base/Log.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

void WarnListing(const fs::path& folder, const std::error_code& error) {
    Log(LogLevel::Warn, "Mods: the listing of %s stopped (%s); the files found until then count",
        Utf8Text(folder).c_str(), error.message().c_str());
}

} // namespace

bool LiesWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    // Whole elements are compared, not characters: /mods/ab/x doesn't lie within /mods/a, because
    // "ab" differs from "a".
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::vector<ModFile> ListModFiles(const fs::path& folder) {
    std::vector<ModFile> files;
    std::error_code ec;
    // Resolved up front because LiesWithin compares it with link targets that are resolved too. A
    // folder that doesn't exist already fails here, giving an empty list without a warning.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return files;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) WarnListing(folder, ec);
        return files;
    }
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        std::error_code state;
        // The status of the entry itself, not of its target; otherwise a link would pass as a
        // plain file and skip the check below.
        const fs::file_status own = entry.symlink_status(state);
        if (!state) {
            const fs::path relative = entry.path().lexically_relative(folder);
            if (fs::is_directory(own)) {
                files.push_back({relative, true});
            } else if (fs::is_regular_file(own)) {
                files.push_back({relative, false});
            } else if (fs::is_symlink(own)) {
                // A link to a file inside the mod is one of its files; a link that leads out of
                // it (to the system's files, to another game's level) is not.
                std::error_code target;
                const fs::path resolved = fs::canonical(entry.path(), target);
                if (!target && fs::is_regular_file(resolved, target) && LiesWithin(resolved, root))
                    files.push_back({relative, false});
            }
        } else if (state != std::errc::no_such_file_or_directory) {
            WarnListing(folder, state);
            break;
        }
        // Advanced by hand with an error code, since ++ would throw on a folder that can't be
        // read.
        it.increment(ec);
        if (ec) {
            WarnListing(folder, ec);
            break;
        }
    }
    // Listing order differs between file systems; sorted, the conflicts come out the same
    // everywhere.
    std::sort(files.begin(), files.end(), [](const ModFile& a, const ModFile& b) { return a.relative < b.relative; });
    return files;
}

std::vector<fs::path> ListFolderSorted(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) WarnListing(folder, ec);
        return entries;
    }
    for (const fs::directory_iterator end; it != end;) {
        entries.push_back(it->path());
        it.increment(ec);
        if (ec) {
            WarnListing(folder, ec);
            break;
        }
    }
    // The listing is complete before the caller acts on it, so PruneModCache can delete entries
    // while it walks the result.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string Utf8Text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path Utf8Path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// On POSIX a backslash is an ordinary character that the generic form keeps, hence the replace:
// a\b gives a/b on every platform.
std::string PortableText(const fs::path& relative) {
    const std::u8string generic = relative.generic_u8string();
    std::string text(generic.begin(), generic.end());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

} // namespace kx
