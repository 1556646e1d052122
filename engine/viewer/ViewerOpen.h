#pragma once
// What the viewer does with files it is asked to open (dropped, chosen in the Open dialog, named
// by the live link): which list entry each becomes, pictures that become the HDRI, and the
// messages for files it can't open.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "viewer/ModelSearch.h"

namespace kx {

// The key two paths share when they name the same model: absolute, lexically normal, generic;
// only the extension is lower-cased, since two names differing in case are two files here.
std::string PathKey(const std::filesystem::path& path);
// "The viewer can't open .fbx files." (with " without Blender installed." for Blender's formats).
std::string CantOpenExtensionMessage(const std::string& extension);
bool IsPictureExtension(const std::string& extension);

// The result of handing a batch of paths to the viewer.
struct OpenedPaths {
    int first = -1;               // the first list entry the batch uses, -1 none
    std::string hdri_path;         // the last picture of the batch, empty none
    std::string status_message;    // the last file that can't be opened, empty none
};
// Adds the batch's model files to the list (group "Opened", marked own) or finds them there.
OpenedPaths CollectOpenedPaths(const std::vector<std::filesystem::path>& paths, std::vector<ModelFile>& models);

// The row a step through the listed rows opens, wrapping at both ends; -1 when none is listed.
int SelectRelativeRow(const std::vector<int>& visible, int selected, int step);

struct ModelConverter;
struct ClipEditor;

// The one running conversion of a foreign file; no task while none runs.
struct ViewerConversion {
    int index = -1;
    std::filesystem::path cache_path;
    std::string converter_name;
    std::future<std::string> result;   // the error text, empty on success
};

// The opening's part of the viewer's state: the list, the model shown, the notice and messages,
// the conversion and the load waiting behind the notice.
struct ViewerOpenState {
    std::vector<ModelFile> models;
    int selected = -1;
    bool scroll_to_selected = true;
    std::string status_message;
    std::string overlay_message;
    ViewerConversion conversion;
    int pending_index = -1, pending_frames = 0;
    bool busy = false;
    std::vector<int> visible;
};

// What opening a list entry leaves the viewer to do: nothing more (refused, pending, or a
// message), load a glTF file now, or convert the entry into `path` with `converter`.
struct OpenStep {
    enum class Kind { Nothing, Load, Convert } kind = Kind::Nothing;
    std::filesystem::path path;
    const ModelConverter* converter = nullptr;
};
// OpenModel's decisions: refused while a conversion runs or for an index off the list; a glTF
// file (or a usable cache of a foreign one) loads now, or waits a frame behind the "Opening"
// notice; a file no converter opens says so.
OpenStep PlanOpenModel(ViewerOpenState& state, int index, bool now);
// Starts converting models[index] into `cache` on a thread of its own, with its notice.
void StartConversion(ViewerOpenState& state, int index, const ModelConverter& converter, const std::filesystem::path& cache);
// Takes a finished conversion's result: success makes its load due at once; an error goes to the
// details and the log. False while none is ready.
bool TakeConversionResult(ViewerOpenState& state);
// Counts down the pending load; the index to load when it is due (the notice then cleared), -1
// otherwise.
int TakeDuePendingLoad(ViewerOpenState& state);
// The file a list entry loads from: its own glTF, or the cache of its conversion.
std::filesystem::path LoadedPathOf(const ModelFile& entry);
// A model load held while the clip editor asks about its unsaved clips.
struct HeldLoad {
    int index = -1;
    std::filesystem::path path;
};
// True when the load may go ahead now (nothing unsaved would be lost); otherwise the question is
// asked and the load held in `held` (a later one replaces it).
bool LoadOrHold(ClipEditor& editor, HeldLoad& held, int index, const std::filesystem::path& path);
// The held load, once the question is answered: its index to load after a save or a discard, -1
// while it is still open (the load stays held) or after a cancel (the load is dropped).
int TakeAnsweredLoad(ClipEditor& editor, HeldLoad& held, int model_count);

// A conversion runs or a load is pending: opening is refused.
bool ViewerBusy(const ViewerOpenState& state);
// The row a step of the arrow keys or "< Prev"/"Next >" opens; -1 while busy or with no row.
int SteppedModel(const ViewerOpenState& state, int step);

}  // namespace kx
