/*
 * Turns paths given to the viewer into list entries and decides how a chosen entry gets loaded: at
 * once, a frame later behind a notice, or after a conversion on another thread. PlanOpenModel
 * returns the step to the caller or parks the index in the shared ViewerOpenState.
 * StartConversion's future is polled by TakeConversionResult, which parks the index on success,
 * and TakeDuePendingLoad hands a parked index out when it is due. LoadOrHold and TakeAnsweredLoad
 * form a separate gate, keeping a load back until the clip editor's question is answered.
 */
#include "viewer/ViewerOpen.h"

#include <algorithm>
#include <chrono>

#include "base/Files.h"
#include "base/Log.h"
#include "base/ModelConverters.h"
#include "devtools/ClipEditor.h"
#include "viewer/ModelCache.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// Falls back to the path as given when the system can't make it absolute.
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
    // Entries are compared by key, so a relative and an absolute spelling of one file find the
    // same entry instead of adding a second.
    const std::string key = PathKey(file);
    for (size_t i = 0; i < models.size(); ++i)
        if (PathKey(models[i].path) == key) return static_cast<int>(i);
    models.push_back(MakeModelFile(file, "Opened"));
    return static_cast<int>(models.size() - 1);
}

}  // namespace

std::string PathKey(const fs::path& path) {
    fs::path normal = Absolute(path).lexically_normal();
    std::string key = PathToUtf8(normal.generic_string());
    const std::string extension = normal.extension().string();
    // Swaps the tail of the key for its lower-case form: from /a/b, "../m/Hero.GLB" becomes
    // "/a/m/Hero.glb".
    key.replace(key.size() - extension.size(), extension.size(), LowerExtension(normal));
    return key;
}

std::string CantOpenExtensionMessage(const std::string& extension) {
    // The rfind at position 0 is a prefix test, so .usd, .usda and .usdz all match.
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
            opened.hdri_path = PathToUtf8(absolute);
            continue;
        }
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error code a path that can't be examined counts as no folder and is then judged
        // by its extension alone.
        if (fs::is_directory(absolute, ec)) {
            std::vector<ModelFile> found;
            SearchModelFolder(absolute, "", found);
            for (const ModelFile& model : found) files.push_back(model.path);
        } else if (Openable(absolute)) {
            files.push_back(absolute);
        } else {
            opened.status_message = "The viewer can't open " + PathToUtf8(absolute.filename()) + ".";
        }
        for (const fs::path& file : files) {
            // An index is kept rather than a reference, because appending a later file may move
            // the whole list.
            const int entry = EntryFor(file, models);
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
    // With rows {4, 7, 9}, a step of 1 from 9 gives (2 + 1) % 3 = 0, row 4. A selection that isn't
    // listed starts at -1 going forward, reaching the first row, and at 0 going back, where -1
    // wraps to the last.
    int pos = at == visible.end() ? (step > 0 ? -1 : 0) : static_cast<int>(at - visible.begin());
    return visible[((pos + step) % count + count) % count];
}

