#pragma once
// The model viewer's panel (list, details, tools) and its centred notice, drawn with the overlay
// interface inside the viewer's frame.
#include <filesystem>
#include <string>

#include "core/ModelViewer.h"

namespace kx {

// What the panel's buttons asked for this frame; the viewer carries them out.
struct ViewerPanelActions {
    int open = -1;            // a row clicked
    int step = 0;             // "< Prev" -1, "Next >" +1
    bool frame = false, openDialog = false, toggleFullscreen = false, quit = false;
    std::filesystem::path editScript;  // "Edit in Blender": the game's edit script to run
};

ViewerPanelActions DrawViewerPanel(ViewerState& state, float displayHeight, bool fullscreen);
void DrawViewerNotice(const std::string& text, float width, float height);

}  // namespace kx
