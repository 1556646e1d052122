#pragma once
// The model viewer's panel (list, details, tools, the Pose, Animate, Look and Keys sections), its
// centred notice, the key hint line and the loading screen, drawn with the overlay interface
// inside the viewer's frame.
#include <filesystem>
#include <string>
#include <vector>

#include "viewer/ModelViewer.h"

namespace kx {

struct RenderSettings;
class Scene;

// What the panel shows beside the viewer's state: the window, the renderer, the scene's clips
// and streamed cells, and the live link.
struct ViewerPanelView {
    float display_height = 720.0f;
    bool fullscreen = false;
    bool vulkan = false;
    std::vector<std::string> clips;   // the scene's clip names, in order
    std::vector<float> clip_lengths;   // their lengths in seconds
    Scene* scene = nullptr;           // the model shown, for the pose editor's section
    size_t streamed_cells = 0;
    size_t link_clients = 0;
};

// What the panel's widgets asked for this frame; the viewer carries them out.
struct ViewerPanelActions {
    int open = -1;            // a row clicked
    int step = 0;             // "< Prev" -1, "Next >" +1
    bool frame = false, open_dialog = false, toggle_fullscreen = false, quit = false;
    std::filesystem::path edit_script;  // "Edit in Blender": the game's edit script to run
    int play_clip = -1;        // a clip chosen in the clip list
    bool stop_clips = false;   // "Stop"
    bool load_cells = false;   // "Load its N streamed cells"
    bool hdri_dialog = false;  // "Choose HDRI..."
    bool quality_changed = false;
    bool floor_changed = false;
    int z_up = -1;             // "Z is up" turned: its new value
    bool timeline_opened = false;  // the Animate section opened the clip editor's timeline
};

// A quality tier chosen in the viewer: the tier's preset, then motion blur off (a still model
// shows it only as smear when the view turns).
void ApplyViewerQuality(RenderSettings& settings, int tier);
// "Linked to Blender"'s tooltip, naming the armature the poses go to.
std::string LinkedTooltip(const std::string& linked_armature);
// The key hint line drawn while the panel is hidden.
const char* KeyHintLine(bool fullscreen);
// The Look section's View combo: five views with Vulkan, the first two with OpenGL.
std::vector<const char*> ViewModeNames(bool vulkan);

// The loading screen's text sizes for the title font's own size and the display's height: the
// title min(font, max(36, 0.11 H)), "Model Viewer" 0.3 of it, the status line max(13, 0.62 of
// that), and the dots' radius.
struct LoadingScreenSizes {
    float title = 0.0f, subtitle = 0.0f, status = 0.0f, dot_radius = 0.0f;
};
LoadingScreenSizes LoadingScreenSizesFor(float titleFontSize, float displayHeight);
// The alpha of dot i (0..2) `seconds` after the start: 70 to 220, each 0.6 rad behind the last.
int LoadingDotAlpha(double seconds, int dot);
// The whole-window loading screen: the gradient title in `titleFont` (the interface's default
// when null), "Model Viewer", the status line and the three pulsing dots.
void DrawViewerLoadingScreen(void* titleFont, double seconds, const std::string& status);

ViewerPanelActions DrawViewerPanel(ViewerState& state, const ViewerPanelView& view, RenderSettings& settings);
void DrawViewerNotice(const std::string& text, float width, float height);
void DrawKeyHint(bool fullscreen, float height);

}  // namespace kx