namespace {

bool ConversionRunning(const ViewerConversion& conversion) {
    // A zero wait only polls, so the frame isn't held up.
    return conversion.result.valid() && conversion.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Loads now, or shows the "Opening" notice for a frame first.
OpenStep LoadOrWait(ViewerOpenState& state, int index, const fs::path& path, bool now) {
    if (now) return {OpenStep::Kind::Load, path, nullptr};
    state.pending_index = index;
    // One frame means the first TakeDuePendingLoad call still returns -1 and the second releases
    // the load, which leaves time to draw the notice.
    state.pending_frames = 1;
    state.overlay_message = "Opening " + PathToUtf8(state.models[index].path.filename()) + "...";
    return {};
}

}  // namespace

OpenStep PlanOpenModel(ViewerOpenState& state, int index, bool now) {
    if (index < 0 || index >= static_cast<int>(state.models.size()) || ConversionRunning(state.conversion)) return {};
    // A refused call has returned by now with the state untouched. From here the entry becomes the
    // selection even if nothing can open it, so the details show the message beside its name.
    state.status_message.clear();
    state.selected = index;
    state.scroll_to_selected = true;
    const ModelFile& entry = state.models[index];
    const std::string extension = LowerExtension(entry.path);
    if (IsGltfExtension(extension)) return LoadOrWait(state, index, entry.path, now);
    const ModelConverter* converter = ConverterFor(extension);
    if (!converter) {
        state.status_message = CantOpenExtensionMessage(extension);
        return {};
    }
    const fs::path cache = CachedModelPath(entry.path);
    if (CachedModelUsable(cache)) return LoadOrWait(state, index, cache, now);
    return {OpenStep::Kind::Convert, cache, converter};
}

// The conversion runs on a thread of its own with copies of the callback and the paths, so the
// viewer goes on drawing.
void StartConversion(ViewerOpenState& state, int index, const ModelConverter& converter, const fs::path& cache) {
    ViewerConversion& conversion = state.conversion;
    conversion.index = index;
    conversion.cache_path = cache;
    conversion.converter_name = converter.name;
    state.overlay_message =
        "Converting " + PathToUtf8(state.models[index].path.filename()) + " with " + converter.name + "...";
    // A converter working in this process (Assimp) on a damaged file may overflow its stack: the
    // thread's own signal stack lets that crash leave its report like any other.
    conversion.result = std::async(std::launch::async, [convert = converter.convert, source = state.models[index].path,
                                                        cache]() {
        platform::PrepareThreadForCrashes();
        return ConvertToCache(convert, source, cache);
    });
}

bool TakeConversionResult(ViewerOpenState& state) {
    ViewerConversion& conversion = state.conversion;
    if (!conversion.result.valid() || ConversionRunning(conversion)) return false;
    // Taking the result also empties the future, which is what ends ViewerBusy's conversion half.
    const std::string error = conversion.result.get();
    state.overlay_message.clear();
    if (error.empty()) {
        state.pending_index = conversion.index;
        // No frames to wait: the converting notice has already been up, so the next
        // TakeDuePendingLoad returns this index.
        state.pending_frames = 0;
        return true;
    }
    state.status_message = error;
    // The index is checked again because the list may have changed since the conversion began; the
    // message is kept either way.
    if (conversion.index >= 0 && conversion.index < static_cast<int>(state.models.size()))
        Log(LogLevel::Warn, "Model viewer: %s: %s", PathToUtf8(state.models[conversion.index].path).c_str(), error.c_str());
    return true;
}

int TakeDuePendingLoad(ViewerOpenState& state) {
    if (state.pending_index < 0) return -1;
    const int n = state.pending_frames--;
    if (n > 0) return -1;
    const int index = state.pending_index;
    state.pending_index = -1;
    state.overlay_message.clear();
    return index;
}

fs::path LoadedPathOf(const ModelFile& entry) {
    // Must agree with the path PlanOpenModel hands out for the same entry.
    return IsGltfExtension(LowerExtension(entry.path)) ? entry.path : CachedModelPath(entry.path);
}

bool ViewerBusy(const ViewerOpenState& state) {
    // The future stays valid until its result is taken, so a finished conversion still counts as
    // busy up to then.
    return state.conversion.result.valid() || state.pending_index >= 0;
}

int SteppedModel(const ViewerOpenState& state, int step) {
    if (ViewerBusy(state)) return -1;
    return SelectRelativeRow(state.visible, state.selected, step);
}

bool LoadOrHold(ClipEditor& editor, HeldLoad& held, int index, const fs::path& path) {
    if (editor.ConfirmDiscard()) return true;
    held.index = index;
    held.path = path;
    return false;
}

int TakeAnsweredLoad(ClipEditor& editor, HeldLoad& held, int model_count) {
    if (held.index < 0) return -1;
    // Asked only while a load is held; otherwise the editor's answer is left alone.
    const ClipEditor::DiscardAnswer answer = editor.TakeDiscardAnswer();
    if (answer == ClipEditor::DiscardAnswer::None) return -1;
    const int index = held.index;
    // The hold is released before the answer is judged, so a cancel drops the load too, as does an
    // index now past the end of the list.
    held.index = -1;
    return answer != ClipEditor::DiscardAnswer::Cancel && index < model_count ? index : -1;
}

}  // namespace kx
