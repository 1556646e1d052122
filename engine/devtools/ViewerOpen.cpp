/*
 * Sorts paths handed to the viewer into pictures, folders, model files and refusals, and keeps the
 * model list free of second entries for one file. CollectOpenedPaths makes each path absolute and
 * passes every model through EntryFor, which compares PathKey values. Nothing is loaded here: the
 * caller gets a list index, a picture path and a message to act on. Entries are only appended, so
 * indices handed out earlier still fit.
 */
#include "devtools/ViewerOpen.h"

#include <algorithm>

#include "core/Files.h"
#include "core/ModelConverters.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// Falls back to the path as given when the system can't make it absolute, instead of throwing.
fs::path Absolute(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

bool Openable(const fs::path& file) {
    const std::string extension = LowerExtension(file);
    return IsGltfExtension(extension) || ConverterFor(extension) != nullptr;
}

// The list entry of the file, made (and appended) when the list doesn't hold it yet.
int EntryFor(const fs::path& file, std::vector<ModelFile>& models) {
    // Keys are compared, not paths, so two spellings of one location find the same entry.
    const std::string key = PathKey(file);
    for (size_t i = 0; i < models.size(); ++i)
        if (PathKey(models[i].path) == key) return static_cast<int>(i);
    models.push_back(MakeModelFile(file, "Opened"));
    return static_cast<int>(models.size() - 1);
}

}  // namespace

// Works on the text of the path, so symbolic links aren't resolved. From /work, "a/../Hat.GLB"
// becomes "/work/Hat.glb", while "hat.glb" keeps a key of its own.
std::string PathKey(const fs::path& path) {
    fs::path normal = Absolute(path).lexically_normal();
    std::string key = PathToUtf8(normal.generic_string());
    const std::string extension = normal.extension().string();
    key.replace(key.size() - extension.size(), extension.size(), LowerExtension(normal));
    return key;
}

std::string CantOpenExtensionMessage(const std::string& extension) {
    // Expects a lower-case extension with its dot. The rfind at position 0 is a prefix test, so
    // .usd, .usda and .usdz all match.
    const bool blenders = extension == ".blend" || extension == ".abc" || extension.rfind(".us", 0) == 0;
    return "The viewer can't open " + extension + " files" + (blenders ? " without Blender installed." : ".");
}

bool IsPictureExtension(const std::string& extension) {
    return extension == ".hdr" || extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

OpenedPaths CollectOpenedPaths(const std::vector<fs::path>& paths, std::vector<ModelFile>& models) {
    OpenedPaths opened;
    for (const fs::path& path : paths) {
        const fs::path absolute = Absolute(path);
        if (IsPictureExtension(LowerExtension(absolute.filename()))) {
            opened.hdriPath = PathToUtf8(absolute);
            continue;
        }
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error code, a path that can't be examined counts as no folder instead of
        // throwing.
        if (fs::is_directory(absolute, ec)) {
            std::vector<ModelFile> found;
            SearchModelFolder(absolute, "", found);
            for (const ModelFile& model : found) files.push_back(model.path);
        } else if (Openable(absolute)) {
            files.push_back(absolute);
        } else {
            opened.statusMessage = "The viewer can't open " + PathToUtf8(absolute.filename()) + ".";
        }
        for (const fs::path& file : files) {
            const int entry = EntryFor(file, models);
            // Also set on an entry that was in the list before, so opening a file marks it either
            // way.
            models[entry].own = true;
            if (opened.first < 0) opened.first = entry;
        }
    }
    return opened;
}

int SelectRelativeRow(const std::vector<int>& visible, int selected, int step) {
    if (visible.empty()) return -1;
    const int count = static_cast<int>(visible.size());
    auto at = std::find(visible.begin(), visible.end(), selected);
    // A selection that isn't listed starts just outside the rows: a step of 1 opens the first row,
    // a step of -1 the last.
    int pos = at == visible.end() ? (step > 0 ? -1 : 0) : static_cast<int>(at - visible.begin());
    // % keeps the sign of its left side in C++, hence the second round. In {2, 5, 9}, one step on
    // from 9 gives 3 % 3 = 0, row 2; one step back from 2 gives -1, then 2, row 9.
    return visible[((pos + step) % count + count) % count];
}

}  // namespace kx
