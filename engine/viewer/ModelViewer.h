#pragma once
// The model viewer's state for one run: the stage's part, the model list, what the panel and the
// keys change, and the opening and picture requests in flight.
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "devtools/ClipEditor.h"
#include "viewer/ModelSearch.h"
#include "devtools/PoseEditor.h"
#include "viewer/ViewerLink.h"
#include "viewer/ViewerOpen.h"
#include "viewer/ViewerStage.h"
#include "scene/AnimSidecar.h"

namespace kx {

class Scene;

struct ViewerState : ViewerStageState, ViewerOpenState, ViewerLinkState {
    std::filesystem::path models_root;
    bool root_is_folder_argument = false;
    std::filesystem::path first_file;
    bool show_all = false;
    char search[128] = {};
    bool panel_shown = true;
    int quality = 3;
    std::string panel_note;
    bool picture_requested = false;
    std::string picture_path;
    bool was_posing = false;
    bool animate_header_opened = false;
    double open_test_time = -1.0;
    int frames_drawn = 0;
    PoseEditor pose_editor;
    ClipEditor clip_editor;
    HeldLoad held_load;
    float interface_scale = 1.0f;
};

// Files dropped on the window, taken by the next frame.
extern std::vector<std::filesystem::path> DroppedFiles;
extern std::mutex DroppedFilesMutex;

// The indices of the models the list shows: characters and the user's own files, or all with
// show_all, whose group or name holds the search text (compared lower-cased).
std::vector<int> VisibleModels(const std::vector<ModelFile>& models, bool show_all, const std::string& search);
// The viewer's keys on one frame: went down this frame, except Ctrl and Shift (held).
struct ViewerKeys {
    bool right = false, left = false, down = false, up = false, page_down = false, page_up = false;
    bool f = false, home = false, space = false, h = false, tab = false, o = false, q = false;
    bool k = false, del = false, z = false, y = false, r = false, m = false;
    bool f11 = false, f12 = false, escape = false;
    bool ctrl = false, shift = false;
};
// What the keys ask of the viewer. While a text field is typed into only F11, Esc, Ctrl+Q and F12
// count; with the clip editor's timeline open, Left, Right and Space belong to the clip editor.
struct ViewerKeyActions {
    bool next = false, previous = false;
    bool clip_keys = false, pose_keys = false;   // handed to the editors
    bool frame = false, spin = false, panel = false, open_dialog = false;
    bool toggle_fullscreen = false, leave_fullscreen = false, quit = false, picture = false;
};
ViewerKeyActions ReadViewerKeys(const ViewerKeys& keys, bool typing, bool timelineOpen, bool fullscreen);

// The words of KX_VIEWER_LOOK, in their order; the later lighting word wins.
struct ViewerLookWords {
    bool sky = false, hdri = false, pathtrace = false, nofloor = false, zup = false;
    std::string hdri_path;
};
ViewerLookWords ReadLookWords(const std::string& value);

}  // namespace kx
