#pragma once
// The model viewer's state for one run: the stage's part, the model list, what the panel and the
// keys change, and the opening and picture requests in flight.
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "devtools/ModelSearch.h"
#include "devtools/ViewerStage.h"

namespace kx {

// The one running conversion of a foreign file; no task while none runs.
struct ViewerConversion {
    int index = -1;
    std::filesystem::path cachePath;
    std::string converterName;
    std::future<std::string> result;   // the error text, empty on success
};

// The clip editor's unsaved work, asked about before another model replaces it. It keeps nothing
// until the clip editor is built, so there is never anything to lose.
struct ClipEditor {
    bool ConfirmDiscard() const { return true; }
};

struct ViewerState : ViewerStageState {
    std::filesystem::path modelsRoot;
    bool rootIsFolderArgument = false;
    std::filesystem::path firstFile;
    std::vector<ModelFile> models;
    int selected = -1;
    bool scrollToSelected = true;
    bool showAll = false;
    char search[128] = {};
    bool panelShown = true;
    int quality = 3;
    std::string statusMessage;
    std::string overlayMessage;
    std::string panelNote;
    bool pictureRequested = false;
    std::string picturePath;
    ViewerConversion conversion;
    int pendingIndex = -1, pendingFrames = 0;
    bool busy = false;
    std::vector<int> visible;
    std::string linkedArmature;
    bool sendPose = false;
    double lastPoseSent = 0.0, linkTime = -1.0;
    std::string poseLinkedScript;
    bool wasPosing = false;
    bool animateHeaderOpened = false;
    double openTestTime = -1.0;
    int framesDrawn = 0;
    ClipEditor clipEditor;
    float interfaceScale = 1.0f;
};

// Files dropped on the window, taken by the next frame.
extern std::vector<std::filesystem::path> DroppedFiles;
extern std::mutex DroppedFilesMutex;

// The indices of the models the list shows: characters and the user's own files, or all with
// showAll, whose group or name holds the search text (compared lower-cased).
std::vector<int> VisibleModels(const std::vector<ModelFile>& models, bool showAll, const std::string& search);
// The words of KX_VIEWER_LOOK, in their order; the later lighting word wins.
struct ViewerLookWords {
    bool sky = false, hdri = false, pathtrace = false, nofloor = false, zup = false;
    std::string hdriPath;
};
ViewerLookWords ReadLookWords(const std::string& value);

}  // namespace kx
